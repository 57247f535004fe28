#pragma once
// The host side of an editor test: the host's own connection to the X server, the window it
// hands to the plug-in, and a main thread that every host call must come from.

// gtest first: Xlib's macros (None, Bool) would break its names.
// clang-format off
#include <gtest/gtest.h>
// clang-format on
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <cairo.h>
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "MainThreadCheck.h"

namespace pulsetide::test {

// An RGB image read from the X server.
struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;  // 0x00RRGGBB
  uint32_t At(int x, int y) const {
    return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
  }
  // The pixels in which some channel differs from the other image's by more than the tolerance;
  // every pixel when the sizes differ.
  int VisibleDifferences(const Screenshot& other, int tolerance) const {
    if (width != other.width || height != other.height) return width * height;
    int visible = 0;
    for (size_t i = 0; i < pixels.size(); ++i) {
      for (int c = 0; c < 24; c += 8) {
        const int d = static_cast<int>((pixels[i] >> c) & 0xFF) -
                      static_cast<int>((other.pixels[i] >> c) & 0xFF);
        if (d > tolerance || d < -tolerance) {
          ++visible;
          break;
        }
      }
    }
    return visible;
  }
  // Reads a PNG; empty when it cannot be read.
  static Screenshot LoadPng(const std::string& path) {
    Screenshot shot;
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
      cairo_surface_t* rgb = cairo_image_surface_create(
          CAIRO_FORMAT_RGB24, cairo_image_surface_get_width(s), cairo_image_surface_get_height(s));
      cairo_t* cr = cairo_create(rgb);
      cairo_set_source_surface(cr, s, 0, 0);
      cairo_paint(cr);
      cairo_destroy(cr);
      cairo_surface_flush(rgb);
      shot.width = cairo_image_surface_get_width(rgb);
      shot.height = cairo_image_surface_get_height(rgb);
      const int stride = cairo_image_surface_get_stride(rgb);
      const unsigned char* data = cairo_image_surface_get_data(rgb);
      for (int y = 0; y < shot.height; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
        for (int x = 0; x < shot.width; ++x) shot.pixels.push_back(row[x] & 0xFFFFFFu);
      }
      cairo_surface_destroy(rgb);
    }
    cairo_surface_destroy(s);
    return shot;
  }
  // Writes a PNG for a person to look at.
  void SavePng(const std::string& path) const {
    std::vector<uint32_t> argb(pixels.size());
    for (size_t i = 0; i < pixels.size(); ++i) argb[i] = 0xFF000000u | pixels[i];
    cairo_surface_t* s =
        cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(argb.data()),
                                            CAIRO_FORMAT_RGB24, width, height, width * 4);
    cairo_surface_write_to_png(s, path.c_str());
    cairo_surface_destroy(s);
  }
};

class HostWindow {
 public:
  HostWindow() { display = XOpenDisplay(nullptr); }
  ~HostWindow() {
    DestroyParent();
    if (display) XCloseDisplay(display);
  }
  HostWindow(const HostWindow&) = delete;
  HostWindow& operator=(const HostWindow&) = delete;

  // A top-level window at (0, 0), mapped, known to the server; its background is a colour the
  // editor never draws, so an unpainted editor shows.
  Window CreateParent(int width, int height) {
    DestroyParent();
    XSetWindowAttributes a{};
    a.background_pixel = 0xFF00FF;
    a.override_redirect = True;
    parent = XCreateWindow(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(width),
                           static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWBackPixel | CWOverrideRedirect, &a);
    XMapRaised(display, parent);
    XSync(display, False);
    return parent;
  }
  void ResizeParent(int width, int height) {
    XResizeWindow(display, parent, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(display, False);
  }
  void DestroyParent() {
    if (!parent) return;
    XDestroyWindow(display, parent);
    XSync(display, False);
    parent = 0;
  }

  std::vector<Window> Children(Window w) const {
    Window root = 0;
    Window up = 0;
    Window* kids = nullptr;
    unsigned n = 0;
    std::vector<Window> out;
    if (XQueryTree(display, w, &root, &up, &kids, &n)) {
      out.assign(kids, kids + n);
      if (kids) XFree(kids);
    }
    return out;
  }
  // Every window under the root, at any depth.
  int CountWindows(Window w = 0) const {
    if (!w) w = DefaultRootWindow(display);
    int n = 0;
    for (Window c : Children(w)) n += 1 + CountWindows(c);
    return n;
  }
  std::string ClassOf(Window w) const {
    XClassHint hint{};
    std::string out;
    if (XGetClassHint(display, w, &hint)) {
      out = hint.res_class ? hint.res_class : "";
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    return out;
  }
  bool Geometry(Window w, int& x, int& y, int& width, int& height) const {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(display, w, &a)) return false;
    x = a.x;
    y = a.y;
    width = a.width;
    height = a.height;
    return a.map_state == IsViewable;
  }
  // The clients connected to the server, by the X-Resource extension; -1 without it.
  int ClientCount() const {
    int event = 0;
    int error = 0;
    if (!XResQueryExtension(display, &event, &error)) return -1;
    int n = 0;
    XResClient* clients = nullptr;
    if (!XResQueryClients(display, &n, &clients)) return -1;  // true on success
    if (clients) XFree(clients);
    return n;
  }
  // Sets the resources that new connections read (as xrdb does), e.g. "Xft.dpi:\t144\n".
  void SetResources(const std::string& text) {
    XChangeProperty(display, DefaultRootWindow(display), XA_RESOURCE_MANAGER, XA_STRING, 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(text.c_str()),
                    static_cast<int>(text.size()));
    XSync(display, False);
  }
  void ClearResources() {
    XDeleteProperty(display, DefaultRootWindow(display), XA_RESOURCE_MANAGER);
    XSync(display, False);
  }

  Screenshot Shoot(int width, int height) const { return Shoot(parent, width, height); }
  // Any viewable window that lies wholly on the screen; empty when it cannot be read.
  Screenshot Shoot(Window w, int width, int height) const {
    Screenshot shot;
    XImage* image = XGetImage(display, w, 0, 0, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image) return shot;
    shot.width = width;
    shot.height = height;
    shot.pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        shot.pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
            static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFFu;
    XDestroyImage(image);
    return shot;
  }

  // Handles the host's own events (none matter to the tests; they are read so none pile up).
  void Pump() {
    while (XPending(display) > 0) {
      XEvent e;
      XNextEvent(display, &e);
    }
  }

  Display* display = nullptr;
  Window parent = 0;
};

// Resources of this process that an editor must give back.
struct ProcessResources {
  int threads = 0;
  int fds = 0;
  static int Count(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
      closedir(d);
    }
    return n;
  }
  static ProcessResources Now() { return {Count("/proc/self/task"), Count("/proc/self/fd")}; }
};

// Pictures for a person to look at; PT_EDITOR_RUN names the run (set by ctest).
inline std::string ArtifactPath(const std::string& name) {
  const char* run = std::getenv("PT_EDITOR_RUN");
  return std::string(PT_EDITOR_ARTIFACTS) + "/" + (run ? std::string(run) + "-" : "") + name;
}

}  // namespace pulsetide::test
