#pragma once
// The editor's window, as the editor sees it: a child of the host's window, owned and used by
// one thread (the editor's UI thread) from Create to Destroy, that shows 32-bit images. No
// window-system type appears here; this folder implements it on X11 with its own connection to
// the X server, an OpenGL 2.1 compatibility context through GLX when one can be made, and
// XPutImage otherwise.

#include <cstdint>
#include <memory>

#include "WindowInput.h"

namespace pulsetide::platform {

// What happened to the window since the last ProcessEvents.
struct WindowEvents {
  bool gone = false;     // the window or the host's window was destroyed: stop drawing at once
  bool resized = false;  // the window's size changed (Width()/Height() hold the new one)
  bool exposed = false;  // the window must be shown again in full
  InputSink* input = nullptr;  // receives pointer and key input, when given
};

class EditorWindow {
 public:
  EditorWindow();
  ~EditorWindow();  // Destroy()
  EditorWindow(const EditorWindow&) = delete;
  EditorWindow& operator=(const EditorWindow&) = delete;

  // Opens a connection to the display, creates the child window of parent (a native window id)
  // at width by height (or at the parent's size when it has one), maps it and flushes it to the
  // server. False, with everything released, when any step fails. The caller holds the error
  // handler (AcquireErrorHandler) until Destroy has returned.
  bool Create(uintptr_t parent, int width, int height);
  // Releases the drawing context, destroys the window and closes the connection. Safe to call
  // again.
  void Destroy();

  // A descriptor that becomes readable when events wait; -1 without a connection.
  int EventFd() const;
  // Handles every waiting event without blocking, and keeps the window at its parent's size
  // when the parent is resized. With readConnection false, only the events already read from
  // the connection are handled (the caller has just seen EventFd() with nothing to read), which
  // spares a system call.
  void ProcessEvents(WindowEvents& events, bool readConnection = true);

  // Shows an image of Width() by Height() pixels (32-bit, premultiplied ARGB in native order,
  // rows stride bytes apart), of which only the rectangle (x, y, w, h) changed since the last
  // call; full is true when every pixel must be shown again. Does nothing once the window is
  // gone or the image does not fit the window.
  void Present(const uint8_t* pixels, int stride, int imageWidth, int imageHeight, int x, int y,
               int w, int h, bool full);

  // The keyboard focus, held only while the editor asks for it (renaming): TakeKeyboardFocus
  // remembers the window that had it; ReturnKeyboardFocus gives it back to that window, or to
  // the parent when that one is gone. Without the focus the window receives no key events.
  void TakeKeyboardFocus();
  void ReturnKeyboardFocus();

  int Width() const;
  int Height() const;
  bool Gone() const;
  bool UsesOpenGL() const;
  // The native id of the child window; 0 when none.
  uintptr_t NativeWindow() const;

  // The host's display scale from the X resources (Xft.dpi / 96), read on a connection of its
  // own that is closed again; 0 when the resource is not set. available is false when no
  // display can be opened.
  static double ProbeDisplayScale(bool& available);

 private:
  struct Impl;
  std::unique_ptr<Impl> mImpl;
};

// The OpenGL loader runs once per module; its result is kept (true when usable).
bool OpenGLLoaded();

// The process-wide X error handler of this module: errors on the editors' own connections are
// swallowed, every other error goes to the handler it replaced. Each open editor holds it, from
// before its window is made (Acquire) until its thread has closed its connection (Release);
// the first Acquire installs it and the last Release puts the host's handler back, so that the
// host may unload the module. Should the host have set a handler over ours meanwhile (one that
// may pass errors on to ours), ours stays and the module stays loaded until the process ends.
// Both on the host's main thread, where hosts set their own handlers.
void AcquireErrorHandler();
void ReleaseErrorHandler();

}  // namespace pulsetide::platform
