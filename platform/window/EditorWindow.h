#pragma once
// The editor's window, as the editor sees it: a child of the host's window, owned and used by
// one thread (the editor's UI thread) from Create to Destroy, that shows 32-bit images. No
// window-system type appears here. Each platform implements it in a folder of its own:
//   x11/    its own connection to the X server, OpenGL 2.1 through GLX when a context can be
//           made, XPutImage otherwise;
//   win32/  a child window of class "Pulsetide" on the thread's message queue, shown with GDI.

#include <algorithm>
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

// A flag that any thread sets once and the editor's threads wait for: the UI thread to be woken
// from its wait between frames, the host's thread for the UI thread to start or to end.
class WaitSignal {
 public:
  WaitSignal();
  ~WaitSignal();
  WaitSignal(const WaitSignal&) = delete;
  WaitSignal& operator=(const WaitSignal&) = delete;

  // False when the system refused the object; Set and the waits then do nothing at once.
  bool Valid() const;
  // [any] Sets the flag; it stays set until EditorWindow::Wait consumes it.
  void Set();
  // [host] Waits until the flag is set, for at most timeoutMs, meanwhile handling what other
  // threads send to this thread's windows (on Windows, a child window of ours that asks its
  // parent, which this thread owns, something and waits for the answer). True when set.
  bool WaitHandlingSent(int timeoutMs) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> mImpl;
  friend class EditorWindow;
};

class EditorWindow {
 public:
  EditorWindow();
  ~EditorWindow();  // Destroy()
  EditorWindow(const EditorWindow&) = delete;
  EditorWindow& operator=(const EditorWindow&) = delete;

  // Creates the child window of parent (a native window: an X11 window id, an HWND) at width by
  // height (or at the parent's size when it has one), shows it and makes sure the window system
  // knows it before returning. False, with everything released, when any step fails. The caller
  // holds the error handler (AcquireErrorHandler) until Destroy has returned.
  bool Create(uintptr_t parent, int width, int height);
  // Releases the drawing context, destroys the window and the thread's connection to the window
  // system. Safe to call again.
  void Destroy();

  // Waits until window events wait, wake is set or timeoutNs have passed; a set wake is cleared.
  // Returns 1 when events wait, 0 otherwise, -1 when the wait itself failed (it then returned
  // at once).
  int Wait(const WaitSignal& wake, int64_t timeoutNs);
  // Handles every waiting event without blocking, and keeps the window at its parent's size
  // when the parent is resized. With readConnection false, only the events already read from
  // the window system are handled (the caller's Wait has just seen nothing waiting), which may
  // spare a system call.
  void ProcessEvents(WindowEvents& events, bool readConnection = true);

  // Shows an image of Width() by Height() pixels (32-bit, premultiplied ARGB in native order,
  // rows stride bytes apart), of which only the rectangle (x, y, w, h) changed since the last
  // call; full is true when every pixel must be shown again. Does nothing once the window is
  // gone or the image does not fit the window. The pixels stay readable until the next Present
  // or Destroy: the window may show them again by itself when the system asks it to repaint.
  void Present(const uint8_t* pixels, int stride, int imageWidth, int imageHeight, int x, int y,
               int w, int h, bool full);

  // The keyboard focus, held only while the editor asks for it (renaming): TakeKeyboardFocus
  // remembers the window that had it; ReturnKeyboardFocus gives it back to that window, or to
  // the parent when that one is gone. Keys that reach the window while it does not hold the
  // focus for the editor go on to the host's top-level window.
  void TakeKeyboardFocus();
  void ReturnKeyboardFocus();

  int Width() const;
  int Height() const;
  bool Gone() const;
  bool UsesOpenGL() const;
  // The native id of the child window; 0 when none.
  uintptr_t NativeWindow() const;

  // The display's scale for the editor, read without a window of ours (X11: the Xft.dpi
  // resource over 96; Windows: the system's DPI over 96); 0 when the display says nothing.
  // available is false when no display can be reached.
  static double ProbeDisplayScale(bool& available);
  // The scale of the monitor a native window is on (Windows: that window's DPI over 96, else its
  // device context's); 0 when unknown or where windows carry no scale of their own (X11), and
  // ProbeDisplayScale's then holds.
  static double WindowScale(uintptr_t window);

  struct Impl;  // the platform's

 private:
  std::unique_ptr<Impl> mImpl;
};

// True when the platform's OpenGL loader succeeded (run once per module); false where the
// platform presents without OpenGL.
bool OpenGLLoaded();

// The rectangle a Present shows of an image of imageWidth by imageHeight: the whole image when
// full, else (x, y, w, h) clipped to the image. False when nothing of it is left.
inline bool ClipToImage(int imageWidth, int imageHeight, bool full, int& x, int& y, int& w,
                        int& h) {
  if (full) {
    x = 0;
    y = 0;
    w = imageWidth;
    h = imageHeight;
  }
  x = std::clamp(x, 0, imageWidth);
  y = std::clamp(y, 0, imageHeight);
  w = std::clamp(w, 0, imageWidth - x);
  h = std::clamp(h, 0, imageHeight - y);
  return w > 0 && h > 0;
}

// The process-wide error handler of this module where the window system has one (X11): errors
// on the editors' own connections are swallowed, every other error goes to the handler it
// replaced. Each open editor holds it, from before its window is made (Acquire) until its
// thread has closed its connection (Release); the first Acquire installs it and the last
// Release puts the host's handler back, so that the host may unload the module. Should the host
// have set a handler over ours meanwhile (one that may pass errors on to ours), ours stays and
// the module stays loaded until the process ends. Both on the host's main thread, where hosts
// set their own handlers. On Windows there is no such handler and both do nothing.
void AcquireErrorHandler();
void ReleaseErrorHandler();

}  // namespace pulsetide::platform
