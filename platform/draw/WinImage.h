#pragma once
// Windows back ends' shared pieces: COM on the drawing thread, PNG decoding through WIC, UTF-16
// text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pulsetide::draw {

// COM initialised on the calling thread for the life of the object (a single-threaded apartment
// on a thread that has none yet; a thread already in another apartment keeps it). Created and
// destroyed on the same thread.
class ComScope {
 public:
  ComScope();
  ~ComScope();
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  bool Usable() const { return mUsable; }

 private:
  bool mUninitialize = false;
  bool mUsable = false;
};

// A decoded picture: rows of 32-bit premultiplied pixels, B, G, R, A bytes, stride width * 4.
struct DecodedImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

// Decodes a PNG held in memory with WIC. COM must be initialised on the calling thread. False
// when the bytes are no picture WIC can decode.
bool DecodePng(const uint8_t* data, size_t size, DecodedImage& out);

// UTF-8 text as UTF-16, invalid bytes left out (CleanUtf8).
std::wstring Widen(std::string_view text);

}  // namespace pulsetide::draw
