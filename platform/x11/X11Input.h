#pragma once
// The X11 side of the editor window's input: pointer events into InputEvents, key events into
// the editing keys and UTF-8 text (through the input method when one opens, else from the key
// symbol), and the keyboard focus, which the window holds only while the editor asks for it.
//
// Key events are selected on the window only while it holds the focus. Otherwise X delivers a
// key typed with the pointer over the editor to the window the host gave the focus to (an
// ancestor), as if the editor were not there.

#include <X11/Xlib.h>

#include "WindowInput.h"

namespace pulsetide::platform {

struct X11Keyboard {
  XIM im = nullptr;
  XIC ic = nullptr;
  Window previousFocus = 0;  // the focus before ours; 0 for none
  bool focused = false;
  bool imTried = false;
};

// The window's event mask while it does not hold the focus: no key events.
inline constexpr long kPointerEventMask = ExposureMask | StructureNotifyMask | ButtonPressMask |
                                          ButtonReleaseMask | PointerMotionMask | LeaveWindowMask |
                                          FocusChangeMask;

// Turns one event of window into input for sink; false when it is no input event of ours.
bool DispatchInput(Display* display, Window window, X11Keyboard& keyboard, XEvent& event,
                   InputSink* sink);
// Takes the keyboard focus for window, remembering the window that had it.
void TakeFocus(Display* display, Window window, X11Keyboard& keyboard);
// Gives the focus back to the window that had it (else parent) while window still holds it,
// and stops key events.
void ReturnFocus(Display* display, Window window, Window parent, X11Keyboard& keyboard);
// Releases the input method; before the connection closes.
void ReleaseKeyboard(X11Keyboard& keyboard);

}  // namespace pulsetide::platform
