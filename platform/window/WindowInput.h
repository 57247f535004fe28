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

}  // namespace pulsetide::platform
