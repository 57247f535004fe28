// The editor's input without a window: the test plays the UI thread and drives the input
// operations with design or pixel positions, a clock of its own, and the queue to the host's
// main thread, which it drains itself.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "EditorLayout.h"
#include "PulsetideTestUtil.h"
#include "PulsetideUI.h"

namespace pulsetide::test {
namespace {

using Kind = iplug::MainThreadMessage::Kind;

// The clock the double-click test sets.
double gNow = 100.0;
double TestClock() {
  return gNow;
}

// What reached the host's main thread.
struct HostLog {
  std::vector<iplug::MainThreadMessage> messages;
  std::vector<std::pair<int, int>> resizes;
  bool acceptResize = false;

  void Drain(Pulsetide& p) {
    p.RunMainThreadMessages(
        [](void* ctx, const iplug::MainThreadMessage& m) {
          static_cast<HostLog*>(ctx)->messages.push_back(m);
        },
        this);
  }
  int Count(Kind kind) const {
    int n = 0;
    for (const auto& m : messages) n += m.kind == kind;
    return n;
  }
};

class EditorInput : public ::testing::Test {
 protected:
  void SetUp() override {
    plug = MakeInstance(reg.Name());
    ui.AttachWithoutWindow(plug.get());
    ui.SetClock(&TestClock);
    plug->SetEditorResizeHandler(
        [](void* ctx, int w, int h) {
          auto* host = static_cast<HostLog*>(ctx);
          host->resizes.push_back({w, h});
          return host->acceptResize;
        },
        &log);
  }
  double Value(int index) const { return plug->GetParam(index)->Value(); }
  std::string Name() const {
    char name[SharedName::kSize];
    plug->GetInstanceName(name);
    return name;
  }
  std::string PeerName() const {
    char name[SharedName::kSize];
    plug->GetPersistedPeerName(name);
    return name;
  }
  void DoubleClickName() {
    ui.HandleClick(360, 20);
    gNow += 0.2;
    ui.HandleClick(360, 20);
    gNow += 10.0;
  }

  ScopedRegistry reg{"editor_input"};
  std::unique_ptr<Pulsetide> plug;
  PulsetideUI ui;
  HostLog log;
};

TEST_F(EditorInput, DoubleClickOnTheNameStartsRenaming) {
  struct Case {
    double gap;
    bool renaming;
  };
  const Case cases[] = {{0.41, false}, {0.4, false}, {0.0, true}, {0.39, true}};
  for (const Case& c : cases) {
    ui.CancelEdit();
    gNow += 10.0;
    ui.HandleClick(360, 20);
    EXPECT_FALSE(ui.Editing()) << "one press never renames";
    gNow += c.gap;
    ui.HandleClick(300, 30);
    EXPECT_EQ(ui.Editing(), c.renaming) << "gap " << c.gap;
    EXPECT_EQ(ui.Active(), -1) << "a press on the name holds nothing";
  }
  // A third quick press while renaming changes nothing; the buffer holds the name.
  ui.HandleText("x");
  gNow += 0.1;
  ui.HandleClick(360, 20);
  EXPECT_TRUE(ui.Editing());
  EXPECT_EQ(ui.EditBuffer(), Name() + "x");
}

// The role selector and the timing switch: a press sets the item under the pointer.
TEST_F(EditorInput, SelectorPressesAtTheBoundaries) {
  struct Case {
    float x;
    int region;
    int param;
    int value;
  };
  const Case cases[] = {
      {216, kHitRole, kRole, Sender},      {311, kHitRole, kRole, Sender},
      {312, kHitRole, kRole, Receiver},    {407.9f, kHitRole, kRole, Receiver},
      {408, kHitRole, kRole, Both},        {504, kHitRole, kRole, Both},
      {216, kHitRole, kRole, Sender},      {664, kHitTiming, kTiming, Aligned},
      {593.9f, kHitTiming, kTiming, Live}, {594, kHitTiming, kTiming, Aligned},
      {524, kHitTiming, kTiming, Live},    {640, kHitTiming, kTiming, Aligned},
  };
  for (const Case& c : cases) {
    ui.HandleClick(c.x, 164);
    EXPECT_EQ(ui.Active(), c.region);
    ui.HandleDrag(c.x - 200, 164);  // a held selector ignores motion
    ui.HandleRelease();
    EXPECT_EQ(Value(c.param), c.value) << "x " << c.x;
    const int taken = c.param == kRole ? plug->GetRole() : plug->GetTiming();
    EXPECT_EQ(taken, c.value) << "the plug-in took it at once";
  }
  EXPECT_EQ(Value(kRole), Sender) << "the timing switch leaves the role alone";
  log.Drain(*plug);
  // Each press is one gesture: begin, the value, end.
  ASSERT_EQ(log.messages.size(), 3 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(log.messages[3 * i].kind, Kind::kBeginGesture);
    EXPECT_EQ(log.messages[3 * i + 1].kind, Kind::kParamValue);
    EXPECT_EQ(log.messages[3 * i + 1].value, cases[i].value);
    EXPECT_EQ(log.messages[3 * i + 2].kind, Kind::kEndGesture);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(log.messages[3 * i + k].a, cases[i].param);
  }
}

TEST_F(EditorInput, SliderPressesJumpToThePointer) {
  struct Case {
    int slider;
    float t;  // position along the track
    double value;
    double tolerance;
  };
  const Case cases[] = {
      {kSensitivity, 0.0f, 0.0, 0.0}, {kSensitivity, 0.5f, 0.5, 1e-6},
      {kSensitivity, 1.0f, 1.0, 0.0}, {kAttack, 0.0f, 0.1, 1e-6},
      {kAttack, 0.5f, 3.1623, 1e-4},  {kAttack, 1.0f, 100.0, 1e-4},
      {kRelease, 0.0f, 5.0, 1e-5},    {kRelease, 0.5f, 100.0, 1e-3},
      {kRelease, 1.0f, 2000.0, 1e-3}, {kMix, 0.0f, -24.0, 0.0},
      {kMix, 0.5f, 0.0, 1e-6},        {kMix, 1.0f, 24.0, 0.0},
  };
  for (const Case& c : cases) {
    const float x = 56.0f + 156.0f * static_cast<float>(c.slider) + 140.0f * c.t;
    ui.HandleClick(x, 105);
    EXPECT_EQ(ui.Active(), c.slider);
    EXPECT_NEAR(Value(c.slider), c.value, c.tolerance) << "slider " << c.slider << " at " << c.t;
    ui.HandleRelease();
  }
  EXPECT_NEAR(plug->Processor().mixDb, 24.0f, 1e-6f) << "the plug-in's own value changed";
}

TEST_F(EditorInput, DraggingFollowsThePointerAndReportsTheGesture) {
  ui.HandleClick(594, 105);  // Mix, middle
  for (const float x : {600.0f, 700.0f, 1000.0f}) {
    ui.HandleDrag(x, 300);    // far below the track: only x counts
    ui.ReportPendingValue();  // one frame
  }
  EXPECT_EQ(Value(kMix), 24.0) << "past the end holds the limit";
  ui.HandleDrag(-50, 105);
  ui.HandleDrag(10, 105);  // two moves within one frame: one report
  ui.HandleRelease();
  EXPECT_EQ(Value(kMix), -24.0);
  ui.HandleDrag(594, 105);
  EXPECT_EQ(Value(kMix), -24.0) << "nothing held after the release";

  log.Drain(*plug);
  std::vector<double> values;
  for (const auto& m : log.messages)
    if (m.kind == Kind::kParamValue) values.push_back(m.value);
  ASSERT_GE(log.messages.size(), 2u);
  EXPECT_EQ(log.messages.front().kind, Kind::kBeginGesture);
  EXPECT_EQ(log.messages.back().kind, Kind::kEndGesture);
  EXPECT_EQ(log.Count(Kind::kBeginGesture), 1);
  EXPECT_EQ(log.Count(Kind::kEndGesture), 1);
  ASSERT_EQ(values.size(), 4u) << "the press, two new values while dragging, the last one";
  EXPECT_NEAR(values[0], 0.0, 1e-9);
  EXPECT_NEAR(values[1], (600.0 - 524.0) / 140.0 * 48.0 - 24.0, 1e-4);
  EXPECT_EQ(values[2], 24.0);
  EXPECT_EQ(values[3], -24.0) << "the host ends on the plug-in's value";
}

TEST_F(EditorInput, RenamingWithTheKeyboard) {
  plug->SetInstanceName("Kick 3");
  DoubleClickName();
  ASSERT_TRUE(ui.Editing());
  EXPECT_EQ(ui.EditBuffer(), "Kick 3");
  ui.HandleKey(8, false);  // releases do nothing
  ui.HandleKey(8, true);
  ui.HandleText("4");
  ui.HandleKey(13, true);
  EXPECT_FALSE(ui.Editing());
  EXPECT_EQ(Name(), "Kick 4");
  log.Drain(*plug);
  EXPECT_EQ(log.Count(Kind::kDirty), 1) << "the host hears that the state changed";

  // The display name other instances see.
  auto other = MakeInstance(reg.Name());
  PulsetideSHM::UISnapshot snap;
  ASSERT_TRUE(other->Shm().SnapshotForUI(snap, "", nullptr, 0, nullptr, 0));
  ASSERT_EQ(snap.memberCount, 1);
  EXPECT_STREQ(snap.members[0].name, "Kick 4");

  // Enter on an empty buffer and Escape keep the name, and tell the host nothing.
  log.messages.clear();
  DoubleClickName();
  ui.HandleKey(8, true);
  ui.HandleKey(8, true);
  ui.HandleKey(8, true);
  ui.HandleKey(8, true);
  ui.HandleKey(8, true);
  ui.HandleKey(8, true);
  ui.HandleKey(8, true);  // one more than there is
  EXPECT_EQ(ui.EditBuffer(), "");
  ui.HandleKey(10, true);
  EXPECT_FALSE(ui.Editing());
  DoubleClickName();
  ui.HandleText("Snare");
  ui.HandleKey(27, true);
  EXPECT_FALSE(ui.Editing());
  EXPECT_EQ(Name(), "Kick 4");
  log.Drain(*plug);
  EXPECT_EQ(log.Count(Kind::kDirty), 0);
}

TEST_F(EditorInput, TextLimits) {
  plug->SetInstanceName("");
  struct Case {
    std::string start;  // the buffer before
    std::string text;
    std::string result;
  };
  const std::string s61(61, 'a');
  const std::string s62(62, 'a');
  const std::string s60(60, 'a');
  const Case cases[] = {
      {s61.c_str(), "b", (s61 + "b").c_str()},                // up to 62 bytes
      {s62.c_str(), "b", s62.c_str()},                        // not one more
      {s60.c_str(), "bcd", s60.c_str()},                      // a text crossing 62 is dropped whole
      {s60.c_str(), "\xc3\xa9", (s60 + "\xc3\xa9").c_str()},  // a 2-byte character fits
      {s61.c_str(), "\xc3\xa9", s61.c_str()},                 // ... or is dropped whole
      {"ab", "c\td", "ab"},                                   // a tab drops the text
      {"ab", "\x7f", "ab"},                                   // so does DEL
      {"ab", "\xe2\x80\x94", "ab\xe2\x80\x94"},               // an em dash
  };
  for (const Case& c : cases) {
    ui.CancelEdit();
    DoubleClickName();
    ASSERT_TRUE(ui.Editing());
    ui.HandleText(c.start.c_str());
    ui.HandleText(c.text.c_str());
    EXPECT_EQ(ui.EditBuffer(), c.result) << c.start << " + " << c.text;
  }
  // One character at a time stops at 62 bytes.
  ui.CancelEdit();
  DoubleClickName();
  for (int i = 0; i < 70; ++i) ui.HandleText("z");
  EXPECT_EQ(ui.EditBuffer().size(), 62u);
  // Backspace after a multi-byte character removes the whole character: a name never ends in
  // part of one.
  ui.CancelEdit();
  DoubleClickName();
  ui.HandleText("x\xc3\xa9");
  ui.HandleKey(8, true);
  EXPECT_EQ(ui.EditBuffer(), "x");
  ui.HandleText("\xe2\x80\x94\xf0\x9f\x8e\xb5");
  ui.HandleKey(8, true);
  EXPECT_EQ(ui.EditBuffer(), "x\xe2\x80\x94");
  ui.HandleText(nullptr);
  // Text while not renaming goes nowhere.
  ui.CancelEdit();
  ui.HandleText("q");
  EXPECT_EQ(ui.EditBuffer(), "");
}

TEST_F(EditorInput, PressesWhileRenaming) {
  plug->SetInstanceName("Bass");
  DoubleClickName();
  ui.HandleText("line");
  ui.HandleClick(710, 310);  // the grip: renaming goes on
  EXPECT_TRUE(ui.Editing());
  EXPECT_EQ(ui.Active(), kHitResize);
  ui.HandleRelease();
  ui.HandleClick(126, 105);  // a slider: the typed name is discarded and the slider moves
  EXPECT_FALSE(ui.Editing());
  EXPECT_EQ(Name(), "Bass");
  EXPECT_NEAR(Value(kSensitivity), 0.5, 1e-6);
}

TEST_F(EditorInput, GripDragsAskTheHost) {
  struct Case {
    float dx, dy;
    int w, h;  // 0: nothing asked
  };
  const Case cases[] = {
      {100, 0, 820, 364},   {0, 40, 810, 360}, {2, 0, 0, 0},        {-5000, 0, 432, 192},
      {5000, 0, 2160, 960}, {3, 3, 0, 0},      {-30, 10, 690, 307},
  };
  for (const Case& c : cases) {
    log.resizes.clear();
    ui.HandlePress(715, 315, 1000, 800);  // window pixels at scale 1: the grip
    ASSERT_EQ(ui.Active(), kHitResize);
    ui.HandleMotion(5000, 5000, 1000 + c.dx, 800 + c.dy);
    ui.HandleMotion(5000, 5000, 1000 + c.dx, 800 + c.dy);  // the same size is asked once
    ui.HandleRelease();
    log.Drain(*plug);
    if (c.w == 0) {
      EXPECT_TRUE(log.resizes.empty()) << c.dx << "," << c.dy;
    } else {
      ASSERT_EQ(log.resizes.size(), 1u) << c.dx << "," << c.dy;
      EXPECT_EQ(log.resizes[0], std::make_pair(c.w, c.h)) << c.dx << "," << c.dy;
    }
  }
  // The stored size changes only when the host applied the size.
  EXPECT_EQ(plug->GetEditorWidth(), 720);
  log.acceptResize = true;
  ui.HandlePress(715, 315, 0, 0);
  ui.HandleMotion(0, 0, 100, 0);
  log.Drain(*plug);
  EXPECT_EQ(plug->GetEditorWidth(), 820);
  EXPECT_EQ(plug->GetEditorHeight(), 364);
}

TEST_F(EditorInput, PixelPositionsMapToDesignUnits) {
  float x = 0.0f;
  float y = 0.0f;
  ui.mouseToDesign(594, 105, x, y);
  EXPECT_FLOAT_EQ(x, 594.0f);
  EXPECT_FLOAT_EQ(y, 105.0f);
  // The order of the regions: the grip wins over the scope where they overlap.
  EXPECT_EQ(ui.HitTest(703, 303), kHitResize);
  EXPECT_EQ(ui.HitTest(701, 303), kHitScope);
  EXPECT_EQ(ui.HitTest(5, 5), kHitNone);
  // Hover follows the pointer while nothing is held, not while something is.
  ui.HandleMotion(360, 20, 0, 0);
  EXPECT_EQ(ui.Hover(), kHitName);
  ui.HandlePress(126, 105, 0, 0);
  ui.HandleMotion(360, 164, 0, 0);
  EXPECT_EQ(ui.Hover(), kHitName);
  ui.HandleRelease();
  ui.HandleLeave();
  EXPECT_EQ(ui.Hover(), -1);
}

TEST_F(EditorInput, PeerCyclingAndThePeerList) {
  // No peers: a press changes nothing but holds the line.
  ui.RefreshPeerList();
  ui.HandleClick(360, 58);
  EXPECT_EQ(ui.Active(), kHitPeer);
  EXPECT_EQ(ui.SelectedPeer(), 0u);
  ui.HandleRelease();

  auto x = MakeInstance(reg.Name());
  auto y = MakeInstance(reg.Name());
  auto z = MakeInstance(reg.Name());
  x->SetInstanceName("X");
  y->SetInstanceName("Y");
  z->SetInstanceName("Z");
  ui.RefreshPeerList();
  ASSERT_EQ(ui.Peers().size(), 3u);

  struct Step {
    Pulsetide* peer;  // null: none
    const char* name;
  };
  const Step steps[] = {
      {x.get(), "X"}, {y.get(), "Y"}, {z.get(), "Z"}, {nullptr, ""}, {x.get(), "X"}};
  for (const Step& s : steps) {
    ui.HandleClick(360, 58);
    ui.HandleRelease();
    const uint64_t id = s.peer ? s.peer->Shm().MemberId() : 0;
    EXPECT_EQ(ui.SelectedPeer(), id) << s.name;
    EXPECT_EQ(plug->Shm().PeerId(), id) << s.name;
    EXPECT_EQ(PeerName(), s.name);
    ui.RefreshPeerList();  // the registry agrees: the choice survives the next refresh
    EXPECT_EQ(ui.SelectedPeer(), id) << s.name;
  }
  log.Drain(*plug);
  EXPECT_EQ(log.Count(Kind::kDirty), static_cast<int>(std::size(steps)));

  // The followed peer renames itself: the remembered name follows it.
  x->SetInstanceName("X2");
  ui.RefreshPeerList();
  EXPECT_EQ(PeerName(), "X2");

  // The peer leaves: unbound at the next refresh, its name remembered; it returns and is bound
  // again by that name.
  x.reset();
  ui.RefreshPeerList();
  EXPECT_EQ(ui.Peers().size(), 2u);
  EXPECT_EQ(ui.SelectedPeer(), 0u);
  EXPECT_EQ(PeerName(), "X2");
  auto back = MakeInstance(reg.Name());
  back->SetInstanceName("X2");
  ui.RefreshPeerList();
  ui.RefreshPeerList();
  EXPECT_EQ(ui.SelectedPeer(), back->Shm().MemberId());
}

TEST_F(EditorInput, EverySixtiethCountedRefreshSweeps) {
  for (int i = 1; i <= 59; ++i) ui.RefreshPeerList();
  EXPECT_EQ(ui.RefreshCount(), 59);
  ui.RefreshPeerList();
  EXPECT_EQ(ui.RefreshCount(), 0);
  // A busy lock skips the refresh without counting it.
  RawRegistry raw(reg.Name());
  ASSERT_TRUE(TryLockOnce(raw.Get()));
  ui.RefreshPeerList();
  EXPECT_EQ(ui.RefreshCount(), 0);
  UnlockWord(raw.Get());
  ui.RefreshPeerList();
  EXPECT_EQ(ui.RefreshCount(), 1);
}

TEST_F(EditorInput, KeysFromTheHostOnlyWhileRenaming) {
  EXPECT_FALSE(ui.OfferHostKey('a', 0, true)) << "not renaming: the host keeps its keys";
  plug->SetInstanceName("Pad");
  DoubleClickName();
  EXPECT_TRUE(ui.OfferHostKey('s', 0, true));
  EXPECT_TRUE(ui.OfferHostKey('s', 0, false));
  EXPECT_TRUE(ui.OfferHostKey(0x00e9, 0, true));  // é
  EXPECT_TRUE(ui.OfferHostKey(0, 1, true));       // Backspace
  EXPECT_TRUE(ui.OfferHostKey(0, 4, true));       // Return
  ui.RunHostKeys();
  EXPECT_FALSE(ui.Editing());
  EXPECT_EQ(Name(), "Pads");
}

}  // namespace
}  // namespace pulsetide::test
