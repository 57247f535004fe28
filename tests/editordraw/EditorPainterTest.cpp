// Frames drawn off-screen: reference images, pixel checks of the geometry, the edge cases of the
// picture, and incremental repaints against full ones.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <utility>

#include "EditorDrawTestUtil.h"

namespace pulsetide::test {
namespace {

// ---- Reference frames ----

class ReferenceFrameTest : public testing::TestWithParam<ReferenceCase> {};

TEST_P(ReferenceFrameTest, MatchesReferenceImage) {
  const ReferenceCase& c = GetParam();
  EditorPainter painter(c.withFont);
  ASSERT_EQ(painter.HasFont(), c.withFont) << "the tests need a font (fonts-liberation)";
  painter.Paint(c.state);
  const Frame frame = Snapshot(painter);
  const std::string file = std::string(c.name) + ".png";
  ASSERT_TRUE(SavePng(frame, std::string(PT_EDITORDRAW_OUTPUT) + "/" + file));
  const std::string reference = std::string(PT_EDITORDRAW_REFERENCES) + "/" + file;
  if (gWriteReferences) {
    ASSERT_TRUE(SavePng(frame, reference));
    GTEST_SKIP() << "wrote " << reference;
  }
  const Frame expected = LoadPng(reference);
  ASSERT_EQ(expected.width, frame.width) << reference;
  ASSERT_EQ(expected.height, frame.height) << reference;
  const FrameDiff diff = Compare(expected, frame);
  // Text rasterisation may differ by a shade between library builds; the layout may not.
  EXPECT_LE(diff.visible, 40u) << "max channel difference " << diff.maxDiff << "; see "
                               << PT_EDITORDRAW_OUTPUT << "/" << file;
}

INSTANTIATE_TEST_SUITE_P(Frames, ReferenceFrameTest, testing::ValuesIn(ReferenceCases()),
                         [](const testing::TestParamInfo<ReferenceCase>& param) {
                           return std::string(param.param.name);
                         });

// ---- Geometry ----

EditorFrameState Sized(int w, int h) {
  EditorFrameState s = DefaultState();
  s.width = w;
  s.height = h;
  return s;
}

// A design point's pixel in a frame of the given geometry.
struct Probe {
  double x, y;  // design units; the pixel whose area starts there is read
  uint32_t expected;
  const char* what;
};

void CheckProbes(const Frame& f, const FrameGeometry& g, const std::vector<Probe>& probes) {
  for (const Probe& p : probes) {
    const int px = static_cast<int>(std::floor((p.x + g.offsetX) * g.scale));
    const int py = static_cast<int>(std::floor((p.y + g.offsetY) * g.scale));
    ASSERT_TRUE(px >= 0 && py >= 0 && px < f.width && py < f.height) << p.what;
    EXPECT_EQ(f.At(px, py), p.expected)
        << p.what << " at pixel " << px << ", " << py << ": " << std::hex << f.At(px, py);
  }
}

// Points of the default frame whose colour is exact at scale 1 (whole-unit edges).
std::vector<Probe> DesignProbes() {
  return {
      {0, 0, kPxClear, "window background"},
      {5, 150, kPxClear, "window background"},
      {719, 319, kPxClear, "bottom right corner"},
      {15, 20, kPxClear, "left of the logo square"},
      {16, 20, kPxAccent, "logo square, left edge"},
      {41, 20, kPxAccent, "logo square, right edge"},
      {42, 20, kPxClear, "right of the logo square"},
      {28, 8, kPxClear, "above the logo square"},
      {28, 9, kPxAccent, "logo square, top edge"},
      {28, 34, kPxAccent, "logo square, bottom edge"},
      {28, 35, kPxClear, "below the logo square"},
      {171, 57, kPxPanel, "peer line, left end"},
      {549, 57, kPxPanel, "peer line, right end"},
      {550, 57, kPxClear, "right of the peer line"},
      {55, 96, kPxClear, "left of the Sensitivity slider"},
      {56, 96, kPxAccent, "Sensitivity fill, left end"},
      {125, 96, kPxAccent, "Sensitivity fill (70 units), right end"},
      {126, 96, kPxPanel, "Sensitivity track after the fill"},
      {195, 96, kPxPanel, "Sensitivity track, right end"},
      {196, 96, kPxClear, "between the sliders"},
      {290, 96, kPxAccent, "Attack fill (79.3 units), last whole pixel"},
      {292, 96, kPxPanel, "Attack track after the fill"},
      {431, 96, kPxAccent, "Release fill (64.8 units), last whole pixel"},
      {433, 96, kPxPanel, "Release track after the fill"},
      {593, 96, kPxAccent, "Mix fill (70 units), right end"},
      {594, 96, kPxPanel, "Mix track after the fill"},
      {663, 96, kPxPanel, "Mix track, right end"},
      {230, 157, kPxPanel, "role selector, Sender not selected"},
      {420, 157, kPxAccent, "role selector, Both selected"},
      {215, 164, kPxClear, "left of the role selector"},
      {523, 164, kPxClear, "between the role selector and the timing switch"},
      {524, 164, kPxPanel, "timing switch, left edge"},
      {530, 157, kPxAccent, "timing switch, Live selected"},
      {600, 157, kPxPanel, "timing switch, Aligned not selected"},
      {663, 164, kPxPanel, "timing switch, right edge"},
      {664, 164, kPxClear, "right of the timing switch"},
      {16, 250, kPxScopeBack, "scope box, left edge"},
      {703, 250, kPxScopeBack, "scope box, right edge"},
      {704, 250, kPxClear, "right of the scope box"},
      {360, 208, kPxScopeBack, "scope box, top edge"},
      {360, 303, kPxScopeBack, "scope box, bottom edge"},
      {360, 304, kPxClear, "below the scope box"},
  };
}

TEST(EditorPainterGeometry, DesignSizeDrawsAtScaleOne) {
  EditorPainter painter;
  const PixelRect all = painter.Paint(Sized(720, 320));
  EXPECT_EQ(all.x, 0);
  EXPECT_EQ(all.y, 0);
  EXPECT_EQ(all.w, 720);
  EXPECT_EQ(all.h, 320);
  const FrameGeometry g = painter.Geometry();
  EXPECT_EQ(g.scale, 1.0f);
  EXPECT_EQ(g.offsetX, 0.0f);
  EXPECT_EQ(g.offsetY, 0.0f);
  const Frame f = Snapshot(painter);
  ASSERT_EQ(f.width, 720);
  ASSERT_EQ(f.height, 320);
  CheckProbes(f, g, DesignProbes());
}

// 1440 by 320: the canvas at scale 1, centred between two 360-pixel margins.
TEST(EditorPainterGeometry, WideWindowCentresTheCanvas) {
  EditorPainter painter;
  painter.Paint(Sized(1440, 320));
  const FrameGeometry g = painter.Geometry();
  EXPECT_EQ(g.scale, 1.0f);
  EXPECT_EQ(g.offsetX, 360.0f);
  EXPECT_EQ(g.offsetY, 0.0f);
  const Frame f = Snapshot(painter);
  ASSERT_EQ(f.width, 1440);
  CheckProbes(f, g, DesignProbes());
  // The margins hold nothing but the background.
  for (int y = 0; y < 320; ++y) {
    for (int x : {0, 180, 359, 1080, 1300, 1439}) {
      ASSERT_EQ(f.At(x, y), kPxClear) << x << ", " << y;
    }
  }
  // The frame is the design-size frame shifted by the margin (the logo's filtered samples may
  // round differently by one step).
  const Frame design = Render(Sized(720, 320));
  for (int y = 0; y < 320; ++y) {
    for (int x = 0; x < 720; ++x) {
      ASSERT_LE(ChannelDiff(f.At(x + 360, y), design.At(x, y)), 1) << x << ", " << y;
    }
  }
}

// 200 by 100: the scale stops at 0.4 and the canvas overflows the window, centred.
TEST(EditorPainterGeometry, SmallWindowClampsTheScale) {
  EditorPainter painter;
  painter.Paint(Sized(200, 100));
  const FrameGeometry g = painter.Geometry();
  EXPECT_FLOAT_EQ(g.scale, 0.4f);
  EXPECT_FLOAT_EQ(g.offsetX, -110.0f);
  EXPECT_FLOAT_EQ(g.offsetY, -35.0f);
  const Frame f = Snapshot(painter);
  ASSERT_EQ(f.width, 200);
  ASSERT_EQ(f.height, 100);
  // Each probe's pixel covers 2.5 by 2.5 design units, all inside one shape.
  CheckProbes(f, g,
              {
                  {110, 35, kPxClear, "top left pixel"},
                  {607.5, 140, kPxClear, "right edge, below the Mix label"},
                  {607.5, 152.5, kPxPanel, "right edge, the timing switch"},
                  {175, 50, kPxPanel, "peer line, left end"},
                  {235, 97.5, kPxAccent, "Attack fill"},
                  {322.5, 97.5, kPxPanel, "Attack track"},
                  {300, 250, kPxScopeBack, "scope box"},
                  {410, 280, kPxScopeBack, "scope box, bottom row of the window"},
              });
}

// ---- Edge cases of the picture ----

int ChannelOf(uint32_t px, int shift) {
  return static_cast<int>((px >> shift) & 0xFFu);
}

// Pixels of a design rectangle in a 720 by 320 frame.
std::vector<uint32_t> Area(const Frame& f, int x0, int y0, int x1, int y1) {
  std::vector<uint32_t> out;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) out.push_back(f.At(x, y));
  }
  return out;
}

size_t CountOf(const std::vector<uint32_t>& pixels, uint32_t colour) {
  return static_cast<size_t>(std::count(pixels.begin(), pixels.end(), colour));
}

TEST(EditorPainterPicture, OneSpikeIsOneColumn84UnitsHigh) {
  EditorFrameState s = DefaultState();
  s.scope.assign(kScopePoints, 0.0f);
  s.scope[3000] = 1.0f;
  const Frame f = Render(s);
  // The spike's column (338 of 676) sits at x = 22 + 676 * 338 / 675 = 360.5; its top at
  // 298 - 84 = 214.
  int top = -1;
  int left = 720;
  int right = -1;
  for (int y = 209; y < 303; ++y) {
    for (int x = 23; x < 697; ++x) {  // inside the box's rounded corners
      if (f.At(x, y) != kPxScopeBack) {
        if (top < 0) top = y;
        left = std::min(left, x);
        right = std::max(right, x);
      }
    }
  }
  EXPECT_EQ(top, 214);
  EXPECT_GE(left, 359);
  EXPECT_LE(right, 361);
}

TEST(EditorPainterPicture, EmptyScopeShowsTheBoxAndCaptionOnly) {
  EditorFrameState s = DefaultState();
  const Frame empty = Render(s);
  for (uint32_t px : Area(empty, 20, 212, 700, 300)) ASSERT_EQ(px, kPxScopeBack);
  // A buffer of zeros lies flat on the baseline: nothing shows above it.
  s.scope.assign(kScopePoints, 0.0f);
  EXPECT_EQ(Render(s), empty);
  // Any envelope shows.
  s.scope = GrooveScope();
  EXPECT_NE(CountOf(Area(Render(s), 20, 212, 700, 300), kPxScopeBack), 680u * 88u);
}

TEST(EditorPainterPicture, OutOfRangeValuesFillNoMoreThanTheTrack) {
  EditorFrameState s = DefaultState();
  s.params[3] = 30.0;    // Mix above its range
  s.params[0] = -1.0;    // Sensitivity below
  s.params[1] = 1.0e9;   // Attack far above
  s.params[2] = -100.0;  // Release below, on a logarithmic track
  const Frame f = Render(s);
  EditorFrameState beyond = s;  // beyond single precision: the same fills
  beyond.params[3] = 1.0e300;
  beyond.params[0] = -1.0e300;
  beyond.params[1] = std::numeric_limits<double>::infinity();
  beyond.params[2] = -std::numeric_limits<double>::infinity();
  const Frame g = Render(beyond);
  EXPECT_EQ(Area(g, 16, 88, 704, 100), Area(f, 16, 88, 704, 100));
  CheckProbes(f, FrameGeometry{},
              {
                  {663, 96, kPxAccent, "Mix filled to the end"},
                  {664, 96, kPxClear, "nothing after the Mix track"},
                  {57, 96, kPxPanel, "Sensitivity not filled"},
                  {351, 96, kPxAccent, "Attack filled to the end"},
                  {352, 96, kPxClear, "nothing after the Attack track"},
                  {369, 96, kPxPanel, "Release not filled"},
              });
}

TEST(EditorPainterPicture, PeerLineColours) {
  EditorFrameState s = DefaultState();
  s.peers = {Peer(1, "Drums", 0), Peer(2, "Pad", 1)};
  s.selectedPeer = 1;
  const std::vector<uint32_t> normal = Area(Render(s), 170, 44, 550, 70);
  EXPECT_GT(CountOf(normal, kPxText), 10u);
  EXPECT_EQ(CountOf(normal, kPxWarning), 0u);
  s.selectedPeer = 2;  // a Receiver publishes nothing: warning colour
  const std::vector<uint32_t> warning = Area(Render(s), 170, 44, 550, 70);
  EXPECT_GT(CountOf(warning, kPxWarning), 10u);
  EXPECT_EQ(CountOf(warning, kPxText), 0u);
}

// The host sets Timing (automation, a loaded state): the switch shows it and nothing else
// changes; on the painter of an open editor only the switch is painted again.
TEST(EditorPainterPicture, TimingFromTheHostShowsOnTheSwitchOnly) {
  const Frame live = Render(DefaultState());
  EditorFrameState s = DefaultState();
  s.params[5] = 1.0;
  const Frame aligned = Render(s);
  CheckProbes(aligned, FrameGeometry{},
              {
                  {530, 157, kPxPanel, "Live not selected"},
                  {600, 157, kPxAccent, "Aligned selected"},
                  {660, 157, kPxAccent, "Aligned selected, right end"},
              });
  // The switch's panel (524..664 by 152..176) and its antialiased edge.
  const auto inSwitch = [](int x, int y) { return x >= 523 && x <= 664 && y >= 151 && y <= 176; };
  size_t changed = 0;
  for (int y = 0; y < live.height; ++y) {
    for (int x = 0; x < live.width; ++x) {
      if (inSwitch(x, y))
        changed += aligned.At(x, y) != live.At(x, y) ? 1 : 0;
      else
        ASSERT_EQ(aligned.At(x, y), live.At(x, y)) << x << ", " << y;
    }
  }
  EXPECT_GT(changed, 2u * 60u * 18u) << "both plates and both words change";

  EditorPainter painter;
  painter.Paint(DefaultState());
  const PixelRect r = painter.Paint(s);
  EXPECT_EQ(Snapshot(painter), aligned);
  EXPECT_GE(r.x, 521);
  EXPECT_GE(r.y, 149);
  EXPECT_LE(r.x + r.w, 667);
  EXPECT_LE(r.y + r.h, 179);
}

TEST(EditorPainterPicture, RenamingShowsTheTypedNameInAccentAndHidesTheHint) {
  EditorFrameState s = DefaultState();
  const Frame idle = Render(s);
  EXPECT_EQ(CountOf(Area(idle, 180, 2, 540, 27), kPxAccent), 0u);
  EXPECT_LT(CountOf(Area(idle, 300, 28, 420, 37), kPxClear), 120u * 9u);  // the hint
  s.editing = true;
  s.editBuffer = "Snare";
  const Frame renaming = Render(s);
  EXPECT_GT(CountOf(Area(renaming, 180, 2, 540, 27), kPxAccent), 10u);
  EXPECT_EQ(CountOf(Area(renaming, 180, 2, 540, 27), kPxText), 0u);
  EXPECT_EQ(CountOf(Area(renaming, 300, 28, 420, 37), kPxClear), 120u * 9u);  // no hint
}

// Bytes that start no valid UTF-8 sequence (as Backspace after a two-byte character leaves them)
// are skipped, and drawing goes on.
TEST(EditorPainterPicture, InvalidUtf8IsSkipped) {
  EditorFrameState s = DefaultState();
  s.editing = true;
  s.editBuffer = "Caf\xC3";
  EditorPainter painter;
  painter.Paint(s);
  EditorFrameState clean = s;
  clean.editBuffer = "Caf";
  EXPECT_EQ(Snapshot(painter), Render(clean));
  s.editBuffer = "Caf\xC3\xA9";
  painter.Paint(s);
  EXPECT_EQ(Snapshot(painter), Render(s));
  EXPECT_NE(Render(s), Render(clean));
}

TEST(EditorPainterPicture, HeldGripHighlightsAndKeepsItsTooltip) {
  EditorFrameState held = DefaultState();
  held.active = kHitResize;
  held.hover = kHitPeer;  // the pointer moved on while the button is down
  EditorFrameState hovered = DefaultState();
  hovered.hover = kHitResize;
  const Frame f = Render(held);
  EXPECT_EQ(f, Render(hovered));
  // The grip's strokes: accent at width 1.5 cover the pixels their middle line crosses.
  EXPECT_EQ(f.At(715, 316), kPxAccent);
  const Frame idle = Render(DefaultState());
  EXPECT_NE(idle.At(715, 316), kPxAccent);
  EXPECT_LE(ChannelDiff(idle.At(715, 316), kPxMuted), 30);
  // The tooltip line: present when held, empty otherwise.
  EXPECT_LT(CountOf(Area(f, 16, 305, 300, 318), kPxClear), 284u * 13u);
  EXPECT_EQ(CountOf(Area(idle, 16, 305, 300, 318), kPxClear), 284u * 13u);
}

TEST(EditorPainterPicture, WithoutFontShapesOnly) {
  EditorFrameState s = DefaultState();
  s.hover = kHitScope;
  s.scope = GrooveScope();
  EditorPainter painter(false);
  EXPECT_FALSE(painter.HasFont());
  painter.Paint(s);
  const Frame f = Snapshot(painter);
  // No name, hint, caption or tooltip.
  EXPECT_EQ(CountOf(Area(f, 180, 0, 540, 40), kPxClear), 360u * 40u);
  EXPECT_EQ(CountOf(Area(f, 16, 194, 300, 207), kPxClear), 284u * 13u);
  EXPECT_EQ(CountOf(Area(f, 16, 305, 700, 320), kPxClear), 684u * 15u);
  // Shapes, logo and envelope as with a font.
  const Frame withFont = Render(s);
  for (const auto& [x0, y0, x1, y1] : {std::array<int, 4>{16, 9, 42, 35},         // logo
                                       std::array<int, 4>{16, 210, 704, 300}}) {  // scope
    EXPECT_EQ(Area(f, x0, y0, x1, y1), Area(withFont, x0, y0, x1, y1));
  }
}

TEST(EditorPainterPicture, LogoMarkShowsOnTheSquare) {
  const Frame f = Render(DefaultState());
  // The mark's tall transient, dark on the orange square.
  const uint32_t px = f.At(22, 22);
  EXPECT_LT(ChannelOf(px, 16), 80) << std::hex << px;
  EXPECT_LT(ChannelOf(px, 8), 80) << std::hex << px;
}

TEST(EditorPainterPicture, WindowSizesOutsideTheImageRange) {
  EditorPainter painter;
  EXPECT_TRUE(painter.Paint(Sized(0, 320)).Empty());
  EXPECT_EQ(painter.Pixels(), nullptr);
  EXPECT_TRUE(painter.Paint(Sized(-5, -5)).Empty());
  const PixelRect r = painter.Paint(Sized(720, 320));
  EXPECT_EQ(r.w, 720);
  EXPECT_EQ(Snapshot(painter), Render(Sized(720, 320)));
  painter.Paint(Sized(40000, 10));
  EXPECT_EQ(painter.Width(), 8192);
  EXPECT_EQ(painter.Height(), 10);
  EXPECT_TRUE(painter.Paint(Sized(40000, 10)).Empty());  // the same window: nothing changed
}

// ---- Incremental repaints ----

// Frames painted one after another on one painter equal fresh full paints of the same states.
TEST(EditorPainterIncremental, EqualsFullRepaint) {
  std::vector<EditorFrameState> states;
  EditorFrameState s = DefaultState();
  states.push_back(s);
  s.hover = kHitAttack;
  states.push_back(s);
  s.params[1] = 40.0;
  states.push_back(s);
  s.scope = GrooveScope();
  states.push_back(s);
  s.editing = true;
  s.editBuffer = "Snare";
  states.push_back(s);
  s.peers = {Peer(5, "Drums", 0)};
  s.selectedPeer = 5;
  states.push_back(s);

  EditorPainter incremental;
  for (size_t i = 0; i < states.size(); ++i) {
    incremental.Paint(states[i]);
    EXPECT_EQ(Snapshot(incremental), Render(states[i])) << "state " << i;
  }
  EXPECT_TRUE(incremental.Paint(states.back()).Empty());
}

// A long run of changing states: every frame equals a full repaint, the pixels outside the
// returned rectangle are those of the previous frame, and an unchanged state changes nothing.
TEST(EditorPainterIncremental, RandomStatesMatchFullRepaints) {
  uint32_t seed = 12345;
  const auto next = [&](uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  const std::vector<std::vector<float>> scopes = {
      {}, GrooveScope(), GrooveScope(3, 0.9f), std::vector<float>(kScopePoints, 0.0f)};
  const char* const names[] = {"Pulsetide #1", "Kick",
                               "A much longer name for this track \xE2\x80\x94 ok", ""};
  const std::vector<std::vector<PTInstanceInfo>> peerLists = {
      {}, {Peer(1, "Drums", 0)}, {Peer(1, "Drums", 0), Peer(2, "Pad", 1), Peer(3, "", 2)}};
  const int sizes[][2] = {{720, 320}, {1440, 320}, {900, 400}, {200, 100}};

  EditorFrameState s = DefaultState();
  EditorPainter painter;
  Frame previous;
  for (int step = 0; step < 120; ++step) {
    const uint32_t what = next(12);
    switch (what) {
      case 0:
      case 1:
        s.params[next(4)] = static_cast<double>(next(4000)) / 10.0 - 100.0;
        break;
      case 2:
        s.params[4] = static_cast<double>(next(4));
        break;
      case 3:
        s.scope = scopes[next(4)];
        if (!s.scope.empty()) s.scope[next(kScopePoints)] = static_cast<float>(next(100)) / 50.0f;
        break;
      case 4:
        s.editing = !s.editing;
        s.editBuffer = names[next(4)];
        break;
      case 5:
        s.instanceName = names[next(4)];
        break;
      case 6:
        s.peers = peerLists[next(3)];
        s.selectedPeer = next(4);
        s.persistedPeerName = names[next(4)];
        break;
      case 7:
        s.hover = static_cast<int>(next(kHitRegionCount + 1)) - 1;
        break;
      case 8:
        s.active = static_cast<int>(next(kHitRegionCount + 1)) - 1;
        break;
      case 9:
        if (next(4) == 0) {
          const auto& size = sizes[next(4)];
          s.width = size[0];
          s.height = size[1];
        }
        break;
      case 10:
        s.params[5] = static_cast<double>(next(2));
        break;
      default:
        break;  // unchanged
    }
    const PixelRect r = painter.Paint(s);
    const Frame now = Snapshot(painter);
    ASSERT_EQ(now, Render(s)) << "step " << step << " change " << what;
    if (previous.width == now.width && previous.height == now.height) {
      for (int y = 0; y < now.height; ++y) {
        for (int x = 0; x < now.width; ++x) {
          const bool inside = x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
          if (!inside) {
            ASSERT_EQ(now.At(x, y), previous.At(x, y)) << "step " << step;
          }
        }
      }
    } else {
      EXPECT_EQ(r.x, 0);
      EXPECT_EQ(r.y, 0);
      EXPECT_EQ(r.w, now.width);
      EXPECT_EQ(r.h, now.height);
    }
    EXPECT_TRUE(painter.Paint(s).Empty()) << "step " << step;
    previous = now;
  }
}

// A moving scope repaints the scope box and nothing else.
TEST(EditorPainterIncremental, MovingScopeRepaintsOnlyTheScopeBox) {
  for (const auto& [w, h] : {std::pair{720, 320}, std::pair{2160, 960}}) {
    EditorFrameState s = Sized(w, h);
    s.scope = GrooveScope();
    EditorPainter painter;
    painter.Paint(s);
    std::rotate(s.scope.begin(), s.scope.begin() + 67, s.scope.end());
    const PixelRect r = painter.Paint(s);
    const FrameGeometry g = painter.Geometry();
    // The box spans design 16..704 by 208..304; allow a margin of 2 units and 2 pixels.
    EXPECT_GE(r.x, (16 - 2 + g.offsetX) * g.scale - 2) << w;
    EXPECT_GE(r.y, (208 - 2 + g.offsetY) * g.scale - 2) << w;
    EXPECT_LE(r.x + r.w, (704 + 2 + g.offsetX) * g.scale + 2) << w;
    EXPECT_LE(r.y + r.h, (304 + 2 + g.offsetY) * g.scale + 2) << w;
    EXPECT_FALSE(r.Empty());
  }
}

}  // namespace
}  // namespace pulsetide::test
