// The editor's frames painted with the Windows back ends, compared with the Linux reference frames
// (tests/editordraw/reference) through geometry probes, and repeated exactly.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Canvas.h"
#include "EditorPainter.h"
#include "FontLookup.h"
#include "LogoPng.h"
#include "ReferenceStates.h"
#include "WinFrames.h"
#include "WinImage.h"

namespace pulsetide::test {
namespace {

// The back ends, by name. Direct2D cannot make its render target under Wine without an X display:
// its tests skip there (run the program under xvfb-run to cover it; see README.md).
std::unique_ptr<draw::Canvas> MakeCanvas(const std::string& backend) {
  return backend == "direct2d" ? draw::CreateDirect2DCanvas() : draw::CreateGdiplusCanvas();
}

int Channel(uint32_t p, int shift) {
  return static_cast<int>((p >> shift) & 0xFFu);
}

int PixelDiff(uint32_t a, uint32_t b) {
  int worst = 0;
  for (int shift = 0; shift < 24; shift += 8) {
    worst = std::max(worst, std::abs(Channel(a, shift) - Channel(b, shift)));
  }
  return worst;
}

// ---- Geometry probes ----

// The positions along a line of pixels where the colour steps by more than step in a channel.
std::vector<int> Edges(const Frame& f, bool row, int at, int from, int to, int step) {
  std::vector<int> edges;
  for (int i = from + 1; i < to; ++i) {
    const uint32_t a = row ? f.At(i - 1, at) : f.At(at, i - 1);
    const uint32_t b = row ? f.At(i, at) : f.At(at, i);
    if (PixelDiff(a, b) > step && (edges.empty() || edges.back() != i - 1)) edges.push_back(i);
  }
  return edges;
}

// The largest distance from an edge of a to the nearest edge of b.
int EdgeDistance(const std::vector<int>& a, const std::vector<int>& b) {
  int worst = 0;
  for (int e : a) {
    int best = 1 << 20;
    for (int g : b) best = std::min(best, std::abs(e - g));
    worst = std::max(worst, best);
  }
  return worst;
}

// The box of the pixels within [x0, x1) x [y0, y1) that differ from the box's top-left pixel (the
// background there) by more than 64 in a channel; w 0 when there are none.
struct Ink {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool Empty() const { return x1 <= x0; }
};

Ink InkBox(const Frame& f, int x0, int y0, int x1, int y1) {
  const uint32_t back = f.At(x0, y0);
  Ink ink{x1, y1, x0, y0};
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      if (PixelDiff(f.At(x, y), back) <= 64) continue;
      ink.x0 = std::min(ink.x0, x);
      ink.y0 = std::min(ink.y0, y);
      ink.x1 = std::max(ink.x1, x + 1);
      ink.y1 = std::max(ink.y1, y + 1);
    }
  }
  return ink.x1 > ink.x0 ? ink : Ink{};
}

// The mean colour of each cell of a grid compared, the frame's cell shifted by up to one pixel
// each way (thin lines that land one pixel over); the largest channel difference of the best
// shift, over all cells.
double WorstCell(const Frame& a, const Frame& b, int cell, int* worstX, int* worstY) {
  double worst = 0.0;
  for (int y0 = 1; y0 + cell < a.height; y0 += cell) {
    for (int x0 = 1; x0 + cell < a.width; x0 += cell) {
      double best = 1e9;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          double sum[3] = {};
          for (int y = y0; y < y0 + cell && y + dy < a.height; ++y) {
            for (int x = x0; x < x0 + cell && x + dx < a.width; ++x) {
              for (int c = 0; c < 3; ++c) {
                sum[c] += Channel(a.At(x, y), 8 * c) - Channel(b.At(x + dx, y + dy), 8 * c);
              }
            }
          }
          double d = 0.0;
          for (double v : sum) d = std::max(d, std::abs(v) / (cell * cell));
          best = std::min(best, d);
        }
      }
      if (best > worst) {
        worst = best;
        *worstX = x0;
        *worstY = y0;
      }
    }
  }
  return worst;
}

struct LineProbe {
  bool row;
  int at, from, to;
  int step;  // the smallest colour step that counts as an edge
};

// Lines through shapes only (no text): box sides (the panel steps by 13 from the window's
// background), slider fills, the selected role and timing items (the thin separators, a step of
// 16, stay below that probe's step: the reference spreads them over two pixels).
constexpr LineProbe kLineProbes[] = {{true, 47, 0, 720, 8},    {true, 92, 0, 720, 8},
                                     {true, 155, 0, 720, 20},  {false, 60, 40, 200, 8},
                                     {false, 100, 40, 200, 8}, {false, 560, 40, 200, 8},
                                     {false, 230, 140, 212, 8}};

struct TextProbe {
  const char* what;
  int x0, y0, x1, y1;  // search box in pixels, its top-left pixel on the background
};

// Texts on plain backgrounds.
constexpr TextProbe kTextProbes[] = {
    {"name", 170, 3, 550, 25},         {"hint", 250, 27, 470, 38},
    {"peer line", 176, 47, 544, 68},   {"label 0", 57, 124, 195, 140},
    {"label 3", 525, 124, 663, 140},   {"timing label", 525, 178, 663, 196},
    {"caption", 18, 190, 320, 206},    {"tooltip", 2, 305, 700, 320},
    {"mark and maker", 46, 8, 110, 37}};

// The envelope's top edge in each column of the scope (its baseline where it has none).
std::vector<int> EnvelopeTops(const Frame& f) {
  std::vector<int> tops;
  for (int x = 22; x < 698; ++x) {
    int y = 212;
    while (y < 298 && PixelDiff(f.At(x, y), f.At(x, 300)) <= 40) ++y;
    tops.push_back(y);
  }
  return tops;
}

// The largest height difference of a column of a to the best of its neighbours in b (a column
// may land one pixel over), over the columns where a's envelope is smooth (its antialiased
// cliffs have partial heights of their own).
int WorstTop(const std::vector<int>& a, const std::vector<int>& b) {
  int worst = 0;
  for (size_t i = 1; i + 1 < a.size(); ++i) {
    if (std::abs(a[i] - a[i - 1]) > 2 || std::abs(a[i] - a[i + 1]) > 2) continue;
    int best = 1 << 20;
    for (size_t j = i - 1; j <= i + 1; ++j) best = std::min(best, std::abs(a[i] - b[j]));
    worst = std::max(worst, best);
  }
  return worst;
}

class WinDrawTest : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (MakeCanvas(GetParam()) == nullptr) {
      GTEST_SKIP() << GetParam() << " cannot make its render target here (Wine without a display)";
    }
  }
  std::unique_ptr<draw::Canvas> Canvas() const { return MakeCanvas(GetParam()); }

  draw::ComScope mCom;
};

// Tolerances. Shapes are geometry: their edges land within one pixel of the reference's
// (shapes are not antialiased here, the reference's are). Text is Liberation Sans on both sides
// here, but the rasterisers lay out glyph advances differently: ink boxes may be 2 pixels off
// vertically, and horizontally 2 pixels plus 5% of the text's width. The mean colour of every
// 16-pixel cell, allowing a one-pixel shift, stays within 16 of 255 per channel: a missing,
// recoloured or misplaced element (a slider fill, a box, a word) moves a cell by far more.
constexpr int kEdgeTolerance = 1;
constexpr int kTextVertical = 2;
constexpr double kCellTolerance = 16.0;

TEST_P(WinDrawTest, FramesMatchTheReferenceGeometry) {
  const std::string font = findSystemFont();
  ASSERT_FALSE(font.empty()) << "no sans font (fonts-liberation)";
  // The reference frames' text is Liberation Sans. Where the editor finds another family (Segoe
  // UI on Windows itself), only the shapes are compared.
  const bool sameFont = font == "Liberation Sans";
  if (!sameFont) std::printf("editor font %s: text and cells not compared\n", font.c_str());
  for (const ReferenceCase& c : ReferenceCases()) {
    SCOPED_TRACE(c.name);
    EditorPainter painter(c.withFont, Canvas());
    ASSERT_EQ(painter.HasFont(), c.withFont) << font;
    painter.Paint(c.state);
    const Frame frame = Snapshot(painter);
    const std::string file = std::string(c.name) + ".png";
    const std::string out = std::string(PT_WINDRAW_OUTPUT) + "/" + GetParam() + "/" + file;
    EXPECT_TRUE(WritePng(frame, out));
    const Frame reference = ReadPng(std::string(PT_EDITORDRAW_REFERENCES) + "/" + file);
    ASSERT_EQ(reference.width, frame.width);
    ASSERT_EQ(reference.height, frame.height);

    for (const LineProbe& p : kLineProbes) {
      const auto re = Edges(reference, p.row, p.at, p.from, p.to, p.step);
      const auto fe = Edges(frame, p.row, p.at, p.from, p.to, p.step);
      EXPECT_EQ(re.size(), fe.size()) << (p.row ? "row " : "column ") << p.at << "; see " << out;
      EXPECT_LE(std::max(EdgeDistance(re, fe), EdgeDistance(fe, re)), kEdgeTolerance)
          << (p.row ? "row " : "column ") << p.at << "; see " << out;
    }
    EXPECT_LE(WorstTop(EnvelopeTops(reference), EnvelopeTops(frame)), kEdgeTolerance)
        << "envelope; see " << out;
    for (const TextProbe& t :
         sameFont ? std::span<const TextProbe>(kTextProbes) : std::span<const TextProbe>()) {
      const Ink a = InkBox(reference, t.x0, t.y0, t.x1, t.y1);
      const Ink b = InkBox(frame, t.x0, t.y0, t.x1, t.y1);
      EXPECT_EQ(a.Empty(), b.Empty()) << t.what << "; see " << out;
      if (a.Empty() || b.Empty()) continue;
      const int horizontal = 2 + (a.x1 - a.x0) / 20;
      EXPECT_LE(std::abs(a.x0 - b.x0), horizontal) << t.what << "; see " << out;
      EXPECT_LE(std::abs(a.x1 - b.x1), horizontal) << t.what << "; see " << out;
      EXPECT_LE(std::abs(a.y0 - b.y0), kTextVertical) << t.what << "; see " << out;
      EXPECT_LE(std::abs(a.y1 - b.y1), kTextVertical) << t.what << "; see " << out;
    }
    int wx = 0;
    int wy = 0;
    if (sameFont) {
      EXPECT_LE(WorstCell(reference, frame, 16, &wx, &wy), kCellTolerance)
          << "cell at " << wx << "," << wy << "; see " << out;
    }
  }
}

// The probes see what they must: a frame against one with the first slider's fill 7 units
// longer and another role selected.
TEST_P(WinDrawTest, ProbesCatchALayoutChange) {
  EditorFrameState state = DefaultState();
  EditorPainter painter(true, Canvas());
  painter.Paint(state);
  const Frame base = Snapshot(painter);
  state.params[0] = 0.55;
  state.params[4] = 1.0;
  painter.Paint(state);
  const Frame changed = Snapshot(painter);
  EXPECT_GT(EdgeDistance(Edges(base, true, 92, 0, 720, 8), Edges(changed, true, 92, 0, 720, 8)),
            kEdgeTolerance);
  EXPECT_GT(EdgeDistance(Edges(base, true, 155, 0, 720, 20), Edges(changed, true, 155, 0, 720, 20)),
            kEdgeTolerance);
  int wx = 0;
  int wy = 0;
  EXPECT_GT(WorstCell(base, changed, 16, &wx, &wy), kCellTolerance);
}

// The same frame twice is the same bytes, and a frame reached through changes equals one painted
// whole (the painter repaints only what changed, clipped to it).
TEST_P(WinDrawTest, FramesRepeatExactly) {
  EditorPainter stepwise(true, Canvas());
  EditorPainter stepwiseNoFont(false, Canvas());
  for (const ReferenceCase& c : ReferenceCases()) {
    SCOPED_TRACE(c.name);
    EditorPainter first(c.withFont, Canvas());
    first.Paint(c.state);
    EditorPainter second(c.withFont, Canvas());
    second.Paint(c.state);
    const Frame whole = Snapshot(first);
    EXPECT_TRUE(whole == Snapshot(second));

    EditorPainter& painter = c.withFont ? stepwise : stepwiseNoFont;
    EditorFrameState between = c.state;
    between.hover = kHitMix;
    between.params[3] = 12.0;
    painter.Paint(between);
    EXPECT_FALSE(painter.Paint(c.state).Empty());
    EXPECT_TRUE(Snapshot(painter) == whole);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, WinDrawTest, testing::Values("gdiplus", "direct2d"),
                         [](const testing::TestParamInfo<const char*>& param) {
                           return std::string(param.param);
                         });

// Editors of several instances paint on their own UI threads at once, each starting and ending
// with its own canvas (GDI+ is started by the first canvas and shut down with the last).
TEST_P(WinDrawTest, PaintersOnSeveralThreads) {
  EditorFrameState s = DefaultState();
  s.scope = GrooveScope();
  s.hover = kHitScope;
  Frame expected;
  {
    EditorPainter painter(true, Canvas());
    painter.Paint(s);
    expected = Snapshot(painter);
  }
  constexpr int kThreads = 3;
  std::vector<Frame> frames(kThreads);
  std::vector<std::thread> threads;
  const std::string backend = GetParam();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2; ++round) {
        draw::ComScope com;
        EditorPainter painter(true, MakeCanvas(backend));
        EditorFrameState mine = s;
        for (int frame = 0; frame < 10; ++frame) {
          mine.params[0] = 0.01 * frame;
          mine.hover = frame % 2 == 0 ? kHitScope : kHitPeer;
          painter.Paint(mine);
        }
        painter.Paint(s);
        frames[static_cast<size_t>(t)] = Snapshot(painter);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Frame& f : frames) EXPECT_TRUE(f == expected);
}

// The editor's font on Windows: family names, the system's own spelling, never a substitute.
TEST(WinFontLookup, FamiliesByName) {
  const std::string font = findSystemFont();
  ASSERT_FALSE(font.empty());
  EXPECT_EQ(findSystemFont(), font);
  const std::string segoe = draw::FindFontFamily("Segoe UI");
  const std::string arial = draw::FindFontFamily("Arial");
  if (!segoe.empty()) {
    EXPECT_EQ(font, segoe);
  } else if (!arial.empty()) {
    EXPECT_EQ(font, arial);
  }
  EXPECT_EQ(draw::FindFontFamily("No Such Family Anywhere 7f3a"), "");
  EXPECT_EQ(draw::FindFontFamily(""), "");
  EXPECT_EQ(draw::FindFontFamily(nullptr), "");
  EXPECT_EQ(draw::FindFontFamily("liberation sans"), "Liberation Sans");  // fonts-liberation
  EXPECT_FALSE(draw::FindDefaultSans().empty());
}

// Text sizes run from descender to ascender and the anchor sits where the Canvas contract puts it:
// the ink of "H" (from the baseline up to the cap height) at size 100, measured on each back end.
TEST_P(WinDrawTest, TextAnchorsFollowTheContract) {
  std::unique_ptr<draw::Canvas> canvas = Canvas();
  ASSERT_TRUE(canvas->Resize(16, 16));
  if (!canvas->LoadFont("Liberation Sans")) GTEST_SKIP() << "the figures are Liberation Sans's";
  // Liberation Sans: ascender 0.905 em, descender 0.212 em; 100 units span 1.117 em.
  const double descent = 100.0 * 0.212 / 1.117;
  const double ascent = 100.0 - descent;
  struct Case {
    draw::VAlign v;
    double baseline;  // where the baseline must lie for an anchor at y = 500
  };
  const Case cases[] = {{draw::VAlign::kBaseline, 500.0},
                        {draw::VAlign::kBottom, 500.0 - descent},
                        {draw::VAlign::kMiddle, 500.0 + (ascent - descent) / 2}};
  for (const Case& c : cases) {
    const draw::Rect left = canvas->TextBounds({300, 500}, "H", 100, draw::HAlign::kLeft, c.v);
    ASSERT_FALSE(left.Empty());
    EXPECT_NEAR(left.y + left.h, c.baseline, 1.0) << static_cast<int>(c.v);
    EXPECT_NEAR(left.h, 0.688 * 100.0 / 1.117, 1.5);  // the cap height, 0.688 em
    // From the origin (the advance drawing lays out on) or H's left side bearing, 0.08 em.
    EXPECT_GE(left.x, 300.0 - 1.0);
    EXPECT_LE(left.x, 300.0 + 0.08 * 100.0 / 1.117 + 1.0);
    const draw::Rect centre = canvas->TextBounds({300, 500}, "H", 100, draw::HAlign::kCentre, c.v);
    EXPECT_NEAR(centre.x + centre.w / 2, 300.0, 1.0);
    EXPECT_NEAR(centre.y, left.y, 0.01);
  }
  EXPECT_TRUE(canvas->TextBounds({300, 500}, " ", 100, draw::HAlign::kLeft, draw::VAlign::kBaseline)
                  .Empty());
}

// Every back end refuses what is no font and no picture, and decodes the logo.
TEST(WinCanvasResources, RefusedAndLoaded) {
  draw::ComScope com;
  for (const char* backend : {"gdiplus", "direct2d"}) {
    std::unique_ptr<draw::Canvas> canvas = MakeCanvas(backend);
    if (canvas == nullptr) continue;
    SCOPED_TRACE(backend);
    EXPECT_FALSE(canvas->LoadFont(""));
    EXPECT_FALSE(canvas->LoadFont("No Such Family Anywhere 7f3a"));
    EXPECT_FALSE(canvas->HasFont());
    EXPECT_TRUE(canvas->LoadFont(findSystemFont()));
    EXPECT_TRUE(canvas->HasFont());
    const uint8_t garbage[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(canvas->LoadPng(nullptr, 0), -1);
    EXPECT_EQ(canvas->LoadPng(garbage, sizeof garbage), -1);
    EXPECT_EQ(canvas->LoadPng(kLogoPng, kLogoPngSize / 2), -1);  // cut short
    EXPECT_EQ(canvas->LoadPng(kLogoPng, kLogoPngSize), 0);
    EXPECT_TRUE(canvas->Resize(0, 10));
    EXPECT_EQ(canvas->Pixels(), nullptr);
  }
  draw::DecodedImage logo;
  ASSERT_TRUE(draw::DecodePng(kLogoPng, kLogoPngSize, logo));
  EXPECT_EQ(logo.width, 100);
  EXPECT_EQ(logo.height, 118);
}

}  // namespace
}  // namespace pulsetide::test
