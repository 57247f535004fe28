// The editor's window on Windows: a child window of class "Pulsetide" on the host's window,
// created, used and destroyed by the editor's UI thread, whose message queue it shares with
// nothing else of ours. Images are shown with GDI (SetDIBitsToDevice of the rectangle that
// changed; the whole image when the system asks for a repaint). The drawing is done on the CPU,
// so a blit is all a frame needs, and GDI output in a child window shows under every system the
// modules run on, where OpenGL in a child window does not everywhere.
//
// The child belongs to the UI thread while its parent belongs to the host's thread, so the two
// threads' input is joined: whatever the window procedure leaves to DefWindowProc may be sent
// on to the parent and wait for the host's thread. The messages that would do that (the cursor,
// mouse activation) are answered here.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "EditorWindow.h"

namespace pulsetide::platform {

namespace {

constexpr wchar_t kClassName[] = L"Pulsetide";
constexpr COLORREF kClearColour = RGB(13, 13, 13);  // until the first frame

// The module this code is linked into: the window class is registered for it.
HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&ThisModule), &module);
  return module;
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The class is registered while windows of it exist and unregistered with the last one: a
// module that the host unloads and loads again elsewhere must not find its old window
// procedure registered under the name.
std::mutex sClassMutex;
int sClassUsers = 0;

bool AcquireClass() {
  std::lock_guard<std::mutex> lock(sClassMutex);
  if (sClassUsers == 0) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = 0;  // double-clicks are the editor's own (two presses close together)
    wc.lpfnWndProc = &WindowProc;
    wc.hInstance = ThisModule();
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    wc.lpszClassName = kClassName;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
  }
  ++sClassUsers;
  return true;
}

void ReleaseClass() {
  std::lock_guard<std::mutex> lock(sClassMutex);
  if (sClassUsers > 0 && --sClassUsers == 0) UnregisterClassW(kClassName, ThisModule());
}

unsigned EditingKey(WPARAM virtualKey) {
  switch (virtualKey) {
    case VK_BACK:
      return 8;
    case VK_RETURN:
      return 13;
    case VK_ESCAPE:
      return 27;
    default:
      return 0;
  }
}

// GetDpiForWindow and the DPI awareness contexts exist from Windows 10 1607 on; looked up once,
// never required.
using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
using GetDpiForSystemFn = UINT(WINAPI*)();
using DpiContext = HANDLE;  // DPI_AWARENESS_CONTEXT
using GetWindowDpiAwarenessContextFn = DpiContext(WINAPI*)(HWND);
using SetThreadDpiAwarenessContextFn = DpiContext(WINAPI*)(DpiContext);

template <typename Fn>
Fn User32Function(const char* name) {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  return user32 ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(user32, name)))
                : nullptr;
}

double DeviceContextScale(HWND window) {
  HDC dc = GetDC(window);
  if (!dc) return 0.0;
  const int dpi = GetDeviceCaps(dc, LOGPIXELSX);
  ReleaseDC(window, dc);
  return dpi > 0 ? dpi / 96.0 : 0.0;
}

}  // namespace

// A manual-reset event.
struct WaitSignal::Impl {
  HANDLE event = nullptr;
};

bool OpenGLLoaded() {
  return false;  // presented with GDI
}

void AcquireErrorHandler() {}
void ReleaseErrorHandler() {}

struct EditorWindow::Impl {
  HWND parent = nullptr;
  HWND window = nullptr;
  bool classHeld = false;
  int width = 0;
  int height = 0;
  bool gone = false;
  bool destroying = false;
  // Gathered by the window procedure, handed out by ProcessEvents.
  bool resized = false;
  bool exposed = false;
  InputSink* input = nullptr;  // only while ProcessEvents runs
  // The image last presented, shown again on WM_PAINT.
  const uint8_t* pixels = nullptr;
  int stride = 0;
  int imageW = 0;
  int imageH = 0;
  // Input.
  bool focused = false;  // the editor holds the keyboard focus (renaming)
  HWND previousFocus = nullptr;
  bool tracking = false;  // WM_MOUSELEAVE asked for
  int buttons = 0;        // pressed buttons, one bit each
  wchar_t highSurrogate = 0;

  void Emit(const InputEvent& event) {
    if (input && !gone) input->OnWindowInput(event);
  }
  void Pointer(InputEvent::Type type, int button, LPARAM lParam);
  void Blit(HDC dc, int x, int y, int w, int h) const;
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
};

namespace {

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(window, GWLP_USERDATA,
                      reinterpret_cast<LONG_PTR>(create ? create->lpCreateParams : nullptr));
  }
  auto* impl = reinterpret_cast<EditorWindow::Impl*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!impl || impl->window != window) {
    // Before CreateWindowExW returned: answer what needs no state without asking the parent.
    switch (message) {
      case WM_ERASEBKGND:
        return 1;
      case WM_SETCURSOR:
        SetCursor(LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)));
        return TRUE;
      case WM_MOUSEACTIVATE:
        return MA_ACTIVATE;
      default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
  }
  return impl->Handle(message, wParam, lParam);
}

}  // namespace

void EditorWindow::Impl::Pointer(InputEvent::Type type, int button, LPARAM lParam) {
  InputEvent event;
  event.type = type;
  event.button = button;
  POINT p{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
  event.x = static_cast<float>(p.x);
  event.y = static_cast<float>(p.y);
  ClientToScreen(window, &p);
  event.rootX = static_cast<float>(p.x);
  event.rootY = static_cast<float>(p.y);
  Emit(event);
}

void EditorWindow::Impl::Blit(HDC dc, int x, int y, int w, int h) const {
  if (!pixels || stride < imageW * 4 || stride % 4 != 0) return;
  // The rows from y on as a top-down image of h rows, as wide as the stride: the columns
  // from x are picked by the source position.
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = stride / 4;
  info.bmiHeader.biHeight = -h;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  SetDIBitsToDevice(dc, x, y, static_cast<DWORD>(w), static_cast<DWORD>(h), x, 0, 0,
                    static_cast<UINT>(h), pixels + static_cast<size_t>(y) * stride, &info,
                    DIB_RGB_COLORS);
}

LRESULT EditorWindow::Impl::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_ERASEBKGND:
      return 1;  // every pixel is painted
    case WM_SETCURSOR:
      // Left to DefWindowProc, the parent would be asked first, on the host's thread.
      if (LOWORD(lParam) == HTCLIENT) {
        SetCursor(LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)));
        return TRUE;
      }
      break;
    case WM_MOUSEACTIVATE:
      // Activates the host's top-level window as a click anywhere in it does, without asking
      // the parent (DefWindowProc would send it this message and wait for the host's thread).
      return MA_ACTIVATE;
    case WM_GETDLGCODE:
      // Hosts that run a dialog manager pass every key, Enter and Escape included.
      return DLGC_WANTALLKEYS | DLGC_WANTCHARS;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(window, &ps);
      if (dc) {
        if (pixels && imageW == width && imageH == height) {
          Blit(dc, 0, 0, imageW, imageH);
        } else {
          HBRUSH brush = CreateSolidBrush(kClearColour);
          FillRect(dc, &ps.rcPaint, brush);
          DeleteObject(brush);
          exposed = true;
        }
        EndPaint(window, &ps);
      }
      return 0;
    }
    case WM_SIZE: {
      const int w = LOWORD(lParam);
      const int h = HIWORD(lParam);
      if (w > 0 && h > 0 && (w != width || h != height)) {
        width = w;
        height = h;
        resized = true;
      }
      return 0;
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
    case WM_MBUTTONDOWN:
    case WM_RBUTTONDOWN: {
      const int button = message == WM_MBUTTONDOWN ? 2 : message == WM_RBUTTONDOWN ? 3 : 1;
      // Drags go on outside the window until the last button is let go.
      if (buttons == 0) SetCapture(window);
      buttons |= 1 << button;
      Pointer(InputEvent::Type::kPress, button, lParam);
      return 0;
    }
    case WM_LBUTTONUP:
    case WM_MBUTTONUP:
    case WM_RBUTTONUP: {
      const int button = message == WM_MBUTTONUP ? 2 : message == WM_RBUTTONUP ? 3 : 1;
      buttons &= ~(1 << button);
      Pointer(InputEvent::Type::kRelease, button, lParam);
      if (buttons == 0 && GetCapture() == window) ReleaseCapture();
      return 0;
    }
    case WM_CAPTURECHANGED:
      // Taken away while a button was held (another window took the capture): the held region
      // is let go as by a release.
      if (buttons != 0 && reinterpret_cast<HWND>(lParam) != window) {
        buttons = 0;
        InputEvent event;
        event.type = InputEvent::Type::kRelease;
        event.button = 1;
        Emit(event);
      }
      return 0;
    case WM_MOUSEMOVE:
      if (!tracking) {
        TRACKMOUSEEVENT track{sizeof(track), TME_LEAVE, window, 0};
        tracking = TrackMouseEvent(&track) != FALSE;
      }
      Pointer(InputEvent::Type::kMotion, 0, lParam);
      return 0;
    case WM_MOUSELEAVE: {
      tracking = false;
      InputEvent event;
      event.type = InputEvent::Type::kLeave;
      Emit(event);
      return 0;
    }
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP: {
      if (!focused) {
        // Not renaming: the key is the host's (its shortcuts keep working over the editor).
        HWND root = GetAncestor(window, GA_ROOT);
        if (root && root != window) PostMessageW(root, message, wParam, lParam);
        return 0;
      }
      const bool down = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
      if (const unsigned key = EditingKey(wParam)) {
        InputEvent event;
        event.type = InputEvent::Type::kKey;
        event.key = key;
        event.pressed = down;
        Emit(event);
        return 0;
      }
      break;  // characters come as WM_CHAR
    }
    case WM_CHAR:
    case WM_SYSCHAR: {
      if (!focused) return 0;
      const auto unit = static_cast<wchar_t>(wParam);
      uint32_t c = unit;
      if (unit >= 0xd800 && unit <= 0xdbff) {
        highSurrogate = unit;
        return 0;
      }
      if (unit >= 0xdc00 && unit <= 0xdfff) {
        if (!highSurrogate) return 0;
        c = 0x10000 + ((static_cast<uint32_t>(highSurrogate) - 0xd800) << 10) + (unit - 0xdc00);
      }
      highSurrogate = 0;
      // Control characters are the editing keys, handled from WM_KEYDOWN.
      if (c < 0x20 || c == 0x7f) return 0;
      InputEvent event;
      event.type = InputEvent::Type::kText;
      EncodeUtf8(c, event.text);
      Emit(event);
      return 0;
    }
    case WM_UNICHAR: {
      if (wParam == UNICODE_NOCHAR) return TRUE;  // yes, we take UTF-32 characters
      if (!focused) return FALSE;
      const auto c = static_cast<uint32_t>(wParam);
      if (c >= 0x20 && c != 0x7f) {
        InputEvent event;
        event.type = InputEvent::Type::kText;
        EncodeUtf8(c, event.text);
        Emit(event);
      }
      return FALSE;
    }
    case WM_DESTROY:
      // Destroyed by someone else (the host destroyed its window): nothing more is drawn.
      if (!destroying) gone = true;
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

EditorWindow::EditorWindow() : mImpl(std::make_unique<Impl>()) {}

EditorWindow::~EditorWindow() {
  Destroy();
}

bool EditorWindow::Create(uintptr_t parentId, int width, int height) {
  Destroy();
  Impl& m = *mImpl;
  m.parent = reinterpret_cast<HWND>(parentId);
  if (!m.parent || !IsWindow(m.parent)) return false;
  RECT client{};
  // A parent with a real size gives the child its size; a placeholder of 1 by 1 does not.
  if (GetClientRect(m.parent, &client) && client.right - client.left > 1 &&
      client.bottom - client.top > 1) {
    width = client.right - client.left;
    height = client.bottom - client.top;
  }
  width = std::max(width, 1);
  height = std::max(height, 1);
  // The child takes the DPI awareness of the host's window: hosts that run their plug-in windows
  // with an awareness of their own set it on their thread, and a child of another awareness than
  // its parent may be refused. Only this thread's awareness changes, never the process's.
  static const auto getWindowContext =
      User32Function<GetWindowDpiAwarenessContextFn>("GetWindowDpiAwarenessContext");
  static const auto setThreadContext =
      User32Function<SetThreadDpiAwarenessContextFn>("SetThreadDpiAwarenessContext");
  if (getWindowContext && setThreadContext) {
    if (DpiContext context = getWindowContext(m.parent)) setThreadContext(context);
  }
  if (!AcquireClass()) return false;
  m.classHeld = true;
  // No WM_PARENTNOTIFY: it would be sent to the parent and wait for the host's thread.
  HWND window = CreateWindowExW(WS_EX_NOPARENTNOTIFY, kClassName, L"Pulsetide",
                                WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, 0, 0,
                                width, height, m.parent, nullptr, ThisModule(), &m);
  if (!window) {
    Destroy();
    return false;
  }
  m.window = window;
  m.width = width;
  m.height = height;
  // The first frame is shown whole.
  m.resized = false;
  m.exposed = true;
  return true;
}

void EditorWindow::Destroy() {
  Impl& m = *mImpl;
  if (m.window) {
    if (!m.gone) {
      ReturnKeyboardFocus();
      if (GetCapture() == m.window) ReleaseCapture();
      m.destroying = true;
      DestroyWindow(m.window);
    }
  }
  const bool classHeld = m.classHeld;
  m = Impl{};
  if (classHeld) ReleaseClass();
}

int EditorWindow::Wait(const WaitSignal& wake, int64_t timeoutNs) {
  if (timeoutNs <= 0) return 0;
  HANDLE event = wake.mImpl ? wake.mImpl->event : nullptr;
  // Whole milliseconds, rounded up: an early wake-up only waits again.
  const DWORD ms = static_cast<DWORD>((timeoutNs + 999999) / 1000000);
  const DWORD r = MsgWaitForMultipleObjectsEx(event ? 1 : 0, event ? &event : nullptr, ms,
                                              QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  if (r == WAIT_FAILED) return -1;
  if (event && r == WAIT_OBJECT_0) {
    ResetEvent(event);
    return 0;
  }
  return r == WAIT_OBJECT_0 + (event ? 1 : 0) ? 1 : 0;
}

void EditorWindow::ProcessEvents(WindowEvents& events, bool readConnection) {
  (void)readConnection;  // the message queue is asked either way; it costs no system call here
  Impl& m = *mImpl;
  if (!m.window) return;
  m.input = events.input;
  MSG msg;
  // Every message of this thread: ours, and whatever the system sends the thread.
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  m.input = nullptr;
  if (!m.gone && !IsWindow(m.parent)) m.gone = true;
  if (!m.gone) {
    // The host resized its window: the child follows it, keeping its place, its order and the
    // activation.
    RECT parent{};
    RECT own{};
    if (GetClientRect(m.parent, &parent) && GetClientRect(m.window, &own)) {
      const int pw = parent.right - parent.left;
      const int ph = parent.bottom - parent.top;
      if (pw > 0 && ph > 0 && (pw != own.right - own.left || ph != own.bottom - own.top))
        SetWindowPos(m.window, nullptr, 0, 0, pw, ph, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
  }
  if (m.resized) events.resized = true;
  if (m.exposed) events.exposed = true;
  if (m.gone) events.gone = true;
  m.resized = false;
  m.exposed = false;
}

void EditorWindow::Present(const uint8_t* pixels, int stride, int imageWidth, int imageHeight,
                           int x, int y, int w, int h, bool full) {
  Impl& m = *mImpl;
  if (!m.window || m.gone || !pixels || imageWidth <= 0 || imageHeight <= 0) return;
  m.pixels = pixels;
  m.stride = stride;
  m.imageW = imageWidth;
  m.imageH = imageHeight;
  if (!ClipToImage(imageWidth, imageHeight, full, x, y, w, h)) return;
  HDC dc = GetDC(m.window);
  if (!dc) return;
  m.Blit(dc, x, y, w, h);
  ReleaseDC(m.window, dc);
}

void EditorWindow::TakeKeyboardFocus() {
  Impl& m = *mImpl;
  if (!m.window || m.gone || m.focused) return;
  HWND previous = GetFocus();
  m.previousFocus = previous != m.window ? previous : nullptr;
  m.focused = true;
  SetFocus(m.window);
}

void EditorWindow::ReturnKeyboardFocus() {
  Impl& m = *mImpl;
  if (!m.window || !m.focused) return;
  m.focused = false;
  m.highSurrogate = 0;
  if (m.gone || GetFocus() != m.window) return;
  HWND next = m.previousFocus && IsWindow(m.previousFocus) ? m.previousFocus : m.parent;
  m.previousFocus = nullptr;
  if (next && IsWindow(next)) SetFocus(next);
}

int EditorWindow::Width() const {
  return mImpl->width;
}
int EditorWindow::Height() const {
  return mImpl->height;
}
bool EditorWindow::Gone() const {
  return mImpl->gone;
}
bool EditorWindow::UsesOpenGL() const {
  return false;
}
uintptr_t EditorWindow::NativeWindow() const {
  return reinterpret_cast<uintptr_t>(mImpl->window);
}

double EditorWindow::ProbeDisplayScale(bool& available) {
  available = true;  // Windows always has a desktop to open on
  static const auto getDpiForSystem = User32Function<GetDpiForSystemFn>("GetDpiForSystem");
  if (getDpiForSystem) {
    const UINT dpi = getDpiForSystem();
    if (dpi > 0) return dpi / 96.0;
  }
  return DeviceContextScale(nullptr);
}

double EditorWindow::WindowScale(uintptr_t windowId) {
  HWND window = reinterpret_cast<HWND>(windowId);
  if (!window || !IsWindow(window)) return 0.0;
  // The window's own DPI (per monitor, as the host's awareness sees it); the process's DPI
  // awareness is never changed here.
  static const auto getDpiForWindow = User32Function<GetDpiForWindowFn>("GetDpiForWindow");
  if (getDpiForWindow) {
    const UINT dpi = getDpiForWindow(window);
    if (dpi > 0) return dpi / 96.0;
  }
  return DeviceContextScale(window);
}

// ---- WaitSignal ----

WaitSignal::WaitSignal() : mImpl(std::make_unique<Impl>()) {
  mImpl->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

WaitSignal::~WaitSignal() {
  if (mImpl->event) CloseHandle(mImpl->event);
}

bool WaitSignal::Valid() const {
  return mImpl->event != nullptr;
}

void WaitSignal::Set() {
  if (mImpl->event) SetEvent(mImpl->event);
}

bool WaitSignal::WaitHandlingSent(int timeoutMs) const {
  if (!mImpl->event) return false;
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(std::max(timeoutMs, 0));
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    const DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    const DWORD r = MsgWaitForMultipleObjects(1, &mImpl->event, FALSE, left, QS_SENDMESSAGE);
    if (r == WAIT_OBJECT_0) return true;
    if (r != WAIT_OBJECT_0 + 1) return false;  // timed out, or failed
    // Only messages other threads sent to this thread's windows are handled (PeekMessage runs
    // them); posted messages stay queued for the host's own loop.
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE | PM_QS_SENDMESSAGE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
}

}  // namespace pulsetide::platform
