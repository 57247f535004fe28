/*
 * Implements the layout helpers as pure functions: slider value mappings, hit-testing over the
 * region table, window-to-canvas scaling, and the strings and scope heights a frame shows. Each
 * reads only its arguments and the header's constant tables, so callers may run them any number of
 * times per frame in any order. paramToNorm, RoleShown, TimingShown and the text helpers turn NaN,
 * out-of-range or unterminated input into a defined result.
 */
#include "EditorLayout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace pulsetide {
namespace {

// ln(0.001): the low end of a logarithmic slider whose minimum is below 0.001.
constexpr float kLogFloor = -6.9077554f;

// A minimum below 0.001 is raised to the floor because ln(min) would approach minus infinity (ln 0
// is -inf); Attack's 0.1 uses ln 0.1 directly.
float LogLow(const SliderSpec& spec) {
  return spec.min < 0.001f ? kLogFloor : std::log(spec.min);
}

// A C string held in a fixed field, without reading past the field.
std::string FieldText(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

// A string cut at its first NUL, as a C string would be.
std::string CText(const std::string& s) {
  return std::string(s.c_str());
}

}  // namespace

float paramToNorm(float value, const SliderSpec& spec) {
  float t;
  if (spec.log) {
    const float lo = LogLow(spec);
    // Worked: Attack (0.1..100) at 10 gives (ln 10 − ln 0.1) / (ln 100 − ln 0.1) = ln 100 / ln
    // 1000 = 2/3. Values below min are raised to min first, giving 0.
    t = (std::log(std::max(value, spec.min)) - lo) / (std::log(spec.max) - lo);
  } else {
    t = (value - spec.min) / (spec.max - spec.min);
  }
  // This runs before the clamp because every comparison with NaN is false, so std::clamp, like
  // std::max above, would return NaN unchanged.
  if (std::isnan(t)) return 0.0f;
  return std::clamp(t, 0.0f, 1.0f);
}

float normToParam(float t, const SliderSpec& spec) {
  if (spec.log) {
    const float lo = LogLow(spec);
    // Inverse of the log branch: Attack at t = 0.5 gives exp(ln 0.1 + 0.5 ln 1000) = 0.1·√1000 ≈
    // 3.16.
    return std::exp(lo + t * (std::log(spec.max) - lo));
  }
  return spec.min + t * (spec.max - spec.min);
}

int HitTest(float x, float y) {
  static constexpr HitRegion kOrder[] = {kHitResize, kHitName,        kHitPeer,   kHitRole,
                                         kHitTiming, kHitSensitivity, kHitAttack, kHitRelease,
                                         kHitMix,    kHitScope};
  // Regions share edges, so order decides: the grip (702..718, 302..318) wins over the scope
  // (16..704, 208..304) in the corner they share.
  for (HitRegion r : kOrder) {
    const HitRegionInfo& info = kHitRegions[static_cast<size_t>(r)];
    if (x >= info.x0 && x <= info.x1 && y >= info.y0 && y <= info.y1) return r;
  }
  return kHitNone;
}

const char* TooltipText(int region) {
  // kHitNone is -1, so the lower bound keeps it from indexing the table.
  if (region < 0 || region >= kHitRegionCount) return nullptr;
  return kHitRegions[static_cast<size_t>(region)].tooltip;
}

FrameGeometry ComputeFrameGeometry(int width, int height) {
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  // The smaller ratio fits the whole canvas: a 1440 by 320 window gives min(2, 1) = 1.
  float s = std::min(w / static_cast<float>(kDesignWidth), h / static_cast<float>(kDesignHeight));
  s = std::clamp(s, 0.4f, 4.0f);
  FrameGeometry g;
  g.scale = s;
  // Offsets are in design units, added before scaling: 1440 by 320 gives (1440 − 720) / 2 = 360.
  // Below the 0.4 floor the offsets turn negative, and the canvas overhangs the window on both
  // sides.
  g.offsetX = (w / s - static_cast<float>(kDesignWidth)) / 2.0f;
  g.offsetY = (h / s - static_cast<float>(kDesignHeight)) / 2.0f;
  return g;
}

int RoleShown(double value) {
  // NaN fails both range checks below, so it is ruled out here before it can reach the int cast;
  // 2.7 shows Both.
  if (!std::isfinite(value)) return -1;
  const double whole = std::trunc(value);
  if (whole < kRoleSender || whole > kRoleBoth) return -1;
  return static_cast<int>(whole);
}

int TimingShown(double value) {
  // Only NaN is rejected: minus infinity shows Live and plus infinity shows Aligned.
  if (std::isnan(value)) return -1;
  return value >= 0.5 ? kTimingAligned : kTimingLive;
}

std::string SliderValueText(int row, double value) {
  if (row < 0 || row >= static_cast<int>(kSliders.size())) return {};
  const SliderSpec& spec = kSliders[static_cast<size_t>(row)];
  char text[32];
  // Attack and Release are logarithmic and get one decimal; Sensitivity and Mix get two. snprintf
  // cuts anything past 31 characters.
  std::snprintf(text, sizeof text, (spec.log || spec.max > 100.0f) ? "%.1f" : "%.2f", value);
  return text;
}

std::string NameLineText(const EditorFrameState& state) {
  // CText drops everything after an embedded NUL, as %s does for the edit buffer below.
  if (!state.editing) return CText(state.instanceName);
  char text[96];
  std::snprintf(text, sizeof text, "%s|", state.editBuffer.c_str());
  return text;
}

PeerLine MakePeerLine(const EditorFrameState& state) {
  PeerLine line;
  // A full registry outranks any selection.
  if (state.registryFull) {
    // No slot yet: nothing links until one frees (the instance asks again every few seconds).
    std::string name = CText(state.persistedPeerName);
    if (name.empty()) name = "(none)";
    char text[160];
    std::snprintf(text, sizeof text, "Peer: %s  \u00b7 registry full, waiting for a slot",
                  name.c_str());
    line.text = text;
    line.warning = true;
    return line;
  }
  // Member id 0 means no peer is selected.
  if (state.selectedPeer == 0) {
    line.text = "Peer: (none)  \u00b7 click to cycle";
    return line;
  }
  const PTInstanceInfo* entry = nullptr;
  for (const PTInstanceInfo& p : state.peers) {
    if (p.memberId == state.selectedPeer) {
      entry = &p;
      break;
    }
  }
  std::string name;
  // The name field need not be NUL-terminated, so strnlen keeps the read inside it. An empty name
  // falls back to the persisted name, then to "?".
  if (entry != nullptr) name = FieldText(entry->name, sizeof entry->name);
  if (name.empty()) name = CText(state.persistedPeerName);
  if (name.empty()) name.push_back('?');
  char text[160];
  // A peer in the Receiver role does not broadcast, so it is shown in the warning colour.
  if (entry != nullptr && entry->role == kRoleReceiver) {
    std::snprintf(text, sizeof text, "Peer: %s  \u00b7 receive-only!", name.c_str());
    line.warning = true;
  } else {
    std::snprintf(text, sizeof text, "Peer: %s  \u00b7 %d available", name.c_str(),
                  static_cast<int>(state.peers.size()));
  }
  line.text = text;
  return line;
}

std::vector<float> ScopeColumnHeights(const std::vector<float>& scope) {
  std::vector<float> heights;
  const size_t n = scope.size();
  if (n == 0) return heights;
  const auto value = [&](size_t i) {
    const float v = scope[i];
    return std::isfinite(v) ? v : 0.0f;
  };
  // The 0.05 floor keeps near-silence from stretching to full height and keeps the division finite
  // for an all-zero buffer.
  float peak = 0.05f;
  for (size_t i = 0; i < n; ++i) peak = std::max(peak, value(i));
  const float gain = 84.0f / peak;
  heights.resize(kScopeColumns);
  for (size_t k = 0; k < static_cast<size_t>(kScopeColumns); ++k) {
    // Column k takes samples [k·n/676, (k+1)·n/676): 1352 samples give two per column. With fewer
    // samples than columns some ranges are empty and stay at 0; 338 samples leave every even
    // column empty.
    const size_t a = k * n / kScopeColumns;
    const size_t b = (k + 1) * n / kScopeColumns;
    float c = 0.0f;
    for (size_t i = a; i < b; ++i) c = std::max(c, value(i));
    heights[k] = c * gain;
  }
  return heights;
}

}  // namespace pulsetide
