// Drives ardour's GUI, which runs under the same X server, as a person would: finds the
// Pulsetide editor that ardour opened in its plug-in window, screenshots it and compares it with
// the drawing's reference frame, closes the plug-in window as its close button does, then saves
// (Ctrl+S) and quits (Ctrl+Q). Prints one "ok:" or "FAIL:" line per check; ArdourGui.sh reads
// ardour's exit status and log afterwards.
//
// Usage: ardour_gui_driver <ardour pid> <session file> <reference png>
// Screenshots go to the editor tests' artifacts directory.
// Exit status: 0 when every check passed, 1 otherwise, 3 when it could not ask ardour to quit.

// First: it includes gtest before Xlib, whose macros would break gtest's names.
// clang-format off
#include "HostWindow.h"
// clang-format on
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace {

using pulsetide::test::HostWindow;
using pulsetide::test::Screenshot;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 720;
constexpr int kHeight = 320;
// The tolerance of the off-screen reference check: text rasterised by another library build.
constexpr int kChannelTolerance = 8;
constexpr int kVisibleDifferences = 40;

constexpr int kNotQuit = 3;

int sFailures = 0;

void Check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++sFailures;
}

// Windows come and go while this program looks at them; a request about one that has gone is
// answered with an error, which must not end the program.
int IgnoreError(Display*, XErrorEvent*) {
  return 0;
}

// Whether the process is still running (not gone, not a zombie awaiting its parent).
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Polls a condition every 50 ms until it holds, the deadline passes or ardour has gone.
bool WaitFor(pid_t ardour, std::chrono::seconds deadline, const std::function<bool()>& condition) {
  const auto end = Clock::now() + deadline;
  while (Clock::now() < end) {
    if (condition()) return true;
    if (!Alive(ardour)) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

Window ParentOf(Display* display, Window w) {
  Window root = 0;
  Window up = 0;
  Window* kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(display, w, &root, &up, &kids, &n)) return 0;
  if (kids) XFree(kids);
  return up;
}

// The first window under w (at any depth) whose class is the given one.
Window FindByClass(const HostWindow& x, Window w, const std::string& name) {
  for (Window c : x.Children(w)) {
    if (x.ClassOf(c) == name) return c;
    if (Window found = FindByClass(x, c, name)) return found;
  }
  return 0;
}

std::string NameOf(Display* display, Window w) {
  char* name = nullptr;
  std::string out;
  if (XFetchName(display, w, &name) && name) {
    out = name;
    XFree(name);
  }
  return out;
}

// The top-level window (a child of the root) that holds w.
Window TopLevelOf(Display* display, Window w) {
  const Window root = DefaultRootWindow(display);
  for (Window up = ParentOf(display, w); up && up != root; up = ParentOf(display, w)) w = up;
  return w;
}

Window FindTopLevelNamed(const HostWindow& x, const std::string& suffix) {
  for (Window c : x.Children(DefaultRootWindow(x.display))) {
    const std::string name = NameOf(x.display, c);
    if (name.size() >= suffix.size() && name.ends_with(suffix)) return c;
  }
  return 0;
}

// The resource base of the X client that created w; 0 when there is none (or no XRes).
XID ClientOf(Display* display, Window w) {
  int n = 0;
  XResClient* clients = nullptr;
  if (!XResQueryClients(display, &n, &clients)) return 0;
  XID base = 0;
  for (int i = 0; i < n; ++i) {
    if ((w & ~clients[i].resource_mask) == clients[i].resource_base)
      base = clients[i].resource_base;
  }
  if (clients) XFree(clients);
  return base;
}

void CloseLikeItsButton(Display* display, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, w, False, NoEventMask, &e);
  XSync(display, False);
}

// Types Ctrl+<key> into the window that has the keyboard focus, through the XTEST extension.
void PressControl(Display* display, KeySym key) {
  const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
  const KeyCode code = XKeysymToKeycode(display, key);
  XTestFakeKeyEvent(display, control, True, 0);
  XTestFakeKeyEvent(display, code, True, 0);
  XTestFakeKeyEvent(display, code, False, 0);
  XTestFakeKeyEvent(display, control, False, 0);
  XSync(display, False);
}

struct FileStamp {
  ino_t inode = 0;
  timespec modified{};
  bool operator==(const FileStamp& o) const {
    return inode == o.inode && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec;
  }
  static FileStamp Of(const std::string& path) {
    struct stat s {};
    FileStamp out;
    if (stat(path.c_str(), &s) == 0) out = {s.st_ino, s.st_mtim};
    return out;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <ardour pid> <session file> <reference png>\n", argv[0]);
    return 2;
  }
  const pid_t ardour = static_cast<pid_t>(std::stol(argv[1]));
  const std::string session = argv[2];
  const Screenshot reference = Screenshot::LoadPng(argv[3]);
  if (reference.width != kWidth || reference.height != kHeight) {
    std::fprintf(stderr, "no %dx%d reference image at %s\n", kWidth, kHeight, argv[3]);
    return 2;
  }
  XSetErrorHandler(IgnoreError);
  HostWindow x;
  if (!x.display) {
    std::fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  const Window root = DefaultRootWindow(x.display);
  const auto start = Clock::now();
  auto seconds = [&] {
    return std::to_string(std::chrono::duration<double>(Clock::now() - start).count()).substr(0, 4);
  };

  // 1. ardour loads the session and opens the plug-in window that the session left open.
  Window editor = 0;
  WaitFor(ardour, std::chrono::seconds(120), [&] {
    editor = FindByClass(x, root, "Pulsetide");
    int px = 0, py = 0, w = 0, h = 0;
    return editor && x.Geometry(editor, px, py, w, h);
  });
  Check(editor != 0, "the editor window (class \"Pulsetide\") is shown after " + seconds() + " s");
  if (!editor) return kNotQuit;
  const Window socket = ParentOf(x.display, editor);
  const Window plugin = TopLevelOf(x.display, editor);
  const std::string title = NameOf(x.display, plugin);
  Check(title.find("Pulsetide") != std::string::npos && socket != plugin,
        "it is a child of ardour's plug-in window \"" + title + "\"");
  int ex = 0, ey = 0, ew = 0, eh = 0;
  int sx = 0, sy = 0, sw = 0, sh = 0;
  x.Geometry(editor, ex, ey, ew, eh);
  x.Geometry(socket, sx, sy, sw, sh);
  Check(ew == kWidth && eh == kHeight && ex == 0 && ey == 0,
        "the editor is " + std::to_string(ew) + "x" + std::to_string(eh) + " at (" +
            std::to_string(ex) + ", " + std::to_string(ey) + ") in its parent");
  Check(sw == kWidth && sh == kHeight,
        "ardour sized the parent to the editor: " + std::to_string(sw) + "x" + std::to_string(sh));

  // 2. It shows the editor's frame: the first instance at its defaults is the reference frame.
  Screenshot shot;
  int differences = kWidth * kHeight;
  WaitFor(ardour, std::chrono::seconds(30), [&] {
    shot = x.Shoot(editor, kWidth, kHeight);
    differences = shot.VisibleDifferences(reference, kChannelTolerance);
    return differences <= kVisibleDifferences;
  });
  if (shot.width) shot.SavePng(pulsetide::test::ArtifactPath("ardour-editor.png"));
  int tx = 0, ty = 0, tw = 0, th = 0;
  x.Geometry(plugin, tx, ty, tw, th);
  const Screenshot whole = x.Shoot(plugin, tw, th);
  if (whole.width) whole.SavePng(pulsetide::test::ArtifactPath("ardour-plugin-window.png"));
  Check(differences <= kVisibleDifferences,
        "the editor shows the reference frame (" + std::to_string(differences) +
            " pixels differ visibly; see " + pulsetide::test::ArtifactPath("ardour-editor.png") +
            ")");

  // 3. The plug-in window's close button: ardour destroys the view, and the editor its window
  // and its connection to the X server.
  const XID editorClient = ClientOf(x.display, editor);
  Check(editorClient != 0 && editorClient != ClientOf(x.display, plugin),
        "the editor draws on a connection of its own");
  CloseLikeItsButton(x.display, plugin);
  bool pluginShown = true;
  bool editorWindow = true;
  bool editorClientLeft = true;
  WaitFor(ardour, std::chrono::seconds(30), [&] {
    XWindowAttributes a{};
    pluginShown = XGetWindowAttributes(x.display, plugin, &a) && a.map_state == IsViewable;
    editorWindow = FindByClass(x, root, "Pulsetide") != 0;
    editorClientLeft = ClientOf(x.display, editorClient) != 0;
    return !pluginShown && !editorWindow && !editorClientLeft;
  });
  Check(!pluginShown, "closing the plug-in window hid it");
  Check(!editorWindow, "the editor's window is gone");
  Check(!editorClientLeft, "the editor's connection to the X server is closed");
  Check(Alive(ardour), "ardour runs on after the editor closed");

  // 4. Save and quit from the main window. The save rewrites the session file: ardour's GUI
  // still answers after the editor has gone.
  const Window main = FindTopLevelNamed(x, " - Ardour");
  Check(main != 0, "ardour's main window is there");
  if (!main) return kNotQuit;
  const FileStamp before = FileStamp::Of(session);
  XRaiseWindow(x.display, main);
  XSetInputFocus(x.display, main, RevertToParent, CurrentTime);
  XSync(x.display, False);
  PressControl(x.display, XK_s);
  const bool saved = WaitFor(ardour, std::chrono::seconds(30),
                             [&] { return !(FileStamp::Of(session) == before); });
  Check(saved, "Ctrl+S saved the session");
  XSetInputFocus(x.display, main, RevertToParent, CurrentTime);
  PressControl(x.display, XK_q);
  std::printf("driver: done after %s s\n", seconds().c_str());
  return sFailures == 0 ? 0 : 1;
}
