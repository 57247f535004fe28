// The editor's frame, drawn on the canvas. A frame is a list of items in drawing order; each
// item knows what it shows (compared between frames), where it inks, and how it draws. A new
// state repaints only the pixels of items that changed: each changed area is cleared and every
// item that reaches into it is drawn again in order, so the image always equals a full repaint.

#include "EditorPainter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "Canvas.h"
#include "EditorLayout.h"
#include "FontLookup.h"
#include "LogoPng.h"

namespace pulsetide {
namespace {

using draw::Color;
using draw::HAlign;
using draw::PixelBox;
using draw::Point;
using draw::Rect;
using draw::Rgb;
using draw::VAlign;

// Palette.
constexpr Color kAccent = Rgb(255, 140, 0);
constexpr Color kPanel = Rgb(26, 26, 30);
constexpr Color kText = Rgb(232, 232, 232);
constexpr Color kMuted = Rgb(128, 128, 144);
constexpr Color kWarning = Rgb(224, 95, 76);
constexpr Color kDivider = Rgb(42, 42, 42);
constexpr Color kScopeBack = Rgb(8, 8, 10);
constexpr Color kScopeFill = Rgb(230, 200, 90, 180);
constexpr Color kClear{0.051, 0.051, 0.051, 1.0};
// The envelope lies on the scope box only: its colour over the box, as one opaque colour, blends
// alike and costs less to fill.
constexpr Color Over(const Color& top, const Color& back) {
  return Color{top.r * top.a + back.r * (1 - top.a), top.g * top.a + back.g * (1 - top.a),
               top.b * top.a + back.b * (1 - top.a), 1.0};
}
constexpr Color kScopeFillOnBack = Over(kScopeFill, kScopeBack);

// The largest image side the painter allocates (8K screens fit); a larger window gets an image
// of this side, its top left part.
constexpr int kMaxSide = 8192;

constexpr int kSliderCount = static_cast<int>(kSliders.size());
constexpr double kScopeBaseline = 298.0;

double SliderX(int i) {
  return 56.0 + 156.0 * i;
}

// What a frame shows, reduced to what the items compare.
struct Model {
  std::string name;
  bool editing = false;
  PeerLine peer;
  std::array<float, kSliderCount> fill{};
  std::array<std::string, kSliderCount> value;
  int role = -1;
  int timing = -1;
  std::vector<float> columns;  // envelope column heights; empty for no envelope
  bool gripHot = false;
  int tooltip = kHitNone;
};

// What the last model was built from, with the parts that take work to build: an idle editor
// builds its model every frame and finds nothing changed.
struct ModelCache {
  bool valid = false;
  std::vector<float> scope;
  std::vector<float> columns;
  std::array<double, kSliderCount> params{};
  std::array<std::string, kSliderCount> value;
};

bool SameBits(double a, double b) {
  return std::memcmp(&a, &b, sizeof(double)) == 0;
}

Model BuildModel(const EditorFrameState& state, ModelCache& cache) {
  Model m;
  m.name = NameLineText(state);
  m.editing = state.editing;
  m.peer = MakePeerLine(state);
  for (int i = 0; i < kSliderCount; ++i) {
    const double v = state.params[i];
    // In single precision, as the track maps it; doubles beyond its range saturate.
    const float f = std::isnan(v) ? std::numeric_limits<float>::quiet_NaN()
                                  : static_cast<float>(std::clamp(
                                        v, -static_cast<double>(std::numeric_limits<float>::max()),
                                        static_cast<double>(std::numeric_limits<float>::max())));
    const auto row = static_cast<size_t>(i);
    m.fill[row] = 140.0f * paramToNorm(f, kSliders[row]);
    if (!cache.valid || !SameBits(cache.params[row], v)) {
      cache.params[row] = v;
      cache.value[row] = SliderValueText(i, v);
    }
    m.value[row] = cache.value[row];
  }
  m.role = RoleShown(state.params[4]);
  m.timing = TimingShown(state.params[5]);
  // Compared as bytes: a plain copy of what the registry held shows unchanged bits.
  const bool sameScope =
      cache.scope.size() == state.scope.size() &&
      (state.scope.empty() || std::memcmp(cache.scope.data(), state.scope.data(),
                                          state.scope.size() * sizeof(float)) == 0);
  if (!cache.valid || !sameScope) {
    cache.scope = state.scope;
    cache.columns = ScopeColumnHeights(state.scope);
  }
  m.columns = cache.columns;
  cache.valid = true;
  m.gripHot = state.active == kHitResize || state.hover == kHitResize;
  const int region = state.active >= 0 ? state.active : state.hover;
  m.tooltip = TooltipText(region) != nullptr ? region : kHitNone;
  return m;
}

// The items in drawing order.
enum Item : int {
  kItemLogo,  // square and picture
  kItemMark,
  kItemMaker,
  kItemName,
  kItemHint,
  kItemPeerBack,
  kItemPeerText,
  kItemSlider0,  // track, fill and value of slider i at kItemSlider0 + 2 i, its label after it
  kItemRoleBack = kItemSlider0 + 2 * kSliderCount,
  kItemRole,
  kItemTimingBack,
  kItemTiming,
  kItemTimingLabel,
  kItemScopeBox,
  kItemEnvelope,
  kItemCaption,
  kItemGrip,
  kItemTooltip,
  kItemCount
};

bool IsSlider(int item) {
  return item >= kItemSlider0 && item < kItemRoleBack && (item - kItemSlider0) % 2 == 0;
}
bool IsLabel(int item) {
  return item >= kItemSlider0 && item < kItemRoleBack && (item - kItemSlider0) % 2 == 1;
}
size_t SliderOf(int item) {
  return static_cast<size_t>((item - kItemSlider0) / 2);
}

// Whether an item shows something else in b than in a.
bool Changed(int item, const Model& a, const Model& b) {
  if (IsSlider(item)) {
    const size_t i = SliderOf(item);
    return a.fill[i] != b.fill[i] || a.value[i] != b.value[i];
  }
  switch (item) {
    case kItemName:
      return a.name != b.name || a.editing != b.editing;
    case kItemHint:
      return a.editing != b.editing;
    case kItemPeerText:
      return a.peer.text != b.peer.text || a.peer.warning != b.peer.warning;
    case kItemRole:
      return a.role != b.role;
    case kItemTiming:
      return a.timing != b.timing;
    case kItemEnvelope:
      return a.columns != b.columns;
    case kItemCaption:
      return (a.role == kRoleReceiver) != (b.role == kRoleReceiver);
    case kItemGrip:
      return a.gripHot != b.gripHot;
    case kItemTooltip:
      return a.tooltip != b.tooltip;
    default:
      return false;  // the rest never changes
  }
}

constexpr const char* kTimingNames[] = {"Live", "Aligned"};
constexpr double kTimingItem = kTimingItemWidth;
// The timing switch's panel, in the role selector's row.
constexpr Rect kTimingPanel{kTimingX, 152, 2 * kTimingItem, 24};
constexpr Point kTimingLabelAnchor{kTimingX + kTimingItem, 189};

const char* CaptionText(const Model& m) {
  return m.role == kRoleReceiver ? "scope: remote envelope (1.5 s)"
                                 : "scope: local envelope (1.5 s)";
}

Rect Union(const Rect& a, const Rect& b) {
  if (a.Empty()) return b;
  if (b.Empty()) return a;
  const double x0 = std::min(a.x, b.x);
  const double y0 = std::min(a.y, b.y);
  const double x1 = std::max(a.x + a.w, b.x + b.w);
  const double y1 = std::max(a.y + a.h, b.y + b.h);
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

PixelBox Union(const PixelBox& a, const PixelBox& b) {
  if (a.Empty()) return b;
  if (b.Empty()) return a;
  const int x0 = std::min(a.x, b.x);
  const int y0 = std::min(a.y, b.y);
  const int x1 = std::max(a.x + a.w, b.x + b.w);
  const int y1 = std::max(a.y + a.h, b.y + b.h);
  return PixelBox{x0, y0, x1 - x0, y1 - y0};
}

bool Overlap(const PixelBox& a, const PixelBox& b) {
  return !a.Empty() && !b.Empty() && a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h &&
         b.y < a.y + a.h;
}

}  // namespace

std::string findSystemFont() {
  static const std::string sPath = [] {
    for (const char* family : {"Segoe UI", "Arial", "Liberation Sans"}) {
      std::string font = draw::FindFontFamily(family);
      if (!font.empty()) return font;
    }
    return draw::FindDefaultSans();
  }();
  return sPath;
}

struct EditorPainter::Impl {
  std::unique_ptr<draw::Canvas> canvas;
  int logo = -1;
  bool painted = false;  // the image holds a whole frame
  int failedWidth = -1;  // the size whose image could not be allocated
  int failedHeight = -1;
  FrameGeometry geometry;
  Model model;
  ModelCache cache;
  EditorFrameState lastState;  // what the image shows, once painted
  std::array<PixelBox, kItemCount> bounds{};
  std::vector<Point> envelope;  // scratch for the envelope's outline

  void Text(Point anchor, const std::string& text, double size, HAlign h, VAlign v,
            const Color& color) {
    canvas->Text(anchor, text, size, h, v, color);
  }

  // Where an item inks, in design units (a little more, never less).
  Rect DesignBounds(int item) {
    const Model& m = model;
    draw::Canvas& c = *canvas;
    if (IsSlider(item)) {
      const size_t i = SliderOf(item);
      const double x = SliderX(static_cast<int>(i));
      return Union(Rect{x, 88, 140, 34},
                   c.TextBounds({x + 70, 106.7}, m.value[i], 13, HAlign::kCentre, VAlign::kMiddle));
    }
    if (IsLabel(item)) {
      const double x = SliderX(static_cast<int>(SliderOf(item)));
      return c.TextBounds({x + 70, 135}, kSliders[SliderOf(item)].label, 11, HAlign::kCentre,
                          VAlign::kBaseline);
    }
    switch (item) {
      case kItemLogo:
        return Rect{16, 9, 26, 26};
      case kItemMark:
        return c.TextBounds({50, 19}, "PT", 16, HAlign::kLeft, VAlign::kMiddle);
      case kItemMaker:
        return c.TextBounds({50, 32}, "Velloran", 9, HAlign::kLeft, VAlign::kMiddle);
      case kItemName:
        return c.TextBounds({360, 22}, m.name, 18, HAlign::kCentre, VAlign::kBaseline);
      case kItemHint:
        if (m.editing) return {};
        return c.TextBounds({360, 34}, "double-click to rename", 9, HAlign::kCentre,
                            VAlign::kBaseline);
      case kItemPeerBack:
        return Rect{170, 44, 380, 26};
      case kItemPeerText:
        return c.TextBounds({360, 58.3}, m.peer.text, 13, HAlign::kCentre, VAlign::kMiddle);
      case kItemRoleBack:
        return Rect{216, 152, 288, 24};
      case kItemRole: {
        Rect r{216, 152, 288, 24};
        static constexpr const char* kNames[] = {"Sender", "Receiver", "Both"};
        for (int j = 0; j < 3; ++j) {
          r = Union(r, c.TextBounds({264.0 + 96 * j, 165.2}, kNames[j], 13, HAlign::kCentre,
                                    VAlign::kMiddle));
        }
        return r;
      }
      case kItemTimingBack:
        return kTimingPanel;
      case kItemTiming: {
        Rect r = kTimingPanel;
        for (int j = 0; j < 2; ++j) {
          r = Union(r, c.TextBounds({kTimingX + kTimingItem * (j + 0.5), 165.2}, kTimingNames[j],
                                    13, HAlign::kCentre, VAlign::kMiddle));
        }
        return r;
      }
      case kItemTimingLabel:
        return c.TextBounds(kTimingLabelAnchor, "Timing", 11, HAlign::kCentre, VAlign::kBaseline);
      case kItemScopeBox:
        return Rect{16, 208, 688, 96};
      case kItemEnvelope:  // columns reach 84 units above the baseline, and a rounding more
        return Rect{22, kScopeBaseline - 85, 676, 85};
      case kItemCaption:
        return c.TextBounds({24, 203}, CaptionText(m), 10, HAlign::kLeft, VAlign::kBaseline);
      case kItemGrip:
        return Rect{705, 305, 13, 13};
      case kItemTooltip: {
        const char* tip = TooltipText(m.tooltip);
        if (tip == nullptr) return {};
        return c.TextBounds({16, 317}, tip, 12, HAlign::kLeft, VAlign::kBottom);
      }
      default:
        return {};
    }
  }

  // The pixels a design rectangle covers, with a margin for antialiasing, within the image.
  PixelBox ToPixels(const Rect& r) const {
    if (r.Empty()) return {};
    const double s = geometry.scale;
    const double x0 = std::floor((r.x - 1.0 + geometry.offsetX) * s) - 1.0;
    const double y0 = std::floor((r.y - 1.0 + geometry.offsetY) * s) - 1.0;
    const double x1 = std::ceil((r.x + r.w + 1.0 + geometry.offsetX) * s) + 1.0;
    const double y1 = std::ceil((r.y + r.h + 1.0 + geometry.offsetY) * s) + 1.0;
    const double w = canvas->Width();
    const double h = canvas->Height();
    const int ix0 = static_cast<int>(std::clamp(x0, 0.0, w));
    const int iy0 = static_cast<int>(std::clamp(y0, 0.0, h));
    const int ix1 = static_cast<int>(std::clamp(x1, 0.0, w));
    const int iy1 = static_cast<int>(std::clamp(y1, 0.0, h));
    return PixelBox{ix0, iy0, ix1 - ix0, iy1 - iy0};
  }

  void DrawItem(int item) {
    const Model& m = model;
    draw::Canvas& c = *canvas;
    if (IsSlider(item)) {
      const size_t i = SliderOf(item);
      const double x = SliderX(static_cast<int>(i));
      c.FillRoundedRect({x, 88, 140, 34}, 4, kPanel);
      c.FillRoundedRect({x, 88, m.fill[i], 34}, 4, kAccent);
      Text({x + 70, 106.7}, m.value[i], 13, HAlign::kCentre, VAlign::kMiddle, kText);
      return;
    }
    if (IsLabel(item)) {
      const double x = SliderX(static_cast<int>(SliderOf(item)));
      Text({x + 70, 135}, kSliders[SliderOf(item)].label, 11, HAlign::kCentre, VAlign::kBaseline,
           kMuted);
      return;
    }
    switch (item) {
      case kItemLogo:
        c.FillRoundedRect({16, 9, 26, 26}, 4, kAccent);
        if (logo >= 0) c.FillImage({16, 9, 26, 26}, logo, 1.0);
        break;
      case kItemMark:
        Text({50, 19}, "PT", 16, HAlign::kLeft, VAlign::kMiddle, kAccent);
        break;
      case kItemMaker:
        Text({50, 32}, "Velloran", 9, HAlign::kLeft, VAlign::kMiddle, kMuted);
        break;
      case kItemName:
        Text({360, 22}, m.name, 18, HAlign::kCentre, VAlign::kBaseline,
             m.editing ? kAccent : kText);
        break;
      case kItemHint:
        if (!m.editing) {
          Text({360, 34}, "double-click to rename", 9, HAlign::kCentre, VAlign::kBaseline, kMuted);
        }
        break;
      case kItemPeerBack:
        c.FillRoundedRect({170, 44, 380, 26}, 6, kPanel);
        break;
      case kItemPeerText:
        Text({360, 58.3}, m.peer.text, 13, HAlign::kCentre, VAlign::kMiddle,
             m.peer.warning ? kWarning : kText);
        break;
      case kItemRoleBack:
        c.FillRoundedRect({216, 152, 288, 24}, 6, kPanel);
        break;
      case kItemRole: {
        static constexpr const char* kNames[] = {"Sender", "Receiver", "Both"};
        for (int j = 0; j < 3; ++j) {
          const bool selected = m.role == j;
          if (selected) c.FillRoundedRect({218.0 + 96 * j, 154, 92, 20}, 4, kAccent);
          if (j < 2) c.StrokeLine({312.0 + 96 * j, 156}, {312.0 + 96 * j, 172}, 1, kDivider);
          Text({264.0 + 96 * j, 165.2}, kNames[j], 13, HAlign::kCentre, VAlign::kMiddle,
               selected ? kText : kMuted);
        }
        break;
      }
      case kItemTimingBack:
        c.FillRoundedRect(kTimingPanel, 6, kPanel);
        break;
      case kItemTiming:
        // Drawn as the role selector is: the selected item on an accent plate, a divider between.
        for (int j = 0; j < 2; ++j) {
          const double x = kTimingX + kTimingItem * j;
          const bool selected = m.timing == j;
          if (selected) c.FillRoundedRect({x + 2, 154, kTimingItem - 4, 20}, 4, kAccent);
          if (j == 0) c.StrokeLine({x + kTimingItem, 156}, {x + kTimingItem, 172}, 1, kDivider);
          Text({x + kTimingItem / 2, 165.2}, kTimingNames[j], 13, HAlign::kCentre, VAlign::kMiddle,
               selected ? kText : kMuted);
        }
        break;
      case kItemTimingLabel:
        Text(kTimingLabelAnchor, "Timing", 11, HAlign::kCentre, VAlign::kBaseline, kMuted);
        break;
      case kItemScopeBox:
        c.FillRoundedRect({16, 208, 688, 96}, 6, kScopeBack);
        break;
      case kItemEnvelope:
        DrawEnvelope();
        break;
      case kItemCaption:
        Text({24, 203}, CaptionText(m), 10, HAlign::kLeft, VAlign::kBaseline, kMuted);
        break;
      case kItemGrip:
        for (int k = 1; k <= 3; ++k) {
          c.StrokeLine({718, 318.0 - 4 * k}, {718.0 - 4 * k, 318}, m.gripHot ? 1.5 : 1.0,
                       m.gripHot ? kAccent : kMuted);
        }
        break;
      case kItemTooltip:
        if (const char* tip = TooltipText(m.tooltip)) {
          Text({16, 317}, tip, 12, HAlign::kLeft, VAlign::kBottom, kMuted);
        }
        break;
      default:
        break;
    }
  }

  void DrawEnvelope() {
    const std::vector<float>& columns = model.columns;
    if (columns.empty()) return;
    envelope.clear();
    envelope.push_back({22, kScopeBaseline});
    for (size_t k = 0; k < columns.size(); ++k) {
      envelope.push_back({22.0 + 676.0 * static_cast<double>(k) / 675.0,
                          kScopeBaseline - static_cast<double>(columns[k])});
    }
    envelope.push_back({698, kScopeBaseline});
    canvas->FillPath(envelope.data(), envelope.size(), kScopeFillOnBack);
  }

  // Clears box and draws every item that reaches into it.
  void Repaint(const PixelBox& box) {
    canvas->BeginRegion(box, kClear);
    canvas->SetTransform(geometry.scale, geometry.offsetX, geometry.offsetY);
    for (int item = 0; item < kItemCount; ++item) {
      if (Overlap(bounds[static_cast<size_t>(item)], box)) DrawItem(item);
    }
    canvas->EndRegion();
  }

  PixelBox FullPaint(const EditorFrameState& state) {
    const int w = std::clamp(state.width, 0, kMaxSide);
    const int h = std::clamp(state.height, 0, kMaxSide);
    painted = false;
    // An image that could not be had is not asked for again frame after frame.
    if (w == failedWidth && h == failedHeight) return {};
    if (!canvas->Resize(w, h)) {
      failedWidth = w;
      failedHeight = h;
      return {};
    }
    if (canvas->Pixels() == nullptr) return {};
    geometry = ComputeFrameGeometry(w, h);
    canvas->SetTransform(geometry.scale, geometry.offsetX, geometry.offsetY);
    model = BuildModel(state, cache);
    for (int item = 0; item < kItemCount; ++item) {
      bounds[static_cast<size_t>(item)] = ToPixels(DesignBounds(item));
    }
    const PixelBox all{0, 0, w, h};
    Repaint(all);
    painted = true;
    return all;
  }

  PixelBox Update(const EditorFrameState& state) {
    Model next = BuildModel(state, cache);
    std::vector<int> changedItems;
    std::vector<PixelBox> dirty;
    for (int item = 0; item < kItemCount; ++item) {
      if (!Changed(item, model, next)) continue;
      changedItems.push_back(item);
      dirty.push_back(bounds[static_cast<size_t>(item)]);
    }
    if (changedItems.empty()) return {};
    model = std::move(next);
    for (int item : changedItems) {
      bounds[static_cast<size_t>(item)] = ToPixels(DesignBounds(item));
      dirty.push_back(bounds[static_cast<size_t>(item)]);
    }
    dirty.erase(
        std::remove_if(dirty.begin(), dirty.end(), [](const PixelBox& b) { return b.Empty(); }),
        dirty.end());
    // Overlapping areas are painted once, as their union.
    for (bool merged = true; merged;) {
      merged = false;
      for (size_t i = 0; i < dirty.size() && !merged; ++i) {
        for (size_t j = i + 1; j < dirty.size(); ++j) {
          if (Overlap(dirty[i], dirty[j])) {
            dirty[i] = Union(dirty[i], dirty[j]);
            dirty.erase(dirty.begin() + static_cast<std::ptrdiff_t>(j));
            merged = true;
            break;
          }
        }
      }
    }
    PixelBox changed;
    for (const PixelBox& box : dirty) {
      Repaint(box);
      changed = Union(changed, box);
    }
    return changed;
  }
};

EditorPainter::EditorPainter(bool withFont) : EditorPainter(withFont, draw::CreateCanvas()) {}

EditorPainter::EditorPainter(bool withFont, std::unique_ptr<draw::Canvas> canvas)
    : mImpl(std::make_unique<Impl>()) {
  mImpl->canvas = canvas != nullptr ? std::move(canvas) : draw::CreateCanvas();
  if (withFont) {
    const std::string font = findSystemFont();
    if (!font.empty()) mImpl->canvas->LoadFont(font);
  }
  mImpl->logo = mImpl->canvas->LoadPng(kLogoPng, kLogoPngSize);
}

EditorPainter::~EditorPainter() = default;

PixelRect EditorPainter::Paint(const EditorFrameState& state) {
  Impl& impl = *mImpl;
  const bool resized = std::clamp(state.width, 0, kMaxSide) != impl.canvas->Width() ||
                       std::clamp(state.height, 0, kMaxSide) != impl.canvas->Height() ||
                       !impl.painted;
  // The picture is a function of the state: the same state as the last frame's changes nothing
  // (an idle editor's every frame), and is found without building anything.
  if (!resized && impl.lastState == state) return {};
  const PixelBox box = resized ? impl.FullPaint(state) : impl.Update(state);
  if (impl.painted) impl.lastState = state;
  return PixelRect{box.x, box.y, box.w, box.h};
}

FrameGeometry EditorPainter::Geometry() const {
  return mImpl->geometry;
}
const uint8_t* EditorPainter::Pixels() const {
  return mImpl->canvas->Pixels();
}
int EditorPainter::Stride() const {
  return mImpl->canvas->Stride();
}
int EditorPainter::Width() const {
  return mImpl->canvas->Width();
}
int EditorPainter::Height() const {
  return mImpl->canvas->Height();
}
bool EditorPainter::HasFont() const {
  return mImpl->canvas->HasFont();
}

}  // namespace pulsetide
