// The Direct2D back end of the canvas: a software render target over a WIC bitmap (no graphics
// device needed), text through DirectWrite, the logo decoded with WIC. After each region the
// painted pixels are copied out of the bitmap into the canvas's own image.

#include <d2d1.h>
#include <dwrite.h>
#include <wincodec.h>
#include <windows.h>
#include <wrl/client.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "Canvas.h"
#include "WinImage.h"

namespace pulsetide::draw {
namespace {

using Microsoft::WRL::ComPtr;

// Each channel is clamped to 0..1 and a NaN or infinite channel becomes 0: r = 1.4 gives 1, a =
// NaN gives 0, fully transparent.
D2D1_COLOR_F ToD2D(const Color& c) {
  const auto channel = [](double v) {
    return static_cast<FLOAT>(std::clamp(std::isfinite(v) ? v : 0.0, 0.0, 1.0));
  };
  return D2D1_COLOR_F{channel(c.r), channel(c.g), channel(c.b), channel(c.a)};
}

// Narrows to the float coordinates Direct2D takes.
D2D1_POINT_2F ToD2D(Point p) {
  return D2D1_POINT_2F{static_cast<FLOAT>(p.x), static_cast<FLOAT>(p.y)};
}

bool Finite(Point p) {
  return std::isfinite(p.x) && std::isfinite(p.y);
}
bool Finite(const Rect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.w) && std::isfinite(r.h);
}

// A decoded picture and its bitmap on the current render target (made again with the target).
struct Picture {
  // The decoded pixels stay in memory so the bitmap can be made again after the render target is
  // replaced.
  DecodedImage image;
  // Null until FillImage first draws the picture on the current target; MakeTarget and Release
  // reset it.
  ComPtr<ID2D1Bitmap> bitmap;
};

// Draws into a WIC bitmap through a software render target, while mPixels holds a packed copy,
// rows of width * 4 bytes, that the canvas exposes as its image. BeginRegion opens BeginDraw and
// EndRegion closes it and copies the region from the bitmap into mPixels; drawing calls do nothing
// unless mDrawing is set between the two.
class Direct2DCanvas final : public Canvas {
 public:
  // Usable() tells whether every factory exists and a render target can be made.
  Direct2DCanvas() {
    // Without COM no factory is made and mUsable stays false.
    if (!mCom.Usable()) return;
    D2D1_FACTORY_OPTIONS options{};
    // The factories are made in order and the first failure skips the rest.
    if (FAILED(D2D1CreateFactory(D2D1_FACTORY_TYPE_SINGLE_THREADED, __uuidof(ID2D1Factory),
                                 &options, reinterpret_cast<void**>(mFactory.GetAddressOf()))) ||
        FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IWICImagingFactory,
                                reinterpret_cast<void**>(mWic.GetAddressOf()))) ||
        FAILED(DWriteCreateFactory(DWRITE_FACTORY_TYPE_SHARED, __uuidof(IDWriteFactory),
                                   reinterpret_cast<IUnknown**>(mWrite.GetAddressOf())))) {
      // Resetting the Direct2D factory makes Resize fail and LoadPng return -1, whichever
      // factories did get made.
      mFactory.Reset();
      return;
    }
    // Some systems cannot make the target at all (Wine without a display): find out now.
    mUsable = Resize(1, 1);
    // The trial image is dropped again, so the canvas starts with no image, as Resize with a side
    // of 0 would leave it.
    Release();
  }

  ~Direct2DCanvas() override {
    // Every COM object goes before COM itself (mCom, the first member, ends last).
    Release();
    mPictures.clear();
    mFormats.clear();
    mWrite.Reset();
    mWic.Reset();
    mFactory.Reset();
  }

  Direct2DCanvas(const Direct2DCanvas&) = delete;
  Direct2DCanvas& operator=(const Direct2DCanvas&) = delete;

  bool Usable() const { return mUsable; }

  bool Resize(int width, int height) override {
    Release();
    if (width <= 0 || height <= 0) return true;
    if (mFactory == nullptr) return false;
    // The exposed copy has packed rows: no padding beyond width * 4 bytes.
    const size_t stride = static_cast<size_t>(width) * 4;
    try {
      // Zero-filled; a failed allocation returns false instead of throwing through the interface.
      // 4096 by 4096 needs 64 MiB.
      mPixels.assign(stride * static_cast<size_t>(height), 0);
    } catch (const std::bad_alloc&) {
      mPixels = {};
      return false;
    }
    // PBGRA matches the render target's premultiplied B8G8R8A8 format set in MakeTarget.
    if (FAILED(mWic->CreateBitmap(static_cast<UINT>(width), static_cast<UINT>(height),
                                  GUID_WICPixelFormat32bppPBGRA, WICBitmapCacheOnLoad,
                                  mBitmap.GetAddressOf()))) {
      return Fail();
    }
    mWidth = width;
    mHeight = height;
    if (!MakeTarget()) return Fail();
    return true;
  }

  int Width() const override { return mWidth; }
  int Height() const override { return mHeight; }
  // The stride of the packed copy, not of the WIC bitmap.
  int Stride() const override { return mTarget != nullptr ? mWidth * 4 : 0; }
  // Null while there is no target, including after a Resize that failed.
  const uint8_t* Pixels() const override { return mTarget != nullptr ? mPixels.data() : nullptr; }

  bool LoadFont(const std::string& font) override {
    // Cleared first, so a failed load leaves no font, and formats made for the old family are
    // never reused.
    mFamily.clear();
    mFormats.clear();
    if (mWrite == nullptr) return false;
    const std::wstring name = Widen(font);
    if (name.empty()) return false;
    ComPtr<IDWriteFontCollection> fonts;
    UINT32 index = 0;
    BOOL exists = FALSE;
    ComPtr<IDWriteFontFamily> family;
    ComPtr<IDWriteFont> face;
    // System collection, then the family by name, then its regular face; any failure or an absent
    // family gives false with no font.
    if (FAILED(mWrite->GetSystemFontCollection(fonts.GetAddressOf(), FALSE)) ||
        FAILED(fonts->FindFamilyName(name.c_str(), &index, &exists)) || !exists ||
        FAILED(fonts->GetFontFamily(index, family.GetAddressOf())) ||
        FAILED(family->GetFirstMatchingFont(DWRITE_FONT_WEIGHT_NORMAL, DWRITE_FONT_STRETCH_NORMAL,
                                            DWRITE_FONT_STYLE_NORMAL, face.GetAddressOf()))) {
      return false;
    }
    DWRITE_FONT_METRICS metrics{};
    face->GetMetrics(&metrics);
    // The zero checks guard the divisions here and in Layout. With 2048 design units per em,
    // ascent 1900 and descent 500 give about 0.928 and 0.244 per em.
    if (metrics.designUnitsPerEm == 0 || metrics.ascent + metrics.descent == 0) return false;
    mAscent = static_cast<double>(metrics.ascent) / metrics.designUnitsPerEm;
    mDescent = static_cast<double>(metrics.descent) / metrics.designUnitsPerEm;
    mFamily = name;
    return true;
  }

  bool HasFont() const override { return !mFamily.empty(); }

  int LoadPng(const uint8_t* data, size_t size) override {
    if (mFactory == nullptr) return -1;
    Picture picture;
    // A picture that cannot be decoded gets no id.
    if (!DecodePng(data, size, picture.image)) return -1;
    // Ids are indices in load order; pictures are never removed, so an id stays valid.
    mPictures.push_back(std::move(picture));
    return static_cast<int>(mPictures.size()) - 1;
  }

  void BeginRegion(const PixelBox& box, const Color& background) override {
    // While a region is open a second BeginRegion is ignored, so BeginDraw is never nested.
    if (mTarget == nullptr || mDrawing) return;
    const int x0 = std::clamp(box.x, 0, mWidth);
    const int y0 = std::clamp(box.y, 0, mHeight);
    const int x1 = std::clamp(box.x + std::max(box.w, 0), 0, mWidth);
    const int y1 = std::clamp(box.y + std::max(box.h, 0), 0, mHeight);
    // Kept for EndRegion, which copies exactly this clamped box out of the bitmap.
    mRegion = PixelBox{x0, y0, x1 - x0, y1 - y0};
    mTarget->BeginDraw();
    mDrawing = true;
    // The identity transform puts the clip and the clear in whole pixels.
    mTarget->SetTransform(D2D1::Matrix3x2F::Identity());
    // An aliased clip has edges on whole pixels, so each pixel is either in the region or left
    // untouched.
    mTarget->PushAxisAlignedClip(D2D1::RectF(static_cast<FLOAT>(x0), static_cast<FLOAT>(y0),
                                             static_cast<FLOAT>(x1), static_cast<FLOAT>(y1)),
                                 D2D1_ANTIALIAS_MODE_ALIASED);
    mTarget->Clear(ToD2D(background));  // within the clip only
  }

  void EndRegion() override {
    if (mTarget == nullptr || !mDrawing) return;
    // The clip pushed in BeginRegion must be popped before EndDraw.
    mTarget->PopAxisAlignedClip();
    const HRESULT hr = mTarget->EndDraw();
    mDrawing = false;
    if (hr == static_cast<HRESULT>(D2DERR_RECREATE_TARGET)) {
      // The target's resources are lost: make them again; the next frame paints the region anew.
      MakeTarget();
      return;
    }
    // Reached for any other result of EndDraw, so the region is copied out whatever else EndDraw
    // reported.
    CopyOut(mRegion);
  }

  void SetTransform(double scale, double offsetX, double offsetY) override {
    if (mTarget == nullptr || !std::isfinite(scale) || !(scale > 0.0) || !std::isfinite(offsetX) ||
        !std::isfinite(offsetY)) {
      return;
    }
    const auto s = static_cast<FLOAT>(scale);
    // Direct2D computes x * s + dx, so dx = offsetX * scale gives (x + offsetX) * scale: scale 2,
    // offsetX 5 sends x = 10 to 30.
    mTarget->SetTransform(D2D1::Matrix3x2F(s, 0, 0, s, static_cast<FLOAT>(offsetX * scale),
                                           static_cast<FLOAT>(offsetY * scale)));
  }

  void FillRoundedRect(const Rect& rect, double radius, const Color& color) override {
    // mDrawing is set only with a target, and MakeTarget makes the target and the brush together,
    // so both exist here.
    if (!mDrawing || rect.Empty() || !Finite(rect)) return;
    // The one brush is recoloured for each call.
    mBrush->SetColor(ToD2D(color));
    const D2D1_RECT_F r =
        D2D1::RectF(static_cast<FLOAT>(rect.x), static_cast<FLOAT>(rect.y),
                    static_cast<FLOAT>(rect.x + rect.w), static_cast<FLOAT>(rect.y + rect.h));
    // A negative radius counts as 0 and the cap is half the shorter side: w 40, h 10, radius 8
    // gives 5.
    const double radiusLimited = std::min({std::max(radius, 0.0), rect.w * 0.5, rect.h * 0.5});
    if (radiusLimited < 0.1) {
      mTarget->FillRectangle(r, mBrush.Get());
      return;
    }
    const auto rr = static_cast<FLOAT>(radiusLimited);
    mTarget->FillRoundedRectangle(D2D1::RoundedRect(r, rr, rr), mBrush.Get());
  }

  void StrokeLine(Point from, Point to, double width, const Color& color) override {
    if (!mDrawing || !Finite(from) || !Finite(to) || !std::isfinite(width) || width <= 0.0) {
      return;
    }
    mBrush->SetColor(ToD2D(color));
    // The default stroke style has flat (butt) caps.
    mTarget->DrawLine(ToD2D(from), ToD2D(to), mBrush.Get(), static_cast<FLOAT>(width));
  }

  void FillPath(const Point* points, size_t count, const Color& color) override {
    // The cap on count keeps the AddLines count within UINT32.
    if (!mDrawing || points == nullptr || count < 3 || count > UINT32_MAX) return;
    // The buffer is reused from call to call; clear keeps its capacity.
    mScratch.clear();
    for (size_t i = 0; i < count; ++i) {
      // One non-finite point anywhere stops the call before anything is drawn.
      if (!Finite(points[i])) return;
      mScratch.push_back(ToD2D(points[i]));
    }
    ComPtr<ID2D1PathGeometry> path;
    ComPtr<ID2D1GeometrySink> sink;
    if (FAILED(mFactory->CreatePathGeometry(path.GetAddressOf())) ||
        FAILED(path->Open(sink.GetAddressOf()))) {
      return;
    }
    sink->SetFillMode(D2D1_FILL_MODE_WINDING);
    sink->BeginFigure(mScratch[0], D2D1_FIGURE_BEGIN_FILLED);
    // The remaining count - 1 points follow the first; the closed figure ends back at the first
    // point.
    sink->AddLines(mScratch.data() + 1, static_cast<UINT32>(count - 1));
    sink->EndFigure(D2D1_FIGURE_END_CLOSED);
    // If the sink cannot close, the geometry is not filled.
    if (FAILED(sink->Close())) return;
    mBrush->SetColor(ToD2D(color));
    mTarget->FillGeometry(path.Get(), mBrush.Get());
  }

  void FillImage(const Rect& rect, int image, double alpha) override {
    if (!mDrawing || rect.Empty() || !Finite(rect) || image < 0 ||
        image >= static_cast<int>(mPictures.size()) || !std::isfinite(alpha)) {
      return;
    }
    Picture& picture = mPictures[static_cast<size_t>(image)];
    // The bitmap is made on the current target the first time it is needed and kept until
    // MakeTarget or Release resets it.
    if (picture.bitmap == nullptr) {
      const D2D1_BITMAP_PROPERTIES properties = D2D1::BitmapProperties(
          D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED));
      // Decoded rows of width * 4 bytes are handed to Direct2D as premultiplied B8G8R8A8.
      if (FAILED(mTarget->CreateBitmap(D2D1::SizeU(static_cast<UINT32>(picture.image.width),
                                                   static_cast<UINT32>(picture.image.height)),
                                       picture.image.pixels.data(),
                                       static_cast<UINT32>(picture.image.width) * 4, properties,
                                       picture.bitmap.GetAddressOf()))) {
        return;
      }
    }
    // The bitmap is stretched over rect with linear interpolation at the clamped opacity.
    mTarget->DrawBitmap(
        picture.bitmap.Get(),
        D2D1::RectF(static_cast<FLOAT>(rect.x), static_cast<FLOAT>(rect.y),
                    static_cast<FLOAT>(rect.x + rect.w), static_cast<FLOAT>(rect.y + rect.h)),
        static_cast<FLOAT>(std::clamp(alpha, 0.0, 1.0)), D2D1_BITMAP_INTERPOLATION_MODE_LINEAR,
        nullptr);
  }

  void Text(Point anchor, std::string_view text, double size, HAlign h, VAlign v,
            const Color& color) override {
    if (!mDrawing) return;
    TextLayout layout;
    if (!Layout(anchor, text, size, h, v, layout)) return;
    mBrush->SetColor(ToD2D(color));
    // The layout is drawn from its line box's top left, which Layout set to put the baseline where
    // asked.
    mTarget->DrawTextLayout(layout.origin, layout.layout.Get(), mBrush.Get(),
                            D2D1_DRAW_TEXT_OPTIONS_NONE);
  }

  Rect TextBounds(Point anchor, std::string_view text, double size, HAlign h, VAlign v) override {
    TextLayout layout;
    if (!Layout(anchor, text, size, h, v, layout)) return {};
    // The layout box is 0 by 0 at the origin: the overhangs are the ink's own edges.
    DWRITE_OVERHANG_METRICS ink{};
    // Negated tests count NaN widths as blank too.
    if (FAILED(layout.layout->GetOverhangMetrics(&ink)) || !(ink.left + ink.right > 0.0f) ||
        !(ink.top + ink.bottom > 0.0f)) {
      return {};  // a blank text inks nothing
    }
    const double ox = layout.origin.x;
    const double oy = layout.origin.y;
    // The box is widened to the advance, as the interface allows: origin 10, advance 40, ink.left
    // -1, ink.right 43 gives x0 = min(11, 10) = 10 and x1 = max(53, 50) = 53.
    const double x0 = std::min(ox - ink.left, ox);
    const double x1 = std::max(ox + ink.right, ox + layout.advance);
    // The top overhang is measured up from the box's top edge, which is the origin.
    const double y0 = oy - ink.top;
    const double y1 = oy + ink.bottom;
    if (!(x1 > x0) || !(y1 > y0)) return {};
    return Rect{x0, y0, x1 - x0, y1 - y0};
  }

 private:
  struct TextLayout {
    ComPtr<IDWriteTextLayout> layout;
    // The width including trailing whitespace, used to centre the text.
    double advance = 0.0;
    D2D1_POINT_2F origin{};  // top left of the line box
  };

  // The text format of the face at emSize, made once per size.
  IDWriteTextFormat* Format(FLOAT emSize) {
    // Linear search on the exact float em size; each new size adds an entry until LoadFont clears
    // the list.
    for (const auto& [size, format] : mFormats) {
      if (size == emSize) return format.Get();
    }
    ComPtr<IDWriteTextFormat> format;
    if (FAILED(mWrite->CreateTextFormat(mFamily.c_str(), nullptr, DWRITE_FONT_WEIGHT_NORMAL,
                                        DWRITE_FONT_STYLE_NORMAL, DWRITE_FONT_STRETCH_NORMAL,
                                        emSize, L"", format.GetAddressOf()))) {
      return nullptr;
    }
    // The layout box has width 0, so without this every word would wrap onto its own line.
    format->SetWordWrapping(DWRITE_WORD_WRAPPING_NO_WRAP);
    mFormats.emplace_back(emSize, format);
    return format.Get();
  }

  bool Layout(Point anchor, std::string_view text, double size, HAlign h, VAlign v,
              TextLayout& out) {
    if (mTarget == nullptr || mFamily.empty() || !Finite(anchor) || !std::isfinite(size) ||
        size <= 0.0 || size > 1e6) {
      return false;
    }
    const std::wstring wide = Widen(text);
    if (wide.empty() || wide.size() > UINT32_MAX) return false;
    // Sizes run from descender to ascender; DirectWrite's from em to em.
    const double em = size / (mAscent + mDescent);
    IDWriteTextFormat* format = Format(static_cast<FLOAT>(em));
    if (format == nullptr ||
        FAILED(mWrite->CreateTextLayout(wide.c_str(), static_cast<UINT32>(wide.size()), format,
                                        0.0f, 0.0f, out.layout.GetAddressOf()))) {
      return false;
    }
    DWRITE_TEXT_METRICS metrics{};
    DWRITE_LINE_METRICS line{};
    UINT32 lines = 0;
    if (FAILED(out.layout->GetMetrics(&metrics)) ||
        FAILED(out.layout->GetLineMetrics(&line, 1, &lines)) || lines < 1) {
      return false;
    }
    // The advance includes trailing spaces, so centring counts them.
    out.advance = metrics.widthIncludingTrailingWhitespace;
    const double ascent = mAscent * em;
    const double descent = mDescent * em;
    double baseline = anchor.y;
    switch (v) {
      case VAlign::kMiddle:
        // The baseline sits (ascent - descent) / 2 below the anchor: 3 units in the example.
        baseline = anchor.y + (ascent - descent) * 0.5;
        break;
      case VAlign::kBaseline:
        break;
      case VAlign::kBottom:
        baseline = anchor.y - descent;
        break;
    }
    // kCentre centres on the advance, not on the ink.
    const double x = h == HAlign::kCentre ? anchor.x - out.advance * 0.5 : anchor.x;
    // Subtracting line.baseline moves the top of the line box up so the baseline lands where
    // computed: baseline 103 and line.baseline 9.5 give origin.y 93.5.
    out.origin = D2D1_POINT_2F{static_cast<FLOAT>(x), static_cast<FLOAT>(baseline - line.baseline)};
    return true;
  }

  bool MakeTarget() {
    // Reset first, so a failure leaves no target; picture bitmaps belong to the old target and are
    // dropped with it.
    mTarget.Reset();
    mBrush.Reset();
    for (Picture& p : mPictures) p.bitmap.Reset();
    if (mBitmap == nullptr) return false;
    // A software target renders on the CPU; 96 dpi makes one device-independent unit one pixel, so
    // only SetTransform scales user units.
    D2D1_RENDER_TARGET_PROPERTIES properties = D2D1::RenderTargetProperties(
        D2D1_RENDER_TARGET_TYPE_SOFTWARE,
        D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED), 96.0f, 96.0f);
    ComPtr<ID2D1RenderTarget> target;
    ComPtr<ID2D1SolidColorBrush> brush;
    if (FAILED(mFactory->CreateWicBitmapRenderTarget(mBitmap.Get(), properties,
                                                     target.GetAddressOf())) ||
        FAILED(target->CreateSolidColorBrush(D2D1::ColorF(0.0f, 0.0f, 0.0f, 1.0f),
                                             brush.GetAddressOf()))) {
      return false;
    }
    target->SetAntialiasMode(D2D1_ANTIALIAS_MODE_PER_PRIMITIVE);
    // Greyscale antialiased text: the picture is the same on every screen.
    target->SetTextAntialiasMode(D2D1_TEXT_ANTIALIAS_MODE_GRAYSCALE);
    ComPtr<IDWriteRenderingParams> params;
    // Gamma 1.8, no extra contrast, ClearType level 0 and flat pixel geometry; if this fails the
    // target keeps its default parameters.
    if (SUCCEEDED(mWrite->CreateCustomRenderingParams(1.8f, 0.0f, 0.0f, DWRITE_PIXEL_GEOMETRY_FLAT,
                                                      DWRITE_RENDERING_MODE_NATURAL_SYMMETRIC,
                                                      params.GetAddressOf()))) {
      target->SetTextRenderingParams(params.Get());
    }
    // Target and brush are stored only when both were made.
    mTarget = std::move(target);
    mBrush = std::move(brush);
    return true;
  }

  // Copies the pixels of box from the bitmap into the canvas's image.
  void CopyOut(const PixelBox& box) {
    if (box.Empty()) return;
    const WICRect rect{box.x, box.y, box.w, box.h};
    ComPtr<IWICBitmapLock> lock;
    UINT stride = 0;
    UINT size = 0;
    BYTE* data = nullptr;
    // Only the box is locked; data points to its first pixel and its rows lie stride bytes apart.
    if (FAILED(mBitmap->Lock(&rect, WICBitmapLockRead, lock.GetAddressOf())) ||
        FAILED(lock->GetStride(&stride)) || FAILED(lock->GetDataPointer(&size, &data)) ||
        data == nullptr) {
      return;
    }
    // With box x = 10, w = 20 on a 100-pixel-wide image, each row copies 80 bytes to offset
    // ((box.y + y) * 100 + 10) * 4.
    const size_t rowBytes = static_cast<size_t>(box.w) * 4;
    for (int y = 0; y < box.h; ++y) {
      // Stops when a row would run past the locked buffer's size.
      if (static_cast<size_t>(y) * stride + rowBytes > size) break;
      std::memcpy(mPixels.data() + (static_cast<size_t>(box.y + y) * mWidth + box.x) * 4,
                  data + static_cast<size_t>(y) * stride, rowBytes);
    }
  }

  // Drops everything Resize made so far, so the canvas has no image.
  bool Fail() {
    Release();
    return false;
  }

  void Release() {
    // A draw in progress is ended before its target is released.
    if (mDrawing && mTarget != nullptr) mTarget->EndDraw();
    mDrawing = false;
    // Picture bitmaps and the brush go before the target they were made on; decoded images and the
    // font stay.
    for (Picture& p : mPictures) p.bitmap.Reset();
    mBrush.Reset();
    mTarget.Reset();
    mBitmap.Reset();
    mPixels = {};
    mWidth = 0;
    mHeight = 0;
  }

  ComScope mCom;  // first: COM outlives every object below
  // Set once, by the constructor's trial resize.
  bool mUsable = false;
  ComPtr<ID2D1Factory> mFactory;
  ComPtr<IWICImagingFactory> mWic;
  ComPtr<IDWriteFactory> mWrite;
  ComPtr<IWICBitmap> mBitmap;
  ComPtr<ID2D1RenderTarget> mTarget;
  ComPtr<ID2D1SolidColorBrush> mBrush;
  bool mDrawing = false;
  // The clamped pixel box of the open region.
  PixelBox mRegion;
  // The packed copy exposed through Pixels(), filled by CopyOut.
  std::vector<uint8_t> mPixels;
  int mWidth = 0;
  int mHeight = 0;
  std::wstring mFamily;
  double mAscent = 0.0;  // per unit of em, both positive
  double mDescent = 0.0;
  // Text formats of the current family, one for each em size used.
  std::vector<std::pair<FLOAT, ComPtr<IDWriteTextFormat>>> mFormats;
  std::vector<Picture> mPictures;
  // Reused by FillPath to convert points without allocating each call.
  std::vector<D2D1_POINT_2F> mScratch;
};

}  // namespace

std::unique_ptr<Canvas> CreateDirect2DCanvas() {
  auto canvas = std::make_unique<Direct2DCanvas>();
  // An unusable canvas is discarded, so callers get null instead of a canvas that cannot draw.
  if (!canvas->Usable()) return nullptr;
  return canvas;
}

}  // namespace pulsetide::draw
