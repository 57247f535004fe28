#pragma once
// The editor's layout on its 720 by 320 design canvas: the slider table and its value mappings,
// the screen regions with their tooltips, the frame's scale and centring, and the texts a frame
// shows. Pure functions of their arguments; the painter draws from them and the input handling
// hit-tests with them.

#include <array>
#include <string>
#include <vector>

#include "EditorPainter.h"

namespace pulsetide {

struct SliderSpec {
  const char* label;
  float min;
  float max;
  bool log;  // logarithmic mapping
};

// Row i drives parameter i (Sensitivity, Attack, Release, Mix); ranges equal the parameters'.
inline constexpr std::array<SliderSpec, 4> kSliders = {{
    {"Sensitivity", 0.0f, 1.0f, false},
    {"Attack", 0.1f, 100.0f, true},
    {"Release", 5.0f, 2000.0f, true},
    {"Mix", -24.0f, 24.0f, false},
}};

// Position 0..1 of value on the slider; values outside the range give 0 or 1, NaN gives 0.
float paramToNorm(float value, const SliderSpec& spec);
// The value at position t (already limited to 0..1 by the caller).
float normToParam(float t, const SliderSpec& spec);

enum HitRegion : int {
  kHitNone = -1,
  kHitSensitivity = 0,
  kHitAttack = 1,
  kHitRelease = 2,
  kHitMix = 3,
  kHitPeer = 4,
  kHitRole = 5,
  kHitResize = 6,
  kHitName = 7,
  kHitScope = 8,
  kHitTiming = 9,
};
inline constexpr int kHitRegionCount = 10;

// The timing switch: "Live" and "Aligned" side by side in the role selector's row, under the Mix
// slider and as wide as it, each item kTimingItemWidth wide from kTimingX.
inline constexpr float kTimingX = 524.0f;
inline constexpr float kTimingItemWidth = 70.0f;

// A region's rectangle in design units, inclusive on every side, and its tooltip.
struct HitRegionInfo {
  HitRegion region;
  float x0, x1, y0, y1;
  const char* tooltip;
};

// Indexed by HitRegion value.
inline constexpr std::array<HitRegionInfo, kHitRegionCount> kHitRegions = {{
    {kHitSensitivity, 56, 196, 88, 122,
     "Sensitivity \u2014 how strongly detected transients shape the effect"},
    {kHitAttack, 212, 352, 88, 122,
     "Attack \u2014 how fast the envelope reacts to a transient (ms)"},
    {kHitRelease, 368, 508, 88, 122,
     "Release \u2014 how fast the envelope falls back after a transient (ms)"},
    {kHitMix, 524, 664, 88, 122, "Mix \u2014 depth of the groove applied to this track (dB)"},
    {kHitPeer, 170, 550, 44, 70,
     "Peer \u2014 click to cycle through the other Pulsetide instances (the source this track "
     "follows)"},
    {kHitRole, 216, 504, 152, 176,
     "Role \u2014 Sender broadcasts this track's groove, Receiver applies a peer's groove, Both "
     "does both"},
    {kHitResize, 702, 718, 302, 318, "Drag to resize the window"},
    {kHitName, 180, 540, 2, 32,
     "Double-click to rename this instance \u2014 the name peers see in their Peer selector"},
    {kHitScope, 16, 704, 208, 304,
     "Scope \u2014 last 1.5 s of envelope: what you broadcast (Sender/Both) or receive "
     "(Receiver)"},
    {kHitTiming, kTimingX, kTimingX + 2 * kTimingItemWidth, 152, 176,
     "Timing \u2014 Live follows with no latency; Aligned lines the groove up with the timeline, "
     "at a latency the host compensates"},
}};

// The region at a design position: the first match in the order grip, name, peer line, role,
// timing, sliders 0 to 3, scope; kHitNone elsewhere.
int HitTest(float x, float y);

// The tooltip of a region, or null for kHitNone and values outside the table.
const char* TooltipText(int region);

// Scale and centring of the design canvas in a window of width by height pixels.
FrameGeometry ComputeFrameGeometry(int width, int height);

// Role indices as the role parameter stores them.
inline constexpr int kRoleSender = 0;
inline constexpr int kRoleReceiver = 1;
inline constexpr int kRoleBoth = 2;
// The role shown for the role parameter's value: its integer part, or -1 when that is no role.
int RoleShown(double value);

// Timing indices as the timing parameter stores them.
inline constexpr int kTimingLive = 0;
inline constexpr int kTimingAligned = 1;
// The timing shown for the timing parameter's value, as the plug-in reads it (Aligned from 0.5
// up), or -1 when the value is no number.
int TimingShown(double value);

// The slider's value text: "%.1f" for logarithmic rows and rows whose max is above 100, else
// "%.2f"; at most 31 characters.
std::string SliderValueText(int row, double value);

// The instance-name line: the name, or while renaming the typed text followed by "|" (at most
// 95 bytes in all).
std::string NameLineText(const EditorFrameState& state);

struct PeerLine {
  std::string text;  // at most 159 characters
  bool warning = false;
};
// While the registry is full, the line says so (in the warning colour) whatever is selected.
PeerLine MakePeerLine(const EditorFrameState& state);

// The envelope area: kScopeColumns column heights in design units above the baseline, each the
// peak of its share of the buffer scaled so that the buffer's peak (at least 0.05) reaches 84.
// Empty for an empty buffer. Values that are not finite count as 0.
inline constexpr int kScopeColumns = 676;
std::vector<float> ScopeColumnHeights(const std::vector<float>& scope);

}  // namespace pulsetide
