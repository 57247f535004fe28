#pragma once
// A small 2-D drawing interface: exactly what the editor draws with, nothing more. A back end
// renders it into an image of its own, 32-bit premultiplied ARGB pixels in native byte order
// (Cairo's ARGB32 layout; on little-endian machines the bytes are B, G, R, A). Each platform
// supplies its back end behind the same calls: Cairo on Linux, GDI+ (or Direct2D) on Windows.
//
// Coordinates are user units mapped to pixels by SetTransform. Every call is made on one thread
// at a time; a canvas is not shared between threads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pulsetide::draw {

// Non-premultiplied colour, each component 0..1.
struct Color {
  double r = 0.0;
  double g = 0.0;
  double b = 0.0;
  double a = 1.0;
};

// An 8-bit colour, alpha 255 unless given.
constexpr Color Rgb(int r, int g, int b, int a = 255) {
  return Color{r / 255.0, g / 255.0, b / 255.0, a / 255.0};
}

struct Point {
  double x = 0.0;
  double y = 0.0;
};

// A rectangle in user units; empty when w or h is not positive.
struct Rect {
  double x = 0.0;
  double y = 0.0;
  double w = 0.0;
  double h = 0.0;
  bool Empty() const { return !(w > 0.0 && h > 0.0); }
};

// A rectangle of whole pixels; empty when w or h is not positive.
struct PixelBox {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  bool Empty() const { return w <= 0 || h <= 0; }
};

// Where a text's anchor sits on the text: horizontally at its left edge or the middle of its
// advance; vertically at the middle between ascender and descender, on the baseline, or on the
// descender line.
enum class HAlign { kLeft, kCentre };
enum class VAlign { kMiddle, kBaseline, kBottom };

class Canvas {
 public:
  virtual ~Canvas() = default;

  // ---- The image ----
  // Reallocates the image; its contents are undefined until painted. A side of 0 or less leaves
  // no image (Pixels() null). Returns false when no image could be made.
  virtual bool Resize(int width, int height) = 0;
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  virtual int Stride() const = 0;  // bytes per row
  virtual const uint8_t* Pixels() const = 0;

  // ---- Resources ----
  // Loads the regular face of a font, named the way FontLookup.h finds fonts on this platform:
  // the path of a font file on Linux (its first face, for a collection), a family name that the
  // system has on Windows. Returns false when that gives no usable face; the canvas then draws
  // no text.
  virtual bool LoadFont(const std::string& font) = 0;
  virtual bool HasFont() const = 0;
  // Decodes a PNG held in memory. Returns an image id for FillImage, or -1.
  virtual int LoadPng(const uint8_t* data, size_t size) = 0;

  // ---- Painting ----
  // Starts painting the pixels of box (clipped to the image): fills them with background and
  // limits every later call to them until EndRegion. The transform is reset to identity.
  virtual void BeginRegion(const PixelBox& box, const Color& background) = 0;
  virtual void EndRegion() = 0;
  // A user point (x, y) lands on pixel ((x + offsetX) * scale, (y + offsetY) * scale).
  virtual void SetTransform(double scale, double offsetX, double offsetY) = 0;

  // A filled rectangle with corners rounded to radius (limited to half the shorter side).
  virtual void FillRoundedRect(const Rect& rect, double radius, const Color& color) = 0;
  // One straight stroke with butt ends.
  virtual void StrokeLine(Point from, Point to, double width, const Color& color) = 0;
  // One closed polygon, filled (non-zero winding).
  virtual void FillPath(const Point* points, size_t count, const Color& color) = 0;
  // rect filled with image stretched to span it, at the given opacity.
  virtual void FillImage(const Rect& rect, int image, double alpha) = 0;
  // UTF-8 text (invalid bytes are skipped) at size user units from descender to ascender, the
  // way text sizes are given in the editor's layout. Nothing without a font.
  virtual void Text(Point anchor, std::string_view text, double size, HAlign h, VAlign v,
                    const Color& color) = 0;
  // The box Text would ink, in user units under the current transform (never less; a back end
  // whose glyph placement may stray from the outlines widens it to the text's advance); empty
  // without a font or for a blank text.
  virtual Rect TextBounds(Point anchor, std::string_view text, double size, HAlign h, VAlign v) = 0;
};

// The platform's back end: Cairo on Linux, GDI+ on Windows. Never null.
std::unique_ptr<Canvas> CreateCanvas();

#if defined(_WIN32)
// GDI+ into a bitmap of the canvas's own (the editor's back end on Windows).
std::unique_ptr<Canvas> CreateGdiplusCanvas();
// Direct2D rendering on the CPU into a WIC bitmap, text through DirectWrite; null when Direct2D
// cannot make its render target (under Wine without an X display).
std::unique_ptr<Canvas> CreateDirect2DCanvas();
#else
// Cairo image surfaces, FreeType faces.
std::unique_ptr<Canvas> CreateCairoCanvas();
#endif

}  // namespace pulsetide::draw
