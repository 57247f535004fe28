// The editor's input end to end through the real VST3 module: synthetic input (XTest) into the
// view attached to a host's window; what the editor reports reaches the host's component
// handler from the run-loop timer, on the host's main thread. Runs under an X server of its own
// (RunUnderXvfb.sh).

// gtest before Xlib, whose macros (None, Bool) would break its names.
#include <gtest/gtest.h>
// clang-format off
#include "FormatHosts.h"
#include "SyntheticInput.h"
#include <X11/keysym.h>
// clang-format on

namespace pulsetide::test {
namespace {

// The VST3 parameter ids the tests expect for Mix and Timing; every edit recorded in the slider
// and switch tests must carry one of them.
constexpr v3::ParamID kMixId = 3;
constexpr v3::ParamID kTimingId = 5;

// The host's component handler: records every call, checks its thread, and offers
// IComponentHandler2 (setDirty) unless told not to.
class RecordingHandler {
 public:
  // Both wrappers point back to this object; offerHandler2 decides whether Query hands out the
  // IComponentHandler2 face, which is how the two test instantiations differ.
  RecordingHandler(MainThreadCheck& check, bool offerHandler2)
      : mCheck(check), mOffer2(offerHandler2) {
    mH1.vtbl = &kVtbl1;
    mH1.owner = this;
    mH2.vtbl = &kVtbl2;
    mH2.owner = this;
  }
  // The plug-in receives only the IComponentHandler face and can reach setDirty only by querying
  // it for IComponentHandler2.
  v3::IComponentHandler* Get() { return &mH1; }

  // One recorded call: for restartComponent the value field holds the flags, for setDirty the
  // dirty state.
  struct Call {
    std::string what;
    v3::ParamID id = 0;
    double value = 0.0;
  };
  std::vector<Call> calls;
  int Count(const std::string& what) const {
    int n = 0;
    for (const Call& c : calls) n += c.what == what;
    return n;
  }

 private:
  // Each wrapper begins with the interface, so a static_cast from the interface pointer the
  // plug-in passes back recovers the wrapper and, through owner, the handler.
  struct H1 : v3::IComponentHandler {
    RecordingHandler* owner;
  };
  struct H2 : v3::IComponentHandler2 {
    RecordingHandler* owner;
  };
  static RecordingHandler* Self(v3::IComponentHandler* s) { return static_cast<H1*>(s)->owner; }
  static RecordingHandler* Self(v3::IComponentHandler2* s) { return static_cast<H2*>(s)->owner; }
  // FUnknown and IComponentHandler both answer with the first face; IComponentHandler2 only when
  // offered; any other id gets null and kNoInterface, so without the second face the plug-in must
  // report a changed state another way.
  v3::tresult Query(const char* iid, void** obj) {
    if (v3::UidEquals(iid, v3::kFUnknownIid) || v3::UidEquals(iid, v3::kIComponentHandlerIid)) {
      *obj = &mH1;
      return v3::kResultOk;
    }
    if (mOffer2 && v3::UidEquals(iid, v3::kIComponentHandler2Iid)) {
      *obj = &mH2;
      return v3::kResultOk;
    }
    *obj = nullptr;
    return v3::kNoInterface;
  }
  // The thread is checked before recording, so an off-thread call is still recorded and also
  // counted for the check in TearDown.
  void Record(const char* what, v3::ParamID id = 0, double value = 0.0) {
    mCheck.Check(what);
    calls.push_back({what, id, value});
  }

  static const v3::IComponentHandlerVtbl kVtbl1;
  static const v3::IComponentHandler2Vtbl kVtbl2;
  MainThreadCheck& mCheck;
  bool mOffer2;
  H1 mH1;
  H2 mH2;
};

// addRef and release answer a constant 1: the handler lives as long as the fixture and is never
// freed by the plug-in.
const v3::IComponentHandlerVtbl RecordingHandler::kVtbl1 = {
    [](v3::IComponentHandler* s, const v3::TUID iid, void** obj) {
      return Self(s)->Query(iid, obj);
    },
    [](v3::IComponentHandler*) -> v3::uint32 { return 1; },
    [](v3::IComponentHandler*) -> v3::uint32 { return 1; },
    [](v3::IComponentHandler* s, v3::ParamID id) {
      Self(s)->Record("beginEdit", id);
      return v3::kResultOk;
    },
    [](v3::IComponentHandler* s, v3::ParamID id, v3::ParamValue value) {
      Self(s)->Record("performEdit", id, value);
      return v3::kResultOk;
    },
    [](v3::IComponentHandler* s, v3::ParamID id) {
      Self(s)->Record("endEdit", id);
      return v3::kResultOk;
    },
    [](v3::IComponentHandler* s, v3::int32 flags) {
      Self(s)->Record("restartComponent", 0, flags);
      return v3::kResultOk;
    },
};

// Only setDirty is recorded, with its state as the value; the other three methods answer
// kNotImplemented.
const v3::IComponentHandler2Vtbl RecordingHandler::kVtbl2 = {
    [](v3::IComponentHandler2* s, const v3::TUID iid, void** obj) {
      return Self(s)->Query(iid, obj);
    },
    [](v3::IComponentHandler2*) -> v3::uint32 { return 1; },
    [](v3::IComponentHandler2*) -> v3::uint32 { return 1; },
    [](v3::IComponentHandler2* s, v3::TBool state) {
      Self(s)->Record("setDirty", 0, state);
      return v3::kResultOk;
    },
    [](v3::IComponentHandler2*, v3::FIDString) { return v3::kNotImplemented; },
    [](v3::IComponentHandler2*) { return v3::kNotImplemented; },
    [](v3::IComponentHandler2*) { return v3::kNotImplemented; },
};

// If the module fails to load or its entry fails, factory stays empty and every test stops at the
// factory assertion in SetUp; the host context is given only when the factory offers
// IPluginFactory3.
struct Vst3Factory {
  Vst3Factory() : module(PT_VST3_MODULE) {
    if (!module.Handle() || !module.Entry().moduleEntry(module.Handle())) return;
    factory = Ref<v3::IPluginFactory>(module.Entry().getPluginFactory());
    auto f3 = Query<v3::IPluginFactory3>(factory.get(), v3::kIPluginFactory3Iid);
    if (f3) f3.vt()->setHostContext(f3.get(), context.Unknown());
  }
  Vst3Module module;
  ScopedSegment segment{"editor_input_vst3"};
  HostContext context{segment.Name()};
  Ref<v3::IPluginFactory> factory;
};

// A function-local static, so the module is loaded once for all tests of both instantiations and
// stays loaded until the program exits.
Vst3Factory& Factory() {
  static Vst3Factory f;
  return f;
}

class EditorInputVst3 : public ::testing::TestWithParam<bool> {
 protected:
  // The handler is set before the view exists and the frame before attaching, so anything the view
  // reports from the start reaches the recording objects; Run(100) lets the embedded window map
  // before synthetic input arrives.
  void SetUp() override {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "run under an X server (RunUnderXvfb.sh)";
    ASSERT_NE(window.display, nullptr);
    ASSERT_TRUE(Factory().factory);
    inst = CreateInstance(Factory().factory.get(), Factory().context.Unknown());
    ASSERT_TRUE(inst.controller);
    inst.controller.vt()->setComponentHandler(inst.controller.get(), handler.Get());
    view = Ref<v3::IPlugView>(inst.controller.vt()->createView(inst.controller.get(), "editor"));
    ASSERT_TRUE(view);
    view.vt()->setFrame(view.get(), frame.Frame());
    window.CreateParent(720, 320);
    ASSERT_EQ(
        view.vt()->attached(view.get(), reinterpret_cast<void*>(window.parent), "X11EmbedWindowID"),
        v3::kResultOk);
    Run(100);
  }
  // The view is removed before its frame is cleared and the handler detached; every call on the
  // wrong thread fails the test here.
  void TearDown() override {
    if (view) {
      view.vt()->removed(view.get());
      view.vt()->setFrame(view.get(), nullptr);
    }
    if (inst.controller) inst.controller.vt()->setComponentHandler(inst.controller.get(), nullptr);
    EXPECT_EQ(check.offThread.load(), 0);
  }
  // Pumps the host window's events and the frame's run loop about once a millisecond; the do-while
  // pumps at least once even for a zero duration.
  void Run(double ms) {
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::microseconds(static_cast<int64_t>(ms * 1000));
    do {
      window.Pump();
      frame.Pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < end);
  }
  // The host's main loop until done() or 5 s (a slow machine, a sanitizer); done() at the end.
  template <class Done>
  bool RunUntil(Done done) {
    // Five seconds at most, in 5 ms slices; done() is asked once more at the end so the result
    // matches the final state.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < end) Run(5);
    return done();
  }
  void MoveTo(int x, int y) { FakeMove(window.display, x, y); }
  void Button(bool down) { FakeButton(window.display, down); }
  void Click(int x, int y) { FakeClick(window.display, x, y); }
  // An empty string means getState failed.
  std::string SavedState() {
    MemoryStream stream;
    if (inst.component.vt()->getState(inst.component.get(), stream.Get()) != v3::kResultOk)
      return {};
    return std::string(stream.data.begin(), stream.data.end());
  }

  // Members are built in declaration order: check must precede handler and frame, which keep
  // references to it.
  HostWindow window;
  MainThreadCheck check;
  // GetParam() true offers IComponentHandler2.
  RecordingHandler handler{check, GetParam()};
  HostFrame frame{check, window};
  Vst3Instance inst;
  Ref<v3::IPlugView> view;
};

TEST_P(EditorInputVst3, SliderDragReachesTheComponentHandler) {
  MoveTo(594, 105);  // Mix, middle
  Button(true);
  // Each pause spans timer ticks, so each position is reported as its own performEdit rather than
  // merged into one.
  Run(60);
  MoveTo(630, 105);
  Run(60);
  MoveTo(650, 105);
  Run(60);
  Button(false);
  ASSERT_TRUE(RunUntil([&] { return handler.Count("endEdit") > 0; }));
  ASSERT_GE(handler.calls.size(), 3u);
  EXPECT_EQ(handler.calls.front().what, "beginEdit");
  EXPECT_EQ(handler.calls.back().what, "endEdit");
  EXPECT_EQ(handler.Count("beginEdit"), 1);
  EXPECT_EQ(handler.Count("endEdit"), 1);
  EXPECT_GE(handler.Count("performEdit"), 2);
  double last = -1.0;
  for (const auto& c : handler.calls) {
    EXPECT_EQ(c.id, kMixId);
    if (c.what == "performEdit") last = c.value;
  }
  // The host's value is the plug-in's.
  EXPECT_EQ(last, inst.controller.vt()->getParamNormalized(inst.controller.get(), kMixId));
  // The last position maps to (650 - 524) / 140 = 0.9 of the Mix track, whose normalized value is
  // that fraction.
  EXPECT_NEAR(last, 0.9, 0.01);
}

// A click on the Aligned side of the timing switch: one edit of Timing to its last value, and the
// latency that comes with the new timing announced, all on the host's main thread.
TEST_P(EditorInputVst3, TimingSwitchClickIsOneEditAndAnnouncesTheLatency) {
  // x 630 lies on the Aligned side of the switch, which starts at 594.
  Click(630, 164);
  ASSERT_TRUE(RunUntil(
      [&] { return handler.Count("endEdit") > 0 && handler.Count("restartComponent") > 0; }));
  // The extra 50 ms would let a second restartComponent or a stray edit arrive before counting.
  Run(50);
  std::vector<RecordingHandler::Call> edits;
  for (const auto& c : handler.calls) {
    if (c.what == "restartComponent")
      EXPECT_EQ(c.value, v3::kLatencyChanged);
    else
      edits.push_back(c);
  }
  EXPECT_EQ(handler.Count("restartComponent"), 1);
  ASSERT_EQ(edits.size(), 3u);
  EXPECT_EQ(edits[0].what, "beginEdit");
  EXPECT_EQ(edits[1].what, "performEdit");
  // Aligned is Timing's last value, so its normalized value is 1.0.
  EXPECT_EQ(edits[1].value, 1.0);
  EXPECT_EQ(edits[2].what, "endEdit");
  for (const auto& e : edits) EXPECT_EQ(e.id, kTimingId);
  EXPECT_EQ(inst.controller.vt()->getParamNormalized(inst.controller.get(), kTimingId), 1.0);
}

TEST_P(EditorInputVst3, RenameWithHostKeysMarksTheStateChanged) {
  // Not renaming: the host keeps its keys.
  EXPECT_EQ(view.vt()->onKeyDown(view.get(), 'a', 0, 0), v3::kResultFalse);
  // Two clicks on the name, close enough in time to start renaming.
  Click(360, 20);
  Click(360, 20);
  // Renaming starts only once the main loop has handled the clicks, so Backspace is offered until
  // the view accepts it; that first Backspace already edits the buffer.
  ASSERT_TRUE(
      RunUntil([&] { return view.vt()->onKeyDown(view.get(), 0, 1, 0) == v3::kResultTrue; }));
  // Backspace keeps being accepted even after the buffer is empty.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(view.vt()->onKeyDown(view.get(), 0, 1, 0), v3::kResultTrue);  // Backspace
  // While renaming, key releases are taken as well as presses.
  for (const char c : std::string("hats")) {
    EXPECT_EQ(view.vt()->onKeyDown(view.get(), static_cast<v3::char16>(c), 0, 0), v3::kResultTrue);
    EXPECT_EQ(view.vt()->onKeyUp(view.get(), static_cast<v3::char16>(c), 0, 0), v3::kResultTrue);
  }
  EXPECT_EQ(view.vt()->onKeyDown(view.get(), 0, 4, 0), v3::kResultTrue);  // Return
  // A plain key is declined again only after Return has ended renaming.
  ASSERT_TRUE(RunUntil([&] {
    return view.vt()->onKeyDown(view.get(), 'b', 0, 0) == v3::kResultFalse;
  })) << "renaming is over";
  // Either notification may come, depending on whether the second handler face is offered.
  ASSERT_TRUE(
      RunUntil([&] { return handler.Count("setDirty") + handler.Count("restartComponent") > 0; }));
  Run(50);
  // The saved state holds the new name followed by a NUL byte, so the match is on the name's end
  // as well as its text.
  EXPECT_NE(SavedState().find(std::string("hats\0", 5)), std::string::npos);
  if (GetParam()) {
    EXPECT_EQ(handler.Count("setDirty"), 1);
    EXPECT_EQ(handler.Count("restartComponent"), 0);
  } else {
    // Without setDirty the plug-in falls back on a single restartComponent, and it is the last
    // call recorded.
    EXPECT_EQ(handler.Count("restartComponent"), 1);
    ASSERT_FALSE(handler.calls.empty());
    EXPECT_EQ(handler.calls.back().value, v3::kParamValuesChanged);
  }
}

// Gives each instantiation a readable suffix in the test names.
std::string HandlerName(const ::testing::TestParamInfo<bool>& p) {
  return p.param ? "WithSetDirty" : "WithoutSetDirty";
}
// (Xlib's Bool macro hides ::testing::Bool.)
INSTANTIATE_TEST_SUITE_P(Handler2, EditorInputVst3, ::testing::Values(true, false), HandlerName);

}  // namespace
}  // namespace pulsetide::test
