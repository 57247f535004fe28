// The Cairo back end of the canvas: an image surface, FreeType faces through cairo-ft, PNG
// decoding from memory.

#include <cairo-ft.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "Canvas.h"
#include "Utf8.h"

namespace pulsetide::draw {
namespace {

// One loaded face, shared by every canvas of the process for its whole life.
struct SharedFace {
  // The path the entry was loaded for; Get compares it as an exact string, so two different
  // spellings of one file make two entries.
  std::string path;
  cairo_font_face_t* face = nullptr;  // null when the file gave no usable face
  double ascent = 0.0;                // per unit of em, both positive
  double descent = 0.0;
};

// Loads each font path once and keeps the result, success or failure, for the rest of the process;
// canvases keep raw pointers to its entries, which stay put because entries are only appended.
class FaceCache {
 public:
  // Releases the one reference Load keeps for each usable face; entries whose load failed hold
  // null and are skipped.
  ~FaceCache() {
    for (SharedFace& f : mFaces) {
      if (f.face != nullptr) cairo_font_face_destroy(f.face);
    }
  }

  // The face of path, loaded on first use; failures are remembered too.
  const SharedFace& Get(const std::string& path) {
    // The lock covers both the search and the append, so two canvases asking for the same new path
    // from different threads still load it only once.
    std::lock_guard<std::mutex> lock(mMutex);
    for (const SharedFace& f : mFaces) {
      if (f.path == path) return f;
    }
    // A failed load is stored too, with a null face, so a bad path is not tried again on each
    // LoadFont.
    mFaces.push_back(Load(path));
    // A reference into the deque; later appends do not move existing entries, so it stays valid
    // while the cache lives.
    return mFaces.back();
  }

 private:
  static SharedFace Load(const std::string& path) {
    SharedFace out;
    out.path = path;
    // An empty path gives an entry with a null face without asking fontconfig at all.
    if (path.empty()) return out;
    FcPattern* pattern = FcPatternCreate();
    if (pattern == nullptr) return out;
    // The pattern names the file directly with face index 0, so a collection file yields its first
    // face.
    FcPatternAddString(pattern, FC_FILE, reinterpret_cast<const FcChar8*>(path.c_str()));
    FcPatternAddInteger(pattern, FC_INDEX, 0);
    cairo_font_face_t* face = cairo_ft_font_face_create_for_pattern(pattern);
    FcPatternDestroy(pattern);
    if (face == nullptr) return out;
    if (cairo_font_face_status(face) != CAIRO_STATUS_SUCCESS) {
      cairo_font_face_destroy(face);
      return out;
    }
    // Scaling a face opens its file: a missing or broken file shows here.
    cairo_matrix_t unit;
    // The identity as both font matrix and device matrix makes a scaled font of size 1, so the
    // extents read below are per em.
    cairo_matrix_init_identity(&unit);
    cairo_font_options_t* options = cairo_font_options_create();
    // Hinting is off here as in the canvas's own font options, so the metrics are not snapped to
    // the grid of a size-1 font.
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_scaled_font_t* scaled = cairo_scaled_font_create(face, &unit, &unit, options);
    cairo_font_options_destroy(options);
    cairo_font_extents_t extents{};
    bool usable = false;
    // Extents are read only from a scaled font without error; otherwise usable stays false and the
    // face is dropped.
    if (cairo_scaled_font_status(scaled) == CAIRO_STATUS_SUCCESS) {
      cairo_scaled_font_extents(scaled, &extents);
      // Layout divides text sizes by ascent plus descent, so that span must be finite and clearly
      // above zero; 0.1 em is the floor.
      usable = std::isfinite(extents.ascent) && std::isfinite(extents.descent) &&
               extents.ascent + extents.descent > 0.1;
    }
    cairo_scaled_font_destroy(scaled);
    if (!usable) {
      cairo_font_face_destroy(face);
      return out;
    }
    // The reference from creating the face moves into the entry; the destructor releases it.
    out.face = face;
    out.ascent = extents.ascent;
    out.descent = extents.descent;
    return out;
  }

  std::mutex mMutex;
  std::deque<SharedFace> mFaces;  // only grows at the back: references to its elements stay valid
};

// A function-local static: built on first call, with thread-safe initialisation by the language
// rules, and shared by every canvas.
FaceCache& Faces() {
  static FaceCache sFaces;
  return sFaces;
}

// A read position over a PNG in memory; pos never passes size because ReadPng advances it only
// after its bounds check.
struct PngReader {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

cairo_status_t ReadPng(void* closure, unsigned char* out, unsigned int length) {
  auto* reader = static_cast<PngReader*>(closure);
  // size - pos cannot wrap because pos <= size. With size 100, pos 90 and a request of 16, 16 > 10
  // fails the decode instead of reading past the buffer.
  if (length > reader->size - reader->pos) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, reader->data + reader->pos, length);
  reader->pos += length;
  return CAIRO_STATUS_SUCCESS;
}

// One image surface mSurface with one context mCr drawing into it, both replaced by Resize; the
// face comes from the shared cache and decoded PNGs sit in mImages under the ids LoadPng returns.
// Every drawing call returns early while mCr is null.
class CairoCanvas final : public Canvas {
 public:
  CairoCanvas() {
    mFontOptions = cairo_font_options_create();
    // Unhinted outlines and metrics: text scales with the canvas and lays out alike at every size.
    cairo_font_options_set_antialias(mFontOptions, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(mFontOptions, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(mFontOptions, CAIRO_HINT_METRICS_OFF);
  }

  // The PNG surfaces and the font options belong to this canvas alone; the face belongs to the
  // cache and is left alone.
  ~CairoCanvas() override {
    Release();
    for (cairo_surface_t* image : mImages) cairo_surface_destroy(image);
    cairo_font_options_destroy(mFontOptions);
  }

  CairoCanvas(const CairoCanvas&) = delete;
  CairoCanvas& operator=(const CairoCanvas&) = delete;

  bool Resize(int width, int height) override {
    // The old image goes first, so an empty or failing resize leaves no image rather than the
    // previous one.
    Release();
    if (width <= 0 || height <= 0) return true;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(surface);
      return false;
    }
    mSurface = surface;
    mWidth = width;
    mHeight = height;
    // Resize reports success only when a context could also be made on the new surface.
    return MakeContext();
  }

  int Width() const override { return mWidth; }
  int Height() const override { return mHeight; }
  // Cairo's stride, which may exceed width * 4 for row alignment.
  int Stride() const override {
    return mSurface != nullptr ? cairo_image_surface_get_stride(mSurface) : 0;
  }
  const uint8_t* Pixels() const override {
    return mSurface != nullptr ? cairo_image_surface_get_data(mSurface) : nullptr;
  }

  bool LoadFont(const std::string& path) override {
    // Faces are loaded once per process and shared by every canvas.
    mFace = &Faces().Get(path);
    // A remembered failure clears mFace, so a failing call also drops a face loaded earlier and
    // the canvas draws no text.
    if (mFace->face == nullptr) mFace = nullptr;
    return mFace != nullptr;
  }

  bool HasFont() const override { return mFace != nullptr; }

  // Ids are indices into mImages: 0, 1, 2 in load order. Images are never removed, so an id stays
  // valid for the canvas's life.
  int LoadPng(const uint8_t* data, size_t size) override {
    if (data == nullptr || size == 0) return -1;
    PngReader reader{data, size, 0};
    cairo_surface_t* image = cairo_image_surface_create_from_png_stream(ReadPng, &reader);
    // Cairo reports a failed decode as a surface in an error state, which is destroyed like any
    // other.
    if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS ||
        cairo_image_surface_get_width(image) <= 0 || cairo_image_surface_get_height(image) <= 0) {
      cairo_surface_destroy(image);
      return -1;
    }
    mImages.push_back(image);
    return static_cast<int>(mImages.size()) - 1;
  }

  void BeginRegion(const PixelBox& box, const Color& background) override {
    if (mCr == nullptr) return;
    // The saved state lets EndRegion's restore undo the clip, the identity transform and any
    // source or transform set while drawing.
    cairo_save(mCr);
    cairo_identity_matrix(mCr);
    // With box x = -10, w = 30 on a 100-pixel-wide image: x0 = 0, x1 = 20, so the part off the
    // image is dropped; a negative w or h counts as 0.
    const int x0 = std::clamp(box.x, 0, mWidth);
    const int y0 = std::clamp(box.y, 0, mHeight);
    const int x1 = std::clamp(box.x + std::max(box.w, 0), 0, mWidth);
    const int y1 = std::clamp(box.y + std::max(box.h, 0), 0, mHeight);
    cairo_rectangle(mCr, x0, y0, x1 - x0, y1 - y0);
    cairo_clip(mCr);
    // SOURCE replaces the pixels, alpha included, with the background instead of blending over the
    // last frame; OVER is set back for the drawing that follows.
    cairo_set_operator(mCr, CAIRO_OPERATOR_SOURCE);
    SetColor(background);
    cairo_paint(mCr);
    cairo_set_operator(mCr, CAIRO_OPERATOR_OVER);
  }

  void EndRegion() override {
    if (mCr == nullptr) return;
    cairo_restore(mCr);
    // The flush makes sure everything drawn is in the memory Pixels() returns.
    cairo_surface_flush(mSurface);
    // A context in an error state draws nothing more: start again with a fresh one.
    if (cairo_status(mCr) != CAIRO_STATUS_SUCCESS) MakeContext();
  }

  // Cairo applies the later translate to user coordinates first, then the scale, giving (x +
  // offsetX) * scale: scale 2, offsetX 5 sends x = 10 to pixel 30.
  void SetTransform(double scale, double offsetX, double offsetY) override {
    if (mCr == nullptr || !std::isfinite(scale) || !(scale > 0.0) || !std::isfinite(offsetX) ||
        !std::isfinite(offsetY)) {
      return;
    }
    cairo_identity_matrix(mCr);
    cairo_scale(mCr, scale, scale);
    cairo_translate(mCr, offsetX, offsetY);
  }

  void FillRoundedRect(const Rect& rect, double radius, const Color& color) override {
    if (mCr == nullptr || rect.Empty() || !Finite(rect)) return;
    // A negative radius counts as 0, and the radius is capped at half the shorter side: w 40, h
    // 10, radius 8 gives 5, so the short ends are full half circles.
    const double r = std::min({std::max(radius, 0.0), rect.w * 0.5, rect.h * 0.5});
    // Corners under 0.1 units cannot show, so a plain rectangle is cheaper.
    if (r < 0.1) {
      cairo_rectangle(mCr, rect.x, rect.y, rect.w, rect.h);
    } else {
      const double x0 = rect.x;
      const double y0 = rect.y;
      const double x1 = rect.x + rect.w;
      const double y1 = rect.y + rect.h;
      // The new sub-path keeps the first arc from being joined by a line to a current point left
      // by an earlier call.
      cairo_new_sub_path(mCr);
      // Quarter arcs from the top-right corner round to the top-left, each centred r in from its
      // corner; with y growing downward they run clockwise on screen.
      cairo_arc(mCr, x1 - r, y0 + r, r, -M_PI / 2, 0.0);
      cairo_arc(mCr, x1 - r, y1 - r, r, 0.0, M_PI / 2);
      cairo_arc(mCr, x0 + r, y1 - r, r, M_PI / 2, M_PI);
      cairo_arc(mCr, x0 + r, y0 + r, r, M_PI, 3 * M_PI / 2);
      cairo_close_path(mCr);
    }
    SetColor(color);
    cairo_fill(mCr);
  }

  void StrokeLine(Point from, Point to, double width, const Color& color) override {
    if (mCr == nullptr || !Finite(from) || !Finite(to) || !std::isfinite(width) || width <= 0.0) {
      return;
    }
    cairo_move_to(mCr, from.x, from.y);
    cairo_line_to(mCr, to.x, to.y);
    cairo_set_line_width(mCr, width);
    // Line state stays on the context between calls, so width and cap are set each time.
    cairo_set_line_cap(mCr, CAIRO_LINE_CAP_BUTT);
    SetColor(color);
    cairo_stroke(mCr);
  }

  void FillPath(const Point* points, size_t count, const Color& color) override {
    if (mCr == nullptr || points == nullptr || count < 3) return;
    for (size_t i = 0; i < count; ++i) {
      if (!Finite(points[i])) return;
    }
    cairo_move_to(mCr, points[0].x, points[0].y);
    for (size_t i = 1; i < count; ++i) cairo_line_to(mCr, points[i].x, points[i].y);
    cairo_close_path(mCr);
    // Set on each fill, as the fill rule is context state like the line width.
    cairo_set_fill_rule(mCr, CAIRO_FILL_RULE_WINDING);
    // Paths here are long outlines redrawn every frame: the coarser antialiasing grid halves
    // their cost and looks the same.
    cairo_set_antialias(mCr, CAIRO_ANTIALIAS_FAST);
    SetColor(color);
    cairo_fill(mCr);
    // Back to the default that MakeContext set, so later fills and strokes use the full
    // antialiasing.
    cairo_set_antialias(mCr, CAIRO_ANTIALIAS_DEFAULT);
  }

  void FillImage(const Rect& rect, int image, double alpha) override {
    if (mCr == nullptr || rect.Empty() || !Finite(rect) || image < 0 ||
        image >= static_cast<int>(mImages.size())) {
      return;
    }
    cairo_surface_t* surface = mImages[static_cast<size_t>(image)];
    const double iw = cairo_image_surface_get_width(surface);
    const double ih = cairo_image_surface_get_height(surface);
    cairo_pattern_t* pattern = cairo_pattern_create_for_surface(surface);
    cairo_matrix_t m;
    // The pattern matrix maps user space to image space: translate by minus the rect origin, then
    // scale. With rect x = 10, w = 50 over a 100-pixel-wide image, user x = 35 maps to (35 - 10) *
    // 2 = 50, the image's middle.
    cairo_matrix_init_scale(&m, iw / rect.w, ih / rect.h);
    cairo_matrix_translate(&m, -rect.x, -rect.y);
    cairo_pattern_set_matrix(pattern, &m);
    cairo_pattern_set_filter(pattern, CAIRO_FILTER_GOOD);
    // PAD makes samples just outside the image take its edge pixels rather than transparency, so
    // filtering does not fade the rect's border.
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    // save and restore confine the clip and this pattern source to the call.
    cairo_save(mCr);
    cairo_rectangle(mCr, rect.x, rect.y, rect.w, rect.h);
    cairo_clip(mCr);
    cairo_set_source(mCr, pattern);
    cairo_paint_with_alpha(mCr, std::clamp(alpha, 0.0, 1.0));
    cairo_restore(mCr);
    cairo_pattern_destroy(pattern);
  }

  void Text(Point anchor, std::string_view text, double size, HAlign h, VAlign v,
            const Color& color) override {
    Point origin;
    std::string clean;
    cairo_text_extents_t extents;
    // Layout fails without a context, a face or finite input, or when the text is empty after
    // cleaning; then nothing is drawn.
    if (!Layout(anchor, text, size, h, v, origin, clean, extents)) return;
    SetColor(color);
    cairo_move_to(mCr, origin.x, origin.y);
    cairo_show_text(mCr, clean.c_str());
    // Clears the path and the current point that show_text leaves behind, so the next drawing
    // starts fresh.
    cairo_new_path(mCr);
  }

  Rect TextBounds(Point anchor, std::string_view text, double size, HAlign h, VAlign v) override {
    Point origin;
    std::string clean;
    cairo_text_extents_t extents;
    if (!Layout(anchor, text, size, h, v, origin, clean, extents)) return {};
    // A blank text, such as spaces only, has no ink extents and gives an empty box.
    if (extents.width <= 0.0 || extents.height <= 0.0) return {};
    // The bearings are the ink's offsets from the origin, so this is the ink box in user units.
    return Rect{origin.x + extents.x_bearing, origin.y + extents.y_bearing, extents.width,
                extents.height};
  }

 private:
  static bool Finite(Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }
  static bool Finite(const Rect& r) {
    return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.w) && std::isfinite(r.h);
  }

  // The colour goes in non-premultiplied, as Cairo takes it, and becomes the source for the next
  // fill, stroke, paint or text.
  void SetColor(const Color& c) { cairo_set_source_rgba(mCr, c.r, c.g, c.b, c.a); }

  // Selects the face at size and finds where the text's baseline starts for the anchor.
  bool Layout(Point anchor, std::string_view text, double size, HAlign h, VAlign v, Point& origin,
              std::string& clean, cairo_text_extents_t& extents) {
    if (mCr == nullptr || mFace == nullptr || !Finite(anchor) || !std::isfinite(size) ||
        size <= 0.0) {
      return false;
    }
    clean = CleanUtf8(text);
    if (clean.empty()) return false;
    // Sizes run from descender to ascender; Cairo's from em to em.
    const double span = mFace->ascent + mFace->descent;
    cairo_set_font_face(mCr, mFace->face);
    cairo_set_font_size(mCr, size / span);
    cairo_set_font_options(mCr, mFontOptions);
    cairo_text_extents(mCr, clean.c_str(), &extents);
    const double ascent = mFace->ascent / span * size;
    const double descent = mFace->descent / span * size;
    // kCentre centres on the advance, not on the ink.
    origin.x = h == HAlign::kCentre ? anchor.x - extents.x_advance * 0.5 : anchor.x;
    switch (v) {
      case VAlign::kMiddle:
        // The baseline sits (ascent - descent) / 2 below the anchor, putting the anchor midway
        // between ascender and descender lines: with 9 and 3, 3 units below.
        origin.y = anchor.y + (ascent - descent) * 0.5;
        break;
      case VAlign::kBaseline:
        origin.y = anchor.y;
        break;
      case VAlign::kBottom:
        // The descender line sits descent below the baseline, so the baseline rises by descent: 3
        // units in the example.
        origin.y = anchor.y - descent;
        break;
    }
    return true;
  }

  // Replaces the context; without a surface, or when Cairo gives a context in an error state, mCr
  // stays null and every drawing call does nothing.
  bool MakeContext() {
    if (mCr != nullptr) cairo_destroy(mCr);
    mCr = nullptr;
    if (mSurface == nullptr) return false;
    cairo_t* cr = cairo_create(mSurface);
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
      cairo_destroy(cr);
      return false;
    }
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
    mCr = cr;
    return true;
  }

  // The context goes before the surface it draws on; the sizes drop to 0 so Width and Height
  // report no image.
  void Release() {
    if (mCr != nullptr) cairo_destroy(mCr);
    if (mSurface != nullptr) cairo_surface_destroy(mSurface);
    mCr = nullptr;
    mSurface = nullptr;
    mWidth = 0;
    mHeight = 0;
  }

  cairo_surface_t* mSurface = nullptr;
  cairo_t* mCr = nullptr;
  int mWidth = 0;
  int mHeight = 0;
  // Points into the cache's deque; this canvas never frees it.
  const SharedFace* mFace = nullptr;
  cairo_font_options_t* mFontOptions = nullptr;
  // Decoded PNG surfaces, owned here and indexed by the ids LoadPng returns.
  std::vector<cairo_surface_t*> mImages;
};

}  // namespace

std::unique_ptr<Canvas> CreateCairoCanvas() {
  return std::make_unique<CairoCanvas>();
}

// On this build the platform back end is Cairo.
std::unique_ptr<Canvas> CreateCanvas() {
  return CreateCairoCanvas();
}

}  // namespace pulsetide::draw
