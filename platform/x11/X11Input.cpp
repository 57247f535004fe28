/*
 * Translates X events on the editor window into InputEvents for a sink. Button, motion and leave
 * events pass straight through, and a key press becomes either an editing key code or UTF-8 text.
 * X11Keyboard holds the state the calls share: the input method and context (opened once, on the
 * first TakeFocus), the focus flag, and the window that had the focus before. TakeFocus selects
 * key events and takes the focus, and ReturnFocus undoes both. ReleaseKeyboard destroys the
 * context and the input method and resets the struct.
 */
#include "X11Input.h"

#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cstring>

namespace pulsetide::platform {

namespace {

// The character of a key symbol: Latin-1 symbols are their own code, Unicode symbols carry it
// with 0x01000000 added; 0 for every other symbol.
uint32_t KeysymToCodepoint(KeySym sym) {
  // Example: 'a' (0x61) is returned unchanged, and a Unicode keysym 0x010020AC yields 0x20AC
  // through the mask below.
  if ((sym >= 0x20 && sym <= 0x7e) || (sym >= 0xa0 && sym <= 0xff))
    return static_cast<uint32_t>(sym);
  if ((sym & 0xff000000u) == 0x01000000u) return static_cast<uint32_t>(sym & 0x00ffffffu);
  return 0;
}

// Editing keys are sent as kKey events carrying the control codes 8, 13 and 27. A result of 0
// means the key is handled as text.
unsigned EditingKey(KeySym sym) {
  switch (sym) {
    case XK_BackSpace:
      return 8;
    case XK_Return:
    case XK_KP_Enter:
      return 13;
    case XK_Escape:
      return 27;
    default:
      return 0;
  }
}

void OpenInputContext(Display* display, Window window, X11Keyboard& keyboard) {
  // A failed XOpenIM is not retried until ReleaseKeyboard resets imTried.
  if (keyboard.imTried) return;
  keyboard.imTried = true;
  keyboard.im = XOpenIM(display, nullptr, nullptr, nullptr);
  if (!keyboard.im) return;
  keyboard.ic = XCreateIC(keyboard.im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing,
                          XNClientWindow, window, XNFocusWindow, window, nullptr);
  // Without a context the input method is closed too, so HandleKeyPress falls back to
  // XLookupString.
  if (!keyboard.ic) {
    XCloseIM(keyboard.im);
    keyboard.im = nullptr;
  }
}

void HandleKeyPress(XKeyEvent& key, X11Keyboard& keyboard, InputSink* sink) {
  char buffer[64] = {};
  KeySym sym = NoSymbol;
  int length = 0;
  if (keyboard.ic) {
    Status status = 0;
    // One byte is held back, so the terminator written below always fits. With a chars-only result
    // no keysym was looked up, so no editing key can come from it.
    length = Xutf8LookupString(keyboard.ic, &key, buffer, sizeof(buffer) - 1, &sym, &status);
    if (status == XBufferOverflow || status == XLookupNone) length = 0;
    if (status == XLookupChars) sym = NoSymbol;
  } else {
    char latin[8] = {};
    XLookupString(&key, latin, sizeof(latin), &sym, nullptr);
    length = EncodeUtf8(KeysymToCodepoint(sym), buffer);
  }
  length = length < 0 ? 0 : length;
  buffer[length] = '\0';
  InputEvent event;
  // An editing key wins over any text the same key produced, such as the carriage return of
  // Return.
  if (const unsigned editing = EditingKey(sym)) {
    event.type = InputEvent::Type::kKey;
    event.key = editing;
    event.pressed = true;
    sink->OnWindowInput(event);
    return;
  }
  // Text that cannot fit in event.text together with its terminator is dropped whole, not cut.
  if (length == 0 || static_cast<size_t>(length) >= sizeof(event.text)) return;
  event.type = InputEvent::Type::kText;
  std::memcpy(event.text, buffer, static_cast<size_t>(length) + 1);
  sink->OnWindowInput(event);
}

}  // namespace

bool DispatchInput(Display* display, Window window, X11Keyboard& keyboard, XEvent& event,
                   InputSink* sink) {
  (void)display;
  // The input method may take key events for itself (composing).
  if ((event.type == KeyPress || event.type == KeyRelease) && keyboard.ic &&
      XFilterEvent(&event, None))
    return true;
  // Events for other windows return false and are left to the caller.
  if (event.xany.window != window) return false;
  InputEvent in;
  switch (event.type) {
    case ButtonPress:
    case ButtonRelease:
      in.type = event.type == ButtonPress ? InputEvent::Type::kPress : InputEvent::Type::kRelease;
      in.button = static_cast<int>(event.xbutton.button);
      in.x = static_cast<float>(event.xbutton.x);
      in.y = static_cast<float>(event.xbutton.y);
      in.rootX = static_cast<float>(event.xbutton.x_root);
      in.rootY = static_cast<float>(event.xbutton.y_root);
      break;
    case MotionNotify:
      in.type = InputEvent::Type::kMotion;
      in.x = static_cast<float>(event.xmotion.x);
      in.y = static_cast<float>(event.xmotion.y);
      in.rootX = static_cast<float>(event.xmotion.x_root);
      in.rootY = static_cast<float>(event.xmotion.y_root);
      break;
    case LeaveNotify:
      in.type = InputEvent::Type::kLeave;
      break;
    case KeyPress:
      // Key presses are consumed even without the focus or a sink, so they never reach the default
      // case.
      if (sink && keyboard.focused) HandleKeyPress(event.xkey, keyboard, sink);
      return true;
    case KeyRelease:
      // Releases matter to nobody while renaming; without the focus none are selected.
      return true;
    default:
      return false;
  }
  if (sink) sink->OnWindowInput(in);
  return true;
}

void TakeFocus(Display* display, Window window, X11Keyboard& keyboard) {
  if (!display || !window) return;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (!keyboard.focused)
    keyboard.previousFocus = (focus != window && focus > PointerRoot) ? focus : 0;
  keyboard.focused = true;
  XSelectInput(display, window, kPointerEventMask | KeyPressMask | KeyReleaseMask);
  OpenInputContext(display, window, keyboard);
  if (keyboard.ic) XSetICFocus(keyboard.ic);
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XFlush(display);
}

void ReturnFocus(Display* display, Window window, Window parent, X11Keyboard& keyboard) {
  if (!display || !window || !keyboard.focused) return;
  keyboard.focused = false;
  if (keyboard.ic) XUnsetICFocus(keyboard.ic);
  XSelectInput(display, window, kPointerEventMask);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  // A focus that has already moved elsewhere is left where it is.
  if (focus == window) {
    // The window that had the focus may be gone by now: then the host's window gets it.
    if (keyboard.previousFocus) {
      XSetInputFocus(display, keyboard.previousFocus, RevertToParent, CurrentTime);
      // XSync waits until the server has handled the request, so the read that follows sees its
      // result.
      XSync(display, False);
      XGetInputFocus(display, &focus, &revert);
    }
    if (focus == window && parent) XSetInputFocus(display, parent, RevertToParent, CurrentTime);
  }
  keyboard.previousFocus = 0;
  XFlush(display);
}

void ReleaseKeyboard(X11Keyboard& keyboard) {
  if (keyboard.ic) XDestroyIC(keyboard.ic);
  if (keyboard.im) XCloseIM(keyboard.im);
  // Resetting also clears imTried, so a later TakeFocus tries the input method again.
  keyboard = X11Keyboard{};
}

}  // namespace pulsetide::platform
