#pragma once
// Synthetic input through XTest, as a user gives it, on the host's own connection. Positions
// are on the screen; the test hosts put their parent window at its origin.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace pulsetide::test {

inline void FakeMove(Display* display, int x, int y) {
  XTestFakeMotionEvent(display, DefaultScreen(display), x, y, CurrentTime);
  XSync(display, False);
}

inline void FakeButton(Display* display, bool down) {
  XTestFakeButtonEvent(display, 1, down, CurrentTime);
  XSync(display, False);
}

inline void FakeClick(Display* display, int x, int y) {
  FakeMove(display, x, y);
  FakeButton(display, true);
  FakeButton(display, false);
}

inline void FakeKey(Display* display, KeySym sym) {
  const KeyCode code = XKeysymToKeycode(display, sym);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  XSync(display, False);
}

}  // namespace pulsetide::test
