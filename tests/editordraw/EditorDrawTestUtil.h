/*
 * Turns what an EditorPainter drew into Frames, so that tests can compare them with stored PNG
 * references. Snapshot copies the painter's pixels row by row. SavePng and LoadPng move Frames to
 * and from PNG files through cairo ARGB32 surfaces. Compare, built on ChannelDiff, measures how
 * far two Frames are apart, while Frame's own == demands exact equality. Render gives each state a
 * fresh painter, so nothing from an earlier paint carries into the result. gWriteReferences is the
 * one piece of shared state, and main sets it before any test runs.
 */
#pragma once
// Helpers of the editor drawing tests: frames as pixel arrays, PNG files, the states drawn.

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "EditorLayout.h"
#include "EditorPainter.h"
#include "ReferenceStates.h"

namespace pulsetide::test {

// Set by --write-references: reference comparisons store the frame instead.
extern bool gWriteReferences;

// A frame: 32-bit pixels 0xAARRGGBB, row after row.
struct Frame {
  int width = 0;
  int height = 0;
  // Exactly width * height entries with no row padding, so At and the row copies below index them
  // as y * width + x; for example, (2, 1) in a 720-wide frame is entry 722.
  std::vector<uint32_t> pixels;

  uint32_t At(int x, int y) const {
    return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
  }
  // Equal only when the sizes and every pixel match bit for bit; use Compare where small
  // differences are to be tolerated.
  bool operator==(const Frame&) const = default;
};

// Puts alpha 0xFF above the three channels; for example, Opaque(255, 140, 0) is 0xFFFF8C00.
constexpr uint32_t Opaque(int r, int g, int b) {
  return 0xFF000000u | static_cast<uint32_t>(r) << 16 | static_cast<uint32_t>(g) << 8 |
         static_cast<uint32_t>(b);
}

// The palette as pixels.
constexpr uint32_t kPxClear = Opaque(13, 13, 13);
constexpr uint32_t kPxAccent = Opaque(255, 140, 0);
constexpr uint32_t kPxPanel = Opaque(26, 26, 30);
constexpr uint32_t kPxText = Opaque(232, 232, 232);
constexpr uint32_t kPxMuted = Opaque(128, 128, 144);
constexpr uint32_t kPxWarning = Opaque(224, 95, 76);
constexpr uint32_t kPxScopeBack = Opaque(8, 8, 10);

inline Frame Snapshot(const EditorPainter& painter) {
  Frame f;
  f.width = painter.Width();
  f.height = painter.Height();
  f.pixels.resize(static_cast<size_t>(f.width) * static_cast<size_t>(f.height));
  for (int y = 0; y < f.height; ++y) {
    // Copies one row at a time, stepping by the painter's Stride and taking only width * 4 bytes,
    // so any padding at the end of a painter row stays out of the Frame.
    std::memcpy(&f.pixels[static_cast<size_t>(y) * static_cast<size_t>(f.width)],
                painter.Pixels() + static_cast<ptrdiff_t>(y) * painter.Stride(),
                static_cast<size_t>(f.width) * 4);
  }
  return f;
}

inline bool SavePng(const Frame& f, const std::string& path) {
  // Missing directories on the way to path are created first, so writing into a directory that
  // does not exist yet still works.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, f.width, f.height);
  // Cairo needs a flush before its data is written directly and mark_dirty afterwards; the
  // surface's stride may exceed width * 4, hence the copy row by row.
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < f.height; ++y) {
    std::memcpy(data + static_cast<ptrdiff_t>(y) * stride,
                &f.pixels[static_cast<size_t>(y) * static_cast<size_t>(f.width)],
                static_cast<size_t>(f.width) * 4);
  }
  cairo_surface_mark_dirty(s);
  // False when cairo cannot write the file; the surface is destroyed either way.
  const bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

// An empty frame when the file cannot be read.
inline Frame LoadPng(const std::string& path) {
  Frame f;
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    cairo_surface_t* argb = s;
    // Cairo loads a PNG without alpha as RGB24, whose top byte is no defined alpha; painting it
    // onto an ARGB32 surface with the SOURCE operator copies the pixels instead of blending them
    // and makes them opaque.
    if (cairo_image_surface_get_format(s) != CAIRO_FORMAT_ARGB32) {
      argb = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(s),
                                        cairo_image_surface_get_height(s));
      cairo_t* cr = cairo_create(argb);
      cairo_set_source_surface(cr, s, 0, 0);
      cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
      cairo_paint(cr);
      cairo_destroy(cr);
    }
    cairo_surface_flush(argb);
    f.width = cairo_image_surface_get_width(argb);
    f.height = cairo_image_surface_get_height(argb);
    f.pixels.resize(static_cast<size_t>(f.width) * static_cast<size_t>(f.height));
    const unsigned char* data = cairo_image_surface_get_data(argb);
    const int stride = cairo_image_surface_get_stride(argb);
    for (int y = 0; y < f.height; ++y) {
      std::memcpy(&f.pixels[static_cast<size_t>(y) * static_cast<size_t>(f.width)],
                  data + static_cast<ptrdiff_t>(y) * stride, static_cast<size_t>(f.width) * 4);
    }
    if (argb != s) cairo_surface_destroy(argb);
  }
  // The loaded surface is destroyed even when loading failed; in that case the returned Frame
  // stays 0 by 0 with no pixels.
  cairo_surface_destroy(s);
  return f;
}

// Largest absolute difference over the four bytes, alpha included; 0xFF102030 against 0xFF10283A
// differs by 8 in green and 10 in blue, so this returns 10.
inline int ChannelDiff(uint32_t a, uint32_t b) {
  int worst = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const int ca = static_cast<int>((a >> shift) & 0xFFu);
    const int cb = static_cast<int>((b >> shift) & 0xFFu);
    worst = std::max(worst, std::abs(ca - cb));
  }
  return worst;
}

struct FrameDiff {
  int maxDiff = 0;     // largest channel difference
  size_t visible = 0;  // pixels that differ by more than 8 in some channel
};

inline FrameDiff Compare(const Frame& a, const Frame& b) {
  FrameDiff d;
  // Only indices present in both frames are visited; the sizes themselves are not compared here.
  for (size_t i = 0; i < a.pixels.size() && i < b.pixels.size(); ++i) {
    const int diff = ChannelDiff(a.pixels[i], b.pixels[i]);
    d.maxDiff = std::max(d.maxDiff, diff);
    // A difference of exactly 8 is not counted as visible.
    if (diff > 8) ++d.visible;
  }
  return d;
}

// Fresh painter, one full frame.
inline Frame Render(const EditorFrameState& state, bool withFont = true) {
  // withFont is handed to the painter unchanged.
  EditorPainter painter(withFont);
  painter.Paint(state);
  return Snapshot(painter);
}

}  // namespace pulsetide::test
