#pragma once
// Frames of the Windows drawing tests: pixels of a painter, PNG files read and written with WIC.

#include <cstdint>
#include <string>
#include <vector>

#include "EditorPainter.h"

namespace pulsetide::test {

// 32-bit pixels 0xAARRGGBB, row after row.
struct Frame {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;

  uint32_t At(int x, int y) const {
    return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
  }
  bool operator==(const Frame&) const = default;
};

Frame Snapshot(const EditorPainter& painter);
// An empty frame when the file cannot be read. COM must be initialised on the thread.
Frame ReadPng(const std::string& path);
bool WritePng(const Frame& frame, const std::string& path);

}  // namespace pulsetide::test
