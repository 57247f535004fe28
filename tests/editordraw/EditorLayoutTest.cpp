// The layout tables and the texts of a frame.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "EditorDrawTestUtil.h"

namespace pulsetide::test {
namespace {

// Used below to check how the mappings, the hit test and the scope columns treat values that are
// no numbers or are infinite.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---- Slider mappings ----

struct NormCase {
  int row;
  float value;
  float fill;  // 140 * paramToNorm
};

TEST(EditorLayout, SliderFillFollowsTheMapping) {
  // Rows 0 and 3 map linearly, rows 1 and 2 logarithmically; Attack (row 1) spans 0.1 to 100 ms,
  // so 5 ms gives log(5 / 0.1) / log(1000) = 0.5663, and 140 * 0.5663 = 79.285. Out-of-range,
  // infinite and NaN values clamp to 0 or 140.
  const NormCase cases[] = {
      {0, 0.5f, 70.0f},      // Sensitivity 0.5: half the track
      {3, -24.0f, 0.0f},     // Mix at its minimum: no fill
      {1, 5.0f, 79.285f},    // Attack 5 ms on the logarithmic track: about 79.3
      {2, 2000.0f, 140.0f},  // Release at its maximum: the whole track
      {2, 100.0f, 70.0f},    // the geometric middle of 5 and 2000
      {3, 0.0f, 70.0f},      // Mix 0 dB
      {3, 30.0f, 140.0f},    // out of range above: full, never more
      {3, -100.0f, 0.0f},    // out of range below: empty, never less
      {1, 0.001f, 0.0f},     // below a logarithmic minimum
      {1, -5.0f, 0.0f},      // negative on a logarithmic track
      {2, 1.0e9f, 140.0f},   // far above a logarithmic maximum
      {0, kNaN, 0.0f},       // no number: empty
      {1, kNaN, 0.0f},       //
      {0, kInf, 140.0f},     //
      {1, kInf, 140.0f},     //
      {3, -kInf, 0.0f},      //
      {2, -kInf, 0.0f},      //
  };
  for (const NormCase& c : cases) {
    // The tolerance of 0.01 units lets the rounded 79.285 pass.
    const float fill = 140.0f * paramToNorm(c.value, kSliders[static_cast<size_t>(c.row)]);
    EXPECT_NEAR(fill, c.fill, 0.01f) << "row " << c.row << " value " << c.value;
  }
}

TEST(EditorLayout, NormToParamInvertsTheMapping) {
  struct Case {
    int row;
    float t;
    float value;
  };
  // Row 1's middle, 3.1623, is the square root of 0.1 * 100, and row 2's middle, 100, is that of 5
  // * 2000: the logarithmic rows put t = 0.5 at the geometric mean of their ends.
  const Case cases[] = {
      {0, 0.0f, 0.0f},   {0, 1.0f, 1.0f},   {1, 0.5f, 3.1623f}, {1, 0.0f, 0.1f},
      {1, 1.0f, 100.0f}, {2, 0.5f, 100.0f}, {2, 0.0f, 5.0f},    {2, 1.0f, 2000.0f},
      {3, 0.5f, 0.0f},   {3, 0.0f, -24.0f}, {3, 1.0f, 24.0f},
  };
  for (const Case& c : cases) {
    const SliderSpec& spec = kSliders[static_cast<size_t>(c.row)];
    // The tolerance grows with the value: 0.001 up to a value of 1, then 0.1 % of it, so 2000 may
    // be off by 2.
    EXPECT_NEAR(normToParam(c.t, spec), c.value, 1e-3f * std::max(1.0f, std::abs(c.value)))
        << spec.label << " at " << c.t;
  }
  for (const SliderSpec& spec : kSliders) {
    // Round trips at 21 evenly spaced points, both ends included, must give t back within 1e-5 for
    // every slider.
    for (int i = 0; i <= 20; ++i) {
      const float t = static_cast<float>(i) / 20.0f;
      EXPECT_NEAR(paramToNorm(normToParam(t, spec), spec), t, 1e-5f) << spec.label;
    }
  }
}

// A logarithmic slider whose minimum is below 0.001 starts its scale at 0.001.
TEST(EditorLayout, LogarithmicFloorBelowOneThousandth) {
  // Logarithmic with a minimum of 0: the scale runs from 0.001 to 1, so its middle is sqrt(0.001),
  // about 0.0316, and 0 itself, below the floor, maps to the start.
  const SliderSpec spec{"x", 0.0f, 1.0f, true};
  EXPECT_NEAR(normToParam(0.0f, spec), 0.001f, 1e-7f);
  EXPECT_NEAR(paramToNorm(std::sqrt(0.001f), spec), 0.5f, 1e-5f);
  EXPECT_EQ(paramToNorm(0.0f, spec), 0.0f);
}

// ---- Regions ----

TEST(EditorLayout, HitTestFindsRegionsInclusiveInTheirOrder) {
  struct Case {
    float x, y;
    int region;
  };
  // Edges are inclusive: Sensitivity covers x 56 to 196 and y 88 to 122, so 55.9 and 196.1 miss,
  // and 197 lies in the gap before Attack starts at 212. Points of the grip, 702 to 718 on both
  // axes, must report the grip even where the scope reaches them. NaN and infinite coordinates hit
  // nothing.
  const Case cases[] = {
      {56, 88, kHitSensitivity}, {196, 122, kHitSensitivity}, {55.9f, 100, kHitNone},
      {196.1f, 100, kHitNone},   {197, 100, kHitNone},        {212, 100, kHitAttack},
      {352, 122, kHitAttack},    {368, 88, kHitRelease},      {508, 100, kHitRelease},
      {524, 100, kHitMix},       {664, 122, kHitMix},         {664, 122.1f, kHitNone},
      {170, 44, kHitPeer},       {550, 70, kHitPeer},         {216, 152, kHitRole},
      {504, 176, kHitRole},      {514, 164, kHitNone},        {523.9f, 164, kHitNone},
      {524, 152, kHitTiming},    {594, 164, kHitTiming},      {664, 176, kHitTiming},
      {664.1f, 164, kHitNone},   {600, 177, kHitNone},        {600, 189, kHitNone},
      {360, 17, kHitName},       {180, 2, kHitName},          {540, 32, kHitName},
      {16, 208, kHitScope},      {701, 301, kHitScope},       {704, 304, kHitResize},
      {702, 302, kHitResize},    {703, 303, kHitResize},      {718, 318, kHitResize},
      {705, 305, kHitResize},    {719, 319, kHitNone},        {705, 301, kHitNone},
      {0, 0, kHitNone},          {360, 40, kHitNone},         {-10, 100, kHitNone},
      {kNaN, 100, kHitNone},     {100, kNaN, kHitNone},       {kInf, kInf, kHitNone},
  };
  for (const Case& c : cases) EXPECT_EQ(HitTest(c.x, c.y), c.region) << c.x << ", " << c.y;
}

TEST(EditorLayout, SliderRegionsFollowTheirColumns) {
  // Slider columns are 140 units wide and repeat every 156 units; column 2 spans 368 to 508, and
  // its centre, 126 + 312 = 438, must hit Release.
  for (int i = 0; i < 4; ++i) {
    const HitRegionInfo& r = kHitRegions[static_cast<size_t>(i)];
    EXPECT_EQ(r.region, i);
    EXPECT_EQ(r.x0, 56.0f + 156.0f * i);
    EXPECT_EQ(r.x1, 196.0f + 156.0f * i);
    EXPECT_EQ(HitTest(126.0f + 156.0f * i, 105.0f), i);
  }
  // Each table entry's region equals its index, so a region number can index kHitRegions directly.
  for (int i = 0; i < kHitRegionCount; ++i)
    EXPECT_EQ(kHitRegions[static_cast<size_t>(i)].region, i);
}

// Each position belongs to one region, so that the order of the tests decides nothing; only the
// grip's corner of the scope is shared, and there the grip wins.
TEST(EditorLayout, RegionsDoNotOverlapExceptTheGripOnTheScope) {
  for (const HitRegionInfo& a : kHitRegions) {
    for (const HitRegionInfo& b : kHitRegions) {
      // Each unordered pair is checked once; the one overlap allowed needs the grip's region to be
      // numbered below the scope's, which the region order keeps.
      if (a.region >= b.region) continue;
      // All comparisons use <= because edges belong to their regions, so rectangles that merely
      // touch count as overlapping.
      const bool overlap = a.x0 <= b.x1 && b.x0 <= a.x1 && a.y0 <= b.y1 && b.y0 <= a.y1;
      const bool gripOnScope = a.region == kHitResize && b.region == kHitScope;
      EXPECT_EQ(overlap, gripOnScope) << "regions " << a.region << " and " << b.region;
    }
    // Every region must also lie inside the design canvas.
    EXPECT_GE(a.x0, 0.0f);
    EXPECT_LE(a.x1, static_cast<float>(kDesignWidth));
    EXPECT_GE(a.y0, 0.0f);
    EXPECT_LE(a.y1, static_cast<float>(kDesignHeight));
  }
}

TEST(EditorLayout, TooltipsAreTheRegionsOwnUtf8Texts) {
  // Indexed by region, so the order of the texts fixes the region numbers, for example 6 for the
  // resize grip and 8 for the scope; \xE2\x80\x94 is the UTF-8 encoding of an em dash.
  const char* const expected[kHitRegionCount] = {
      "Sensitivity \xE2\x80\x94 how strongly detected transients shape the effect",
      "Attack \xE2\x80\x94 how fast the envelope reacts to a transient (ms)",
      "Release \xE2\x80\x94 how fast the envelope falls back after a transient (ms)",
      "Mix \xE2\x80\x94 depth of the groove applied to this track (dB)",
      "Peer \xE2\x80\x94 click to cycle through the other Pulsetide instances (the source this "
      "track follows)",
      "Role \xE2\x80\x94 Sender broadcasts this track's groove, Receiver applies a peer's groove, "
      "Both does both",
      "Drag to resize the window",
      "Double-click to rename this instance \xE2\x80\x94 the name peers see in their Peer selector",
      "Scope \xE2\x80\x94 last 1.5 s of envelope: what you broadcast (Sender/Both) or receive "
      "(Receiver)",
      "Timing \xE2\x80\x94 Live follows with no latency; Aligned lines the groove up with the "
      "timeline, at a latency the host compensates",
  };
  for (int i = 0; i < kHitRegionCount; ++i) EXPECT_STREQ(TooltipText(i), expected[i]) << i;
  // kHitNone and numbers outside the table have no text.
  EXPECT_EQ(TooltipText(kHitNone), nullptr);
  EXPECT_EQ(TooltipText(kHitRegionCount), nullptr);
  EXPECT_EQ(TooltipText(-7), nullptr);
}

// ---- Frame set-up ----

TEST(EditorLayout, FrameScalesAndCentresTheCanvas) {
  struct Case {
    int w, h;
    float scale, offsetX, offsetY;
  };
  // The expected numbers fit a scale of min(w / 720, h / 320) kept within 0.4 to 4, with the
  // offsets given in canvas units. For example, 4000x2000 gives 5.56, which is clamped to 4, and
  // an offsetX of (4000 - 2880) / 2 / 4 = 140. For 200x100 the scale rises to 0.4, and the offsetX
  // is (200 - 288) / 2 / 0.4 = -110.
  const Case cases[] = {
      {720, 320, 1.0f, 0.0f, 0.0f},      {1440, 320, 1.0f, 360.0f, 0.0f},
      {200, 100, 0.4f, -110.0f, -35.0f}, {1080, 480, 1.5f, 0.0f, 0.0f},
      {720, 640, 1.0f, 0.0f, 160.0f},    {2160, 960, 3.0f, 0.0f, 0.0f},
      {4000, 2000, 4.0f, 140.0f, 90.0f}, {1, 1, 0.4f, -358.75f, -158.75f},
  };
  for (const Case& c : cases) {
    const FrameGeometry g = ComputeFrameGeometry(c.w, c.h);
    EXPECT_FLOAT_EQ(g.scale, c.scale) << c.w << "x" << c.h;
    EXPECT_FLOAT_EQ(g.offsetX, c.offsetX) << c.w << "x" << c.h;
    EXPECT_FLOAT_EQ(g.offsetY, c.offsetY) << c.w << "x" << c.h;
  }
}

// ---- Texts ----

TEST(EditorLayout, SliderValueTexts) {
  struct Case {
    int row;
    double value;
    const char* text;
  };
  // Rows 0 and 3 show two decimals, rows 1 and 2 one; 6.125, exact in binary, becomes 6.12, not
  // 6.13.
  const Case cases[] = {
      {0, 0.5, "0.50"},    {3, -24.0, "-24.00"}, {1, 5.0, "5.0"},  {2, 2000.0, "2000.0"},
      {1, 3.16228, "3.2"}, {3, 6.125, "6.12"},   {0, 1.0, "1.00"}, {2, 80.0, "80.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(SliderValueText(c.row, c.value), c.text);
  EXPECT_EQ(SliderValueText(3, 1.0e300).size(), 31u);  // cut to 31 characters
  // Row 4 is no slider and gives an empty text.
  EXPECT_EQ(SliderValueText(4, 1.0), "");
}

TEST(EditorLayout, RoleShownIsTheIntegerPart) {
  struct Case {
    double value;
    int role;
  };
  // Roles run from 0 to 2, and the value is cut toward zero, so 1.99 shows 1 and -0.5 shows 0;
  // 3.0, -1.0, huge values and NaN give -1.
  const Case cases[] = {{0.0, 0},    {1.0, 1},
                        {2.0, 2},    {1.99, 1},
                        {2.5, 2},    {-0.5, 0},
                        {3.0, -1},   {-1.0, -1},
                        {1e300, -1}, {std::numeric_limits<double>::quiet_NaN(), -1}};
  for (const Case& c : cases) EXPECT_EQ(RoleShown(c.value), c.role) << c.value;
}

// The switch shows the timing the plug-in takes from the value: Aligned from 0.5 up.
TEST(EditorLayout, TimingShownAsThePlugInReadsIt) {
  struct Case {
    double value;
    int timing;
  };
  // NaN lies on neither side of 0.5 and gives -1; any other value, however far out, is Live below
  // 0.5 and Aligned from 0.5 up.
  const Case cases[] = {{0.0, kTimingLive},
                        {1.0, kTimingAligned},
                        {0.49, kTimingLive},
                        {0.5, kTimingAligned},
                        {-3.0, kTimingLive},
                        {7.0, kTimingAligned},
                        {std::numeric_limits<double>::quiet_NaN(), -1}};
  for (const Case& c : cases) EXPECT_EQ(TimingShown(c.value), c.timing) << c.value;
}

TEST(EditorLayout, NameLine) {
  EditorFrameState s = DefaultState();
  EXPECT_EQ(NameLineText(s), "Pulsetide #1");
  // While editing, the buffer is shown with a bar after it as the cursor, even when the buffer is
  // empty.
  s.editing = true;
  s.editBuffer = "Kick";
  EXPECT_EQ(NameLineText(s), "Kick|");
  s.editBuffer = "";
  EXPECT_EQ(NameLineText(s), "|");
  s.editBuffer.assign(200, 'x');
  EXPECT_EQ(NameLineText(s), std::string(95, 'x'));  // at most 95 bytes, the bar cut first
}

// One peer line: the peers listed, the selected peer's id (0 for none), the name stored for it,
// and the expected text and warning flag.
struct PeerCase {
  const char* what;
  std::vector<PTInstanceInfo> peers;
  uint64_t selected;
  const char* persisted;
  const char* text;
  bool warning;
};

TEST(EditorLayout, PeerLineTexts) {
  // The case names read the third argument of Peer as the role: 0 sender, 1 receiver, 2 both. The
  // count is the number of listed peers; a selected receiver replaces the count with receive-only!
  // and sets the warning. An empty name falls back to the stored name, then to ?, and a selection
  // of 0 shows (none) whatever name is stored.
  const PeerCase cases[] = {
      {"no peer",
       {Peer(1, "Drums", 0)},
       0,
       "Drums",
       "Peer: (none)  \xC2\xB7 click to cycle",
       false},
      {"listed sender",
       {Peer(1, "Drums", 0), Peer(2, "Bass", 2)},
       1,
       "",
       "Peer: Drums  \xC2\xB7 2 available",
       false},
      {"listed both", {Peer(2, "Bass", 2)}, 2, "", "Peer: Bass  \xC2\xB7 1 available", false},
      {"listed receiver",
       {Peer(1, "Drums", 0), Peer(3, "Pad", 1)},
       3,
       "",
       "Peer: Pad  \xC2\xB7 receive-only!",
       true},
      {"empty name, persisted",
       {Peer(4, "", 0)},
       4,
       "Old name",
       "Peer: Old name  \xC2\xB7 1 available",
       false},
      {"empty name, nothing persisted",
       {Peer(4, "", 0)},
       4,
       "",
       "Peer: ?  \xC2\xB7 1 available",
       false},
      {"empty name of a receiver",
       {Peer(4, "", 1)},
       4,
       "",
       "Peer: ?  \xC2\xB7 receive-only!",
       true},
      {"not listed", {Peer(1, "Drums", 0)}, 9, "Gone", "Peer: Gone  \xC2\xB7 1 available", false},
      {"not listed, no list", {}, 9, "", "Peer: ?  \xC2\xB7 0 available", false},
  };
  for (const PeerCase& c : cases) {
    EditorFrameState s = DefaultState();
    s.peers = c.peers;
    s.selectedPeer = c.selected;
    s.persistedPeerName = c.persisted;
    const PeerLine line = MakePeerLine(s);
    EXPECT_EQ(line.text, c.text) << c.what;
    EXPECT_EQ(line.warning, c.warning) << c.what;
  }
}

// An instance that found every slot of the registry in use says so on its peer line until it
// gets one, with the peer it waits for.
TEST(EditorLayout, PeerLineWhileTheRegistryIsFull) {
  EditorFrameState s = DefaultState();
  // A full registry replaces the count with its notice and sets the warning whether or not a peer
  // is selected; clearing the flag brings the count back.
  s.registryFull = true;
  PeerLine line = MakePeerLine(s);
  EXPECT_EQ(line.text, "Peer: (none)  \xC2\xB7 registry full, waiting for a slot");
  EXPECT_TRUE(line.warning);
  s.persistedPeerName = "Drums";
  s.peers = {Peer(1, "Drums", 0)};
  s.selectedPeer = 1;
  line = MakePeerLine(s);
  EXPECT_EQ(line.text, "Peer: Drums  \xC2\xB7 registry full, waiting for a slot");
  EXPECT_TRUE(line.warning);
  s.registryFull = false;
  EXPECT_EQ(MakePeerLine(s).text, "Peer: Drums  \xC2\xB7 1 available");
}

// A registry name field without its terminator is read up to the field's end, never past it.
TEST(EditorLayout, PeerNameFieldWithoutTerminator) {
  EditorFrameState s = DefaultState();
  PTInstanceInfo p = Peer(1, "", 0);
  // Fills the whole name array with no terminating zero, so the expected name is exactly sizeof
  // p.name characters long.
  std::memset(p.name, 'n', sizeof p.name);
  s.peers = {p};
  s.selectedPeer = 1;
  EXPECT_EQ(MakePeerLine(s).text,
            "Peer: " + std::string(sizeof p.name, 'n') + "  \xC2\xB7 1 available");
}

// ---- Envelope area ----

TEST(EditorLayout, ScopeColumns) {
  // An empty input gives no columns at all, not kScopeColumns columns of zero.
  EXPECT_TRUE(ScopeColumnHeights({}).empty());

  const std::vector<float> zeros = ScopeColumnHeights(std::vector<float>(kScopePoints, 0.0f));
  ASSERT_EQ(zeros.size(), static_cast<size_t>(kScopeColumns));
  for (float h : zeros) EXPECT_EQ(h, 0.0f);

  // One value of 1.0 among zeros: one column, 84 units high.
  std::vector<float> spike(kScopePoints, 0.0f);
  // Points map to columns in proportion: point 3000 lands in column 3000 * kScopeColumns /
  // kScopePoints, and the tallest value is drawn 84 units high.
  spike[3000] = 1.0f;
  const std::vector<float> one = ScopeColumnHeights(spike);
  for (int k = 0; k < kScopeColumns; ++k) {
    EXPECT_EQ(one[static_cast<size_t>(k)], k == 3000 * kScopeColumns / kScopePoints ? 84.0f : 0.0f)
        << k;
  }

  // The newest value lands in the rightmost column, the oldest in the leftmost.
  std::vector<float> ends(kScopePoints, 0.0f);
  ends.front() = 0.5f;
  ends.back() = 1.0f;
  const std::vector<float> e = ScopeColumnHeights(ends);
  EXPECT_FLOAT_EQ(e.front(), 42.0f);
  EXPECT_FLOAT_EQ(e.back(), 84.0f);

  // Small values are not magnified beyond 0.05 = 84 units; negatives show as 0.
  std::vector<float> quiet(kScopePoints, 0.01f);
  // Column 0 holds this negative point and other points of 0.01, and must still reach 16.8.
  quiet[0] = -3.0f;
  const std::vector<float> q = ScopeColumnHeights(quiet);
  EXPECT_FLOAT_EQ(q[1], 0.01f * 84.0f / 0.05f);
  EXPECT_FLOAT_EQ(q[0], 0.01f * 84.0f / 0.05f);  // the column's other values carry it

  // Values that are no numbers count as 0 and leave the scale alone.
  std::vector<float> bad(kScopePoints, 0.0f);
  bad[10] = kNaN;
  bad[20] = kInf;
  bad[30] = -kInf;
  // With NaN and the infinities ignored, 0.5 is the largest value and sets the scale, so its
  // column reaches the full 84 units.
  bad[4000] = 0.5f;
  const std::vector<float> b = ScopeColumnHeights(bad);
  for (size_t k = 0; k < b.size(); ++k) {
    EXPECT_TRUE(std::isfinite(b[k])) << k;
    EXPECT_LE(b[k], 84.0f) << k;
  }
  EXPECT_FLOAT_EQ(b[4000 * kScopeColumns / kScopePoints], 84.0f);

  // Fewer values than columns: columns without a value of their own stay at 0.
  std::vector<float> few(100, 1.0f);
  // With 100 points and more columns than that, each point fills one column of its own, and the
  // other columns stay at 0.
  const std::vector<float> f = ScopeColumnHeights(few);
  int filled = 0;
  for (float h : f) filled += h > 0.0f ? 1 : 0;
  EXPECT_EQ(filled, 100);
}

}  // namespace
}  // namespace pulsetide::test
