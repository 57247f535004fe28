// The GDI+ back end of the canvas: a 32-bit premultiplied bitmap over the canvas's own pixels,
// text through GDI+'s font families, the logo decoded with WIC.

#include <windows.h>
// windows.h first: GDI+'s headers build on its types.
#include <gdiplus.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "Canvas.h"
#include "WinImage.h"

namespace pulsetide::draw {
namespace {

// GDI+ runs while a canvas exists: the first canvas of the process starts it and the last one
// shuts it down, so that a module unloaded with no editor open leaves no GDI+ thread behind.
std::mutex sGdiplusMutex;
// Number of live canvases whose constructor started or joined GDI+; it and sGdiplusToken are
// touched only under sGdiplusMutex, and the token from the first startup is the one the last
// shutdown passes back.
int sGdiplusUsers = 0;
ULONG_PTR sGdiplusToken = 0;

// Starts GDI+ only when no canvas holds it. On a failed startup the count stays unchanged, so a
// later canvas tries again. Each true return must be matched by exactly one ReleaseGdiplus.
bool AcquireGdiplus() {
  std::lock_guard<std::mutex> lock(sGdiplusMutex);
  if (sGdiplusUsers == 0) {
    Gdiplus::GdiplusStartupInput input;
    if (Gdiplus::GdiplusStartup(&sGdiplusToken, &input, nullptr) != Gdiplus::Ok) return false;
  }
  ++sGdiplusUsers;
  return true;
}

// A copy of GDI+'s typographic string format (no padding around the text): the wrapper caches
// the original in an unguarded global, so it is fetched under the lock.
std::unique_ptr<Gdiplus::StringFormat> TypographicFormat() {
  std::lock_guard<std::mutex> lock(sGdiplusMutex);
  const Gdiplus::StringFormat* generic = Gdiplus::StringFormat::GenericTypographic();
  if (generic == nullptr) return nullptr;
  // The clone belongs to this canvas, so the flags set on it in the constructor leave the shared
  // typographic format untouched.
  return std::unique_ptr<Gdiplus::StringFormat>(generic->Clone());
}

// Called only by canvases whose AcquireGdiplus succeeded; when the count reaches zero GDI+ shuts
// down, and the next AcquireGdiplus starts it again with a new token.
void ReleaseGdiplus() {
  std::lock_guard<std::mutex> lock(sGdiplusMutex);
  if (--sGdiplusUsers == 0) Gdiplus::GdiplusShutdown(sGdiplusToken);
}

// Maps 0..1 to 0..255, rounding to nearest: 0.5 gives 127.5, which rounds to 128. Values out of
// range are clamped, and NaN or infinity gives 0.
BYTE Channel(double v) {
  return static_cast<BYTE>(std::lround(std::clamp(std::isfinite(v) ? v : 0.0, 0.0, 1.0) * 255.0));
}

// GDI+ takes alpha first and the channels unpremultiplied; it premultiplies when drawing into the
// PARGB surface.
Gdiplus::Color ToGdiplus(const Color& c) {
  return Gdiplus::Color(Channel(c.a), Channel(c.r), Channel(c.g), Channel(c.b));
}

bool Finite(Point p) {
  return std::isfinite(p.x) && std::isfinite(p.y);
}
bool Finite(const Rect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.w) && std::isfinite(r.h);
}

Gdiplus::PointF ToPointF(Point p) {
  return Gdiplus::PointF(static_cast<Gdiplus::REAL>(p.x), static_cast<Gdiplus::REAL>(p.y));
}

// A decoded picture and the GDI+ bitmap over its pixels.
struct Picture {
  DecodedImage image;
  // Points at image's pixel buffer; declared after image so it is destroyed first.
  std::unique_ptr<Gdiplus::Bitmap> bitmap;
};

class GdiplusCanvas final : public Canvas {
 public:
  // With mStarted false every method draws nothing. A null mFormat makes LoadFont fail, so such a
  // canvas never has a font.
  GdiplusCanvas() : mStarted(AcquireGdiplus()) {
    if (!mStarted) return;
    mFormat = TypographicFormat();
    if (mFormat != nullptr) {
      // Trailing spaces count in the measured advance, and text stays on one unclipped line
      // whatever the layout box.
      mFormat->SetFormatFlags(mFormat->GetFormatFlags() |
                              Gdiplus::StringFormatFlagsMeasureTrailingSpaces |
                              Gdiplus::StringFormatFlagsNoWrap | Gdiplus::StringFormatFlagsNoClip);
    }
  }

  ~GdiplusCanvas() override {
    // Every GDI+ object goes before GDI+ itself.
    Release();
    mPictures.clear();
    mFamily.reset();
    mFormat.reset();
    if (mStarted) ReleaseGdiplus();
  }

  GdiplusCanvas(const GdiplusCanvas&) = delete;
  GdiplusCanvas& operator=(const GdiplusCanvas&) = delete;

  // The old surface is released first, so any failure leaves a canvas of width and height 0. A
  // zero or negative size is a success with no surface. Rows are packed: width 100 gives a stride
  // of 400 bytes, and 100 by 50 needs 20000 bytes.
  bool Resize(int width, int height) override {
    Release();
    if (width <= 0 || height <= 0) return true;
    if (!mStarted) return false;
    const size_t stride = static_cast<size_t>(width) * 4;
    try {
      mPixels.assign(stride * static_cast<size_t>(height), 0);
    } catch (const std::bad_alloc&) {
      mPixels = {};
      return false;
    }
    // GDI+ draws straight into mPixels, so mPixels must not be reassigned while this bitmap lives;
    // Release drops the bitmap before the pixels.
    auto bitmap = std::make_unique<Gdiplus::Bitmap>(width, height, static_cast<INT>(stride),
                                                    PixelFormat32bppPARGB, mPixels.data());
    if (bitmap->GetLastStatus() != Gdiplus::Ok) return Fail();
    auto graphics = std::make_unique<Gdiplus::Graphics>(bitmap.get());
    if (graphics->GetLastStatus() != Gdiplus::Ok) return Fail();
    graphics->SetPageUnit(Gdiplus::UnitPixel);
    // Pixel (x, y) covers the square from (x, y) to (x + 1, y + 1), as on the other back ends.
    graphics->SetPixelOffsetMode(Gdiplus::PixelOffsetModeHalf);
    graphics->SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
    // Greyscale antialiased text without hinting: it scales with the canvas.
    graphics->SetTextRenderingHint(Gdiplus::TextRenderingHintAntiAlias);
    graphics->SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBilinear);
    mBitmap = std::move(bitmap);
    mGraphics = std::move(graphics);
    mWidth = width;
    mHeight = height;
    return true;
  }

  int Width() const override { return mWidth; }
  int Height() const override { return mHeight; }
  // Stride and Pixels report 0 and null until Resize has built a surface.
  int Stride() const override { return mGraphics != nullptr ? mWidth * 4 : 0; }
  const uint8_t* Pixels() const override { return mGraphics != nullptr ? mPixels.data() : nullptr; }

  // The previous family is dropped first, so a failed load leaves no font. Metrics are kept per
  // em: em 2048, ascent 1854 and descent 434 give 0.905 and 0.212.
  bool LoadFont(const std::string& font) override {
    mFamily.reset();
    if (!mStarted || mFormat == nullptr) return false;
    const std::wstring name = Widen(font);
    if (name.empty()) return false;
    auto family = std::make_unique<Gdiplus::FontFamily>(name.c_str());
    if (family->GetLastStatus() != Gdiplus::Ok || !family->IsAvailable()) return false;
    const double em = family->GetEmHeight(Gdiplus::FontStyleRegular);
    const double ascent = family->GetCellAscent(Gdiplus::FontStyleRegular);
    const double descent = family->GetCellDescent(Gdiplus::FontStyleRegular);
    // Written with negation so that NaN metrics fail too.
    if (!(em > 0.0) || !(ascent + descent > 0.0)) return false;
    mAscent = ascent / em;
    mDescent = descent / em;
    mFamily = std::move(family);
    return true;
  }

  bool HasFont() const override { return mFamily != nullptr; }

  // Returns the picture's index for FillImage, or -1. Pictures are only appended, so earlier
  // indices stay valid for the canvas's life.
  int LoadPng(const uint8_t* data, size_t size) override {
    if (!mStarted) return -1;
    ComScope com;
    if (!com.Usable()) return -1;
    Picture picture;
    if (!DecodePng(data, size, picture.image)) return -1;
    picture.bitmap = std::make_unique<Gdiplus::Bitmap>(
        picture.image.width, picture.image.height, picture.image.width * 4, PixelFormat32bppPARGB,
        picture.image.pixels.data());
    if (picture.bitmap->GetLastStatus() != Gdiplus::Ok) return -1;
    mPictures.push_back(std::move(picture));
    return static_cast<int>(mPictures.size()) - 1;
  }

  // The box is clamped to the canvas, and a negative size counts as 0: x -10 and w 30 on a canvas
  // of width 100 give columns 0 to 20. The transform is reset so the clip is in pixels. Source
  // copy makes the background, alpha included, replace the pixels instead of blending; later
  // drawing blends again.
  void BeginRegion(const PixelBox& box, const Color& background) override {
    if (mGraphics == nullptr) return;
    mGraphics->ResetTransform();
    const int x0 = std::clamp(box.x, 0, mWidth);
    const int y0 = std::clamp(box.y, 0, mHeight);
    const int x1 = std::clamp(box.x + std::max(box.w, 0), 0, mWidth);
    const int y1 = std::clamp(box.y + std::max(box.h, 0), 0, mHeight);
    const Gdiplus::Rect clip(x0, y0, x1 - x0, y1 - y0);
    mGraphics->SetClip(clip);
    mGraphics->SetCompositingMode(Gdiplus::CompositingModeSourceCopy);
    Gdiplus::SolidBrush brush(ToGdiplus(background));
    mGraphics->FillRectangle(&brush, clip);
    mGraphics->SetCompositingMode(Gdiplus::CompositingModeSourceOver);
  }

  void EndRegion() override {
    if (mGraphics == nullptr) return;
    mGraphics->ResetClip();
    mGraphics->ResetTransform();
    // A synchronous flush, so that the pixels are complete before the caller reads Pixels().
    mGraphics->Flush(Gdiplus::FlushIntentionSync);
  }

  // A point p lands at (p + offset) * scale: scale 2 and offset (10, 0) take x 5 to 30. Invalid
  // arguments keep the previous transform.
  void SetTransform(double scale, double offsetX, double offsetY) override {
    if (mGraphics == nullptr || !std::isfinite(scale) || !(scale > 0.0) ||
        !std::isfinite(offsetX) || !std::isfinite(offsetY)) {
      return;
    }
    const auto s = static_cast<Gdiplus::REAL>(scale);
    const Gdiplus::Matrix m(s, 0, 0, s, static_cast<Gdiplus::REAL>(offsetX * scale),
                            static_cast<Gdiplus::REAL>(offsetY * scale));
    mGraphics->SetTransform(&m);
  }

  void FillRoundedRect(const Rect& rect, double radius, const Color& color) override {
    if (mGraphics == nullptr || rect.Empty() || !Finite(rect)) return;
    Gdiplus::SolidBrush brush(ToGdiplus(color));
    // The radius is capped at half the shorter side: a 40 by 10 rectangle with radius 8 gets r 5,
    // so its short ends are full half circles.
    const double r = std::min({std::max(radius, 0.0), rect.w * 0.5, rect.h * 0.5});
    const auto x0 = static_cast<Gdiplus::REAL>(rect.x);
    const auto y0 = static_cast<Gdiplus::REAL>(rect.y);
    const auto w = static_cast<Gdiplus::REAL>(rect.w);
    const auto h = static_cast<Gdiplus::REAL>(rect.h);
    if (r < 0.1) {
      mGraphics->FillRectangle(&brush, x0, y0, w, h);
      return;
    }
    const auto d = static_cast<Gdiplus::REAL>(2.0 * r);
    Gdiplus::GraphicsPath path;
    // Corners are traced clockwise from the top right; angles are in degrees from +x, turning
    // towards +y, which points down.
    path.AddArc(x0 + w - d, y0, d, d, 270.0f, 90.0f);
    path.AddArc(x0 + w - d, y0 + h - d, d, d, 0.0f, 90.0f);
    path.AddArc(x0, y0 + h - d, d, d, 90.0f, 90.0f);
    path.AddArc(x0, y0, d, d, 180.0f, 90.0f);
    path.CloseFigure();
    mGraphics->FillPath(&brush, &path);
  }

  void StrokeLine(Point from, Point to, double width, const Color& color) override {
    if (mGraphics == nullptr || !Finite(from) || !Finite(to) || !std::isfinite(width) ||
        width <= 0.0) {
      return;
    }
    Gdiplus::Pen pen(ToGdiplus(color), static_cast<Gdiplus::REAL>(width));
    // Flat caps end the stroke exactly at from and to.
    pen.SetLineCap(Gdiplus::LineCapFlat, Gdiplus::LineCapFlat, Gdiplus::DashCapFlat);
    mGraphics->DrawLine(&pen, ToPointF(from), ToPointF(to));
  }

  void FillPath(const Point* points, size_t count, const Color& color) override {
    // A single non-finite point drops the whole shape. mScratch is reused so that each fill does
    // not allocate anew. Winding fill also paints self-overlapping parts.
    if (mGraphics == nullptr || points == nullptr || count < 3 || count > INT_MAX) return;
    mScratch.clear();
    for (size_t i = 0; i < count; ++i) {
      if (!Finite(points[i])) return;
      mScratch.push_back(ToPointF(points[i]));
    }
    Gdiplus::SolidBrush brush(ToGdiplus(color));
    mGraphics->FillPolygon(&brush, mScratch.data(), static_cast<INT>(count),
                           Gdiplus::FillModeWinding);
  }

  void FillImage(const Rect& rect, int image, double alpha) override {
    if (mGraphics == nullptr || rect.Empty() || !Finite(rect) || image < 0 ||
        image >= static_cast<int>(mPictures.size()) || !std::isfinite(alpha)) {
      return;
    }
    const Picture& picture = mPictures[static_cast<size_t>(image)];
    Gdiplus::ImageAttributes attributes;
    // Edge pixels repeat outwards: the stretched picture keeps its full opacity to its border.
    attributes.SetWrapMode(Gdiplus::WrapModeTileFlipXY);
    // Alpha is clamped to 0..1 and scales the picture's alpha through the matrix; at full opacity
    // the matrix is skipped.
    const auto a = static_cast<Gdiplus::REAL>(std::clamp(alpha, 0.0, 1.0));
    Gdiplus::ColorMatrix matrix = {
        {{1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, {0, 0, 1, 0, 0}, {0, 0, 0, a, 0}, {0, 0, 0, 0, 1}}};
    if (a < 1.0f) attributes.SetColorMatrix(&matrix);
    const Gdiplus::RectF dest(
        static_cast<Gdiplus::REAL>(rect.x), static_cast<Gdiplus::REAL>(rect.y),
        static_cast<Gdiplus::REAL>(rect.w), static_cast<Gdiplus::REAL>(rect.h));
    // The whole picture is stretched onto dest.
    mGraphics->DrawImage(
        picture.bitmap.get(), dest, 0.0f, 0.0f, static_cast<Gdiplus::REAL>(picture.image.width),
        static_cast<Gdiplus::REAL>(picture.image.height), Gdiplus::UnitPixel, &attributes);
  }

  void Text(Point anchor, std::string_view text, double size, HAlign h, VAlign v,
            const Color& color) override {
    TextLayout layout;
    // Nothing is drawn when there is no font or surface, the text is empty, or the size is
    // invalid.
    if (!Layout(anchor, text, size, h, v, layout)) return;
    Gdiplus::Font font(mFamily.get(), layout.emSize, Gdiplus::FontStyleRegular, Gdiplus::UnitWorld);
    Gdiplus::SolidBrush brush(ToGdiplus(color));
    mGraphics->DrawString(layout.text.c_str(), static_cast<INT>(layout.text.size()), &font,
                          layout.origin, mFormat.get(), &brush);
  }

  Rect TextBounds(Point anchor, std::string_view text, double size, HAlign h, VAlign v) override {
    TextLayout layout;
    // An empty Rect also comes back when the outlines have no area, as for text of spaces only.
    if (!Layout(anchor, text, size, h, v, layout)) return {};
    // The outlines' box, widened to the advance that drawing lays the glyphs out on (GDI+ may
    // place glyphs at whole-pixel advances, a little apart from the outlines' own).
    Gdiplus::GraphicsPath path;
    path.AddString(layout.text.c_str(), static_cast<INT>(layout.text.size()), mFamily.get(),
                   Gdiplus::FontStyleRegular, layout.emSize, layout.origin, mFormat.get());
    Gdiplus::RectF box;
    if (path.GetBounds(&box) != Gdiplus::Ok || !(box.Width > 0.0f) || !(box.Height > 0.0f)) {
      return {};
    }
    const double x0 = std::min<double>(box.X, layout.origin.X);
    // Widening takes the larger right edge: outlines ending at 48.6 with origin 10 and advance 40
    // give a right edge of 50.
    const double x1 = std::max<double>(box.X + box.Width, layout.origin.X + layout.advance);
    return Rect{x0, box.Y, x1 - x0, box.Height};
  }

 private:
  struct TextLayout {
    std::wstring text;
    Gdiplus::REAL emSize = 0.0f;
    double advance = 0.0;    // the width drawing lays the text out on
    Gdiplus::PointF origin;  // top left of the line box: the baseline lies one ascent below
  };

  // Finds the line box's origin for the anchor.
  bool Layout(Point anchor, std::string_view text, double size, HAlign h, VAlign v,
              TextLayout& out) {
    // Sizes above 1e6 are refused along with non-finite and non-positive ones.
    if (mGraphics == nullptr || mFamily == nullptr || !Finite(anchor) || !std::isfinite(size) ||
        size <= 0.0 || size > 1e6) {
      return false;
    }
    out.text = Widen(text);
    if (out.text.empty() || out.text.size() > INT_MAX) return false;
    // Sizes run from descender to ascender; GDI+'s from em to em.
    const double em = size / (mAscent + mDescent);
    out.emSize = static_cast<Gdiplus::REAL>(em);
    const double ascent = mAscent * em;
    const double descent = mDescent * em;
    Gdiplus::Font font(mFamily.get(), out.emSize, Gdiplus::FontStyleRegular, Gdiplus::UnitWorld);
    Gdiplus::RectF box;
    // If measuring fails, advance stays 0 and centred text starts at anchor.x.
    if (mGraphics->MeasureString(out.text.c_str(), static_cast<INT>(out.text.size()), &font,
                                 Gdiplus::PointF(0.0f, 0.0f), mFormat.get(), &box) == Gdiplus::Ok) {
      out.advance = box.Width;
    }
    double baseline = anchor.y;
    // kMiddle puts the midpoint between descender and ascender on anchor.y: with the numbers above
    // the baseline lies 6.36 below it. kBottom puts the descender line on anchor.y.
    switch (v) {
      case VAlign::kMiddle:
        baseline = anchor.y + (ascent - descent) * 0.5;
        break;
      case VAlign::kBaseline:
        break;
      case VAlign::kBottom:
        baseline = anchor.y - descent;
        break;
    }
    // Only kCentre shifts the text; any other horizontal alignment starts it at anchor.x.
    const double x = h == HAlign::kCentre ? anchor.x - out.advance * 0.5 : anchor.x;
    out.origin = Gdiplus::PointF(static_cast<Gdiplus::REAL>(x),
                                 static_cast<Gdiplus::REAL>(baseline - ascent));
    return true;
  }

  bool Fail() {
    Release();
    return false;
  }

  // Graphics goes before the bitmap, and the bitmap before the pixels it draws into.
  void Release() {
    mGraphics.reset();
    mBitmap.reset();
    mPixels = {};
    mWidth = 0;
    mHeight = 0;
  }

  // Whether this canvas holds a share of GDI+ and must release it.
  bool mStarted = false;
  std::vector<uint8_t> mPixels;
  std::unique_ptr<Gdiplus::Bitmap> mBitmap;
  std::unique_ptr<Gdiplus::Graphics> mGraphics;
  int mWidth = 0;
  int mHeight = 0;
  std::unique_ptr<Gdiplus::FontFamily> mFamily;
  std::unique_ptr<Gdiplus::StringFormat> mFormat;
  double mAscent = 0.0;  // per unit of em, both positive
  double mDescent = 0.0;
  std::vector<Picture> mPictures;
  // Point buffer reused by FillPath.
  std::vector<Gdiplus::PointF> mScratch;
};

}  // namespace

// The canvas is returned even when GDI+ failed to start; Resize to a positive size then returns
// false.
std::unique_ptr<Canvas> CreateGdiplusCanvas() {
  return std::make_unique<GdiplusCanvas>();
}

}  // namespace pulsetide::draw
