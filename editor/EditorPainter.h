#pragma once
// What one editor frame shows, as plain data, and the painter that turns it into pixels.
// The painter knows no window system: the UI thread fills an EditorFrameState from the plug-in
// and the registry, asks the painter for a frame, and presents the painter's image (or only the
// rectangle that changed) in its window.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PulsetideSHM.h"

namespace pulsetide {

namespace draw {
class Canvas;
}

inline constexpr int kDesignWidth = 720;
inline constexpr int kDesignHeight = 320;
inline constexpr int kScopePoints = 6000;

// Everything a frame reads. Filled on the UI thread.
struct EditorFrameState {
  int width = kDesignWidth;  // window size in pixels
  int height = kDesignHeight;
  double params[6] = {0.5, 5.0, 80.0, 0.0, 2.0, 0.0};  // current values, by parameter index
  std::string instanceName;
  std::string persistedPeerName;
  bool editing = false;
  std::string editBuffer;
  std::vector<PTInstanceInfo> peers;  // the other live members, in slot order
  uint64_t selectedPeer = 0;          // member id of the followed peer, 0 for none
  bool registryFull = false;          // every slot was in use: waiting for one to free
  std::vector<float> scope;           // oldest first; empty before the first refresh
  int active = -1;                    // HitRegion held by the left button, -1 for none
  int hover = -1;                     // HitRegion under the pointer, -1 for none

  bool operator==(const EditorFrameState&) const = default;
};

// Where the last frame put the design canvas: a design point (x, y) lands on pixel
// ((x + offsetX) * scale, (y + offsetY) * scale).
struct FrameGeometry {
  float scale = 1.0f;
  float offsetX = 0.0f;
  float offsetY = 0.0f;
};

// A rectangle of window pixels; empty when w or h is 0.
struct PixelRect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  bool Empty() const { return w <= 0 || h <= 0; }
};

// Paints frames into an image of its own: 32-bit pixels, premultiplied ARGB in native byte order
// (Cairo's ARGB32; on little-endian machines the bytes are B, G, R, A), with the platform's
// canvas (Canvas.h). Every pixel is opaque.
// A painter is used by one thread at a time; painters on several threads share only the
// process's font face.
class EditorPainter {
 public:
  // withFont false paints without text, as an editor that found no font does.
  explicit EditorPainter(bool withFont = true);
  // The same on a canvas of the caller's choice (one of the platform's back ends); null for the
  // platform's default.
  EditorPainter(bool withFont, std::unique_ptr<draw::Canvas> canvas);
  ~EditorPainter();
  EditorPainter(const EditorPainter&) = delete;
  EditorPainter& operator=(const EditorPainter&) = delete;

  // Brings the image up to date with state (resizing it to state.width by state.height) and
  // returns the pixels that changed since the previous call: the whole image after a resize,
  // an empty rectangle when nothing changed. Only what changed is drawn again; the image always
  // equals a full repaint of state. A side of 0 or less leaves no image (Pixels() null); sides
  // above 8192 are cut to 8192.
  PixelRect Paint(const EditorFrameState& state);
  FrameGeometry Geometry() const;

  const uint8_t* Pixels() const;
  int Stride() const;  // bytes per row
  int Width() const;
  int Height() const;
  bool HasFont() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> mImpl;
};

// The font the editor's text uses, as the platform's canvas loads it (FontLookup.h: a file path
// on Linux, a family name on Windows): the first of "Segoe UI", "Arial" and "Liberation Sans"
// that the system really has, else its default sans face; "" when there is none. Looked up once
// per process.
std::string findSystemFont();

}  // namespace pulsetide
