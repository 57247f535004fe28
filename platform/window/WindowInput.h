#pragma once
// Input of the editor's window, as the editor sees it: pointer presses, releases and motion with
// window and screen positions, the pointer leaving, the editing keys and typed text. No
// window-system type appears here.

#include <cstdint>

namespace pulsetide::platform {

struct InputEvent {
  enum class Type : uint8_t { kPress, kRelease, kMotion, kLeave, kKey, kText };
  Type type = Type::kMotion;
  int button = 0;  // kPress, kRelease: 1 left, 2 middle, 3 right, 4 and up wheel and more
  float x = 0.0f;  // window pixels
  float y = 0.0f;
  float rootX = 0.0f;  // screen pixels
  float rootY = 0.0f;
  unsigned key = 0;  // kKey: 8 Backspace, 13 Enter, 27 Escape
  bool pressed = false;
  char text[32] = {};  // kText: UTF-8, NUL-terminated
};

// Receives the window's input while ProcessEvents runs, on the window's thread.
class InputSink {
 public:
  virtual void OnWindowInput(const InputEvent& event) = 0;

 protected:
  ~InputSink() = default;
};

// UTF-8 of one character (a code point) into out, which has room for at least 4 bytes; the number
// of bytes written, 0 for none (0, a surrogate or beyond U+10FFFF).
inline int EncodeUtf8(uint32_t c, char* out) {
  if (c == 0 || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xc0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3f));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xe0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out[2] = static_cast<char>(0x80 | (c & 0x3f));
    return 3;
  }
  out[0] = static_cast<char>(0xf0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
  out[3] = static_cast<char>(0x80 | (c & 0x3f));
  return 4;
}

}  // namespace pulsetide::platform
