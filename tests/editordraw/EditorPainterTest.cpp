// Frames drawn off-screen: reference images, pixel checks of the geometry, the edge cases of the
// picture, and incremental repaints against full ones.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "EditorDrawTestUtil.h"

namespace pulsetide::test {
namespace {

// ---- Reference frames ----

struct ReferenceCase {
  const char* name;
  EditorFrameState state;
  bool withFont;
};

std::vector<ReferenceCase> ReferenceCases() {
  std::vector<ReferenceCase> cases;

  cases.push_back({"default", DefaultState(), true});

  EditorFrameState renaming = DefaultState();
  renaming.editing = true;
  renaming.editBuffer = "Kick bus \xE2\x80\x94 left";
  renaming.hover = kHitName;
  cases.push_back({"renaming", renaming, true});

  EditorFrameState receiver = DefaultState();
  receiver.instanceName = "Bass follower";
  receiver.params[0] = 0.8;
  receiver.params[1] = 12.0;
  receiver.params[2] = 350.0;
  receiver.params[3] = -6.5;
  receiver.params[4] = 1.0;
  receiver.peers = {Peer(11, "Drums", 0), Peer(12, "Pad chain", 1), Peer(13, "Vox", 2)};
  receiver.selectedPeer = 12;
  receiver.persistedPeerName = "Pad chain";
  receiver.scope = GrooveScope();
  receiver.hover = kHitPeer;
  cases.push_back({"receiver_follows_receive_only", receiver, true});

  EditorFrameState spike = DefaultState();
  spike.scope.assign(kScopePoints, 0.0f);
  spike.scope[3000] = 1.0f;
  spike.hover = kHitScope;
  cases.push_back({"scope_one_spike", spike, true});

  EditorFrameState noFont = DefaultState();
  noFont.scope = GrooveScope();
  noFont.peers = {Peer(21, "Drums", 0)};
  noFont.selectedPeer = 21;
  noFont.hover = kHitResize;
  cases.push_back({"no_font", noFont, false});
  return cases;
}

void PrintTo(const ReferenceCase& c, std::ostream* os) {
  *os << c.name;
}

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

}  // namespace
}  // namespace pulsetide::test
