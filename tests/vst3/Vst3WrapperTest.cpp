// The VST3 wrapper around a spy plug-in: which plug-in hooks each host call reaches, in what
// order and on which thread, and what the wrapper itself does with audio, parameter queues,
// state streams and views. The test program links the module's entry points and drives them
// through the VST3 ABI, like the host harness does with the built bundle.

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <new>
#include <thread>

#include "SpyPlug.h"
#include "Vst3TestHost.h"

extern "C" {
pulsetide::vst3::IPluginFactory* GetPluginFactory();
}

#if PT_COUNT_ALLOCATIONS
#include "CountingAllocator.h"
#endif

namespace pulsetide::test {
namespace {

using v3::kResultFalse;
using v3::kResultOk;

size_t ThisThread() {
  return std::hash<std::thread::id>{}(std::this_thread::get_id());
}

class Vst3WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gSpy.Reset();
    mFactory = Ref<v3::IPluginFactory>(GetPluginFactory());
    mFactory3 = Query<v3::IPluginFactory3>(mFactory.get(), v3::kIPluginFactory3Iid);
    ASSERT_TRUE(mFactory3);
    ASSERT_EQ(mFactory3.vt()->setHostContext(mFactory3.get(), mContext.Unknown()), kResultOk);
  }

  Vst3Instance Create() {
    Vst3Instance inst = CreateInstance(mFactory.get(), mContext.Unknown());
    EXPECT_TRUE(inst.component);
    return inst;
  }

  HostContext mContext{"pt_spy_segment"};
  Ref<v3::IPluginFactory> mFactory;
  Ref<v3::IPluginFactory3> mFactory3;
};

// ---- Factory and creation ----

TEST_F(Vst3WrapperTest, HostContextChoosesTheRegistrySegment) {
  { Vst3Instance inst = Create(); }
  EXPECT_TRUE(gSpy.registryNameGiven);
  EXPECT_EQ(gSpy.registryName, "pt_spy_segment");

  // A context that does not know the private interface (every real host's) and no context at
  // all select the machine-wide registry.
  HostContext plain("ignored", "Some host", false);
  for (v3::FUnknown* context : {plain.Unknown(), static_cast<v3::FUnknown*>(nullptr)}) {
    ASSERT_EQ(mFactory3.vt()->setHostContext(mFactory3.get(), context), kResultOk);
    { Vst3Instance inst = Create(); }
    EXPECT_FALSE(gSpy.registryNameGiven);
  }
  EXPECT_EQ(mContext.refs, 0);
  EXPECT_EQ(plain.refs, 0);
}

TEST_F(Vst3WrapperTest, FailedConstructionGivesNoInterface) {
  gSpy.makePlugFails = true;
  void* obj = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(mFactory.vt()->createInstance(mFactory.get(), kPulsetideCid.bytes,
                                          v3::kIComponentIid.bytes, &obj),
            v3::kNoInterface);
  EXPECT_EQ(obj, nullptr);
}

TEST_F(Vst3WrapperTest, LastReleaseDestroysThePlugIn) {
  Vst3Instance inst = Create();
  inst.processor.Reset();
  inst.controller.Reset();
  EXPECT_TRUE(gSpy.Of(Hook::kDestroy).empty());
  inst.component.Reset();
  EXPECT_EQ(gSpy.Of(Hook::kDestroy).size(), 1u);
}

// ---- Lifecycle ----

TEST_F(Vst3WrapperTest, InitializeAnnouncesEveryParameterOnce) {
  HostContext cubase("pt_spy_segment", "Cubase 13");
  Vst3Instance inst = CreateInstance(mFactory.get(), cubase.Unknown());
  const auto changes = gSpy.Of(Hook::kParamChange);
  ASSERT_EQ(changes.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(changes[static_cast<size_t>(i)].i, i);
  EXPECT_TRUE(gSpy.plug->HostIgnoresFrameResize());
  // The context is kept (the views look for the host's run loop there); the application
  // interface asked of it was released.
  EXPECT_EQ(cubase.refs, 1);
  // The controller is the same object: initialising it as well changes nothing.
  EXPECT_EQ(inst.controller.vt()->initialize(inst.controller.get(), cubase.Unknown()), kResultOk);
  EXPECT_EQ(gSpy.Of(Hook::kParamChange).size(), 6u);
  EXPECT_EQ(inst.component.vt()->terminate(inst.component.get()), kResultOk);
  EXPECT_EQ(cubase.refs, 0) << "the host context was not released";
}

TEST_F(Vst3WrapperTest, SetupProcessingPreparesThenResets) {
  Vst3Instance inst = Create();
  gSpy.Clear();
  v3::ProcessSetup s = inst.Setup(v3::kSample32, 256, 96000.0);
  ASSERT_EQ(inst.processor.vt()->setupProcessing(inst.processor.get(), &s), kResultOk);
  ASSERT_EQ(gSpy.count.load(), 2);
  EXPECT_EQ(gSpy.events[0].hook, Hook::kMaxBlockSize);
  EXPECT_EQ(gSpy.events[0].i, 256);
  EXPECT_EQ(gSpy.events[0].a, 96000.0);
  EXPECT_EQ(gSpy.events[1].hook, Hook::kReset);
  EXPECT_EQ(gSpy.events[1].a, 96000.0);

  gSpy.Clear();
  EXPECT_EQ(inst.component.vt()->setActive(inst.component.get(), 1), kResultOk);
  EXPECT_EQ(inst.processor.vt()->setProcessing(inst.processor.get(), 1), kResultOk);
  EXPECT_EQ(inst.component.vt()->setActive(inst.component.get(), 0), kResultOk);
  EXPECT_EQ(gSpy.count.load(), 0) << "activation reaches no plug-in code";
  EXPECT_EQ(inst.processor.vt()->setProcessing(inst.processor.get(), 0), kResultOk);
  EXPECT_EQ(gSpy.Of(Hook::kReset).size(), 1u);
}

// ---- Processing ----

TEST_F(Vst3WrapperTest, LastPointOfEachQueueReachesThePlugInOnTheAudioThread) {
  Vst3Instance inst = Create();
  ASSERT_EQ(inst.Prepare(v3::kSample64, 128), kResultOk);
  gSpy.Clear();
  ParamChanges changes;
  changes.Add(1, {{0, 0.1}, {20, 0.5}});        // Attack: the last point
  changes.Add(4, {{0, 0.4}});                   // Role: snapped to an item
  changes.Add(0, {{0, std::nan("")}});          // not a number: ignored
  changes.Add(99, {{0, 0.3}});                  // no such parameter
  changes.Add(0x10000, {{0, 1.0}, {64, 0.0}});  // bypass: the wrapper's own
  changes.Add(3, {});                           // a queue without points
  Buses<double> b(1, 1, 128);
  v3::ProcessData d = b.Data(changes.Get());
  size_t audioThread = 0;
  std::thread audio([&] {
    audioThread = ThisThread();
    inst.Process(d);
  });
  audio.join();
  const auto events = gSpy.Of(Hook::kParamChange);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].i, 1);
  EXPECT_NEAR(events[0].a, 0.1 + 0.5 * 99.9, 1e-9);
  EXPECT_EQ(events[1].i, 4);
  EXPECT_EQ(events[1].a, 1.0);
  for (const Event& e : events) EXPECT_EQ(e.thread, audioThread);
  EXPECT_EQ(inst.Normalized(0x10000), 0.0);
  EXPECT_EQ(gSpy.Of(Hook::kProcess).size(), 1u) << "not bypassed";
}

TEST_F(Vst3WrapperTest, ThirtyTwoBitBuffersAreConvertedInPiecesOfTheAnnouncedSize) {
  Vst3Instance inst = Create();
  ASSERT_EQ(inst.Prepare(v3::kSample32, 256), kResultOk);
  gSpy.Clear();
  Buses<float> b(2, 1, 1000);
  b.FillInput(0, 0, 0.5);
  b.FillInput(0, 1, 0.25);
  b.FillInput(1, 0, 0.75);
  v3::ProcessData d = b.Data();
  ASSERT_EQ(inst.Process(d), kResultOk);
  const auto blocks = gSpy.Of(Hook::kProcess);
  ASSERT_EQ(blocks.size(), 4u);
  const int sizes[4] = {256, 256, 256, 232};
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(blocks[k].i, sizes[k]);
    EXPECT_EQ(blocks[k].a, static_cast<double>(b.In(0, 0)[k * 256]));  // main left
    EXPECT_EQ(blocks[k].b, static_cast<double>(b.In(1, 0)[k * 256]));  // side-chain left
  }
  for (int c = 0; c < 2; ++c)
    for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(b.Out(c)[i], 2.0f * b.In(0, c)[i]) << c << " " << i;
}

// A host may announce blocks of any length; the plug-in sees parts of at most 16384 frames (as
// from the CLAP wrapper), at either sample size.
TEST_F(Vst3WrapperTest, LongBlocksReachThePlugInInPartsOfAtMost16384Frames) {
  for (const int sampleSize : {v3::kSample32, v3::kSample64}) {
    SCOPED_TRACE(sampleSize == v3::kSample32 ? "32-bit" : "64-bit");
    Vst3Instance inst = Create();
    gSpy.Clear();
    ASSERT_EQ(inst.Prepare(sampleSize, 65536), kResultOk);
    ASSERT_FALSE(gSpy.Of(Hook::kMaxBlockSize).empty());
    EXPECT_EQ(gSpy.Of(Hook::kMaxBlockSize).back().i, 16384);
    gSpy.Clear();
    auto run = [&](auto& b) {
      b.FillInput(0, 0, 0.5);
      v3::ProcessData d = b.Data();
      ASSERT_EQ(inst.Process(d), kResultOk);
      const auto blocks = gSpy.Of(Hook::kProcess);
      ASSERT_EQ(blocks.size(), 5u);
      for (size_t k = 0; k < 4; ++k) EXPECT_EQ(blocks[k].i, 16384);
      EXPECT_EQ(blocks[4].i, 65536 + 100 - 4 * 16384);
      EXPECT_EQ(b.Out(0)[65535], 2 * b.In(0, 0)[65535]);
    };
    if (sampleSize == v3::kSample32) {
      Buses<float> b(2, 1, 65536 + 100);
      run(b);
    } else {
      Buses<double> b(2, 1, 65536 + 100);
      run(b);
    }
  }
}

// The host renders offline when its processing set-up says so, or when a process call does:
// ardour's export keeps the real-time set-up and marks only the render's process calls.
TEST_F(Vst3WrapperTest, OfflineRenderingFollowsTheSetUpAndEachProcessCall) {
  struct Case {
    v3::int32 setupMode;
    v3::int32 callMode;
    bool offline;
  };
  const Case cases[] = {
      {v3::kRealtime, v3::kRealtime, false}, {v3::kRealtime, v3::kOffline, true},
      {v3::kRealtime, v3::kPrefetch, false}, {v3::kOffline, v3::kOffline, true},
      {v3::kOffline, v3::kRealtime, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "set-up " << c.setupMode << ", call " << c.callMode);
    Vst3Instance inst = Create();
    v3::ProcessSetup setup = inst.Setup(v3::kSample64, 512);
    setup.processMode = c.setupMode;
    ASSERT_EQ(inst.processor.vt()->setupProcessing(inst.processor.get(), &setup), kResultOk);
    ASSERT_NE(gSpy.plug, nullptr);
    Buses<double> b(2, 1, 64);
    v3::ProcessData d = b.Data();
    d.processMode = c.callMode;
    ASSERT_EQ(inst.Process(d), kResultOk);
    EXPECT_EQ(gSpy.plug->IsRenderingOffline(), c.offline);
    // The render ends: a real-time call after it is real time again, unless set up offline.
    d.processMode = v3::kRealtime;
    ASSERT_EQ(inst.Process(d), kResultOk);
    EXPECT_EQ(gSpy.plug->IsRenderingOffline(), c.setupMode == v3::kOffline);
  }
}

TEST_F(Vst3WrapperTest, SixtyFourBitBuffersArePassedThrough) {
  Vst3Instance inst = Create();
  ASSERT_EQ(inst.Prepare(v3::kSample64, 512), kResultOk);
  gSpy.Clear();
  Buses<double> b(2, 1, 300);
  b.FillInput(0, 0, 0.5);
  b.FillInput(0, 1, 0.25);
  v3::ProcessData d = b.Data();
  ASSERT_EQ(inst.Process(d), kResultOk);
  ASSERT_EQ(gSpy.Of(Hook::kProcess).size(), 1u);
  for (int c = 0; c < 2; ++c) EXPECT_EQ(b.Out(c)[299], 2.0 * b.In(0, c)[299]);
}

TEST_F(Vst3WrapperTest, MissingInputsReadAsSilence) {
  Vst3Instance inst = Create();
  ASSERT_EQ(inst.Prepare(v3::kSample32, 64), kResultOk);
  gSpy.Clear();
  Buses<float> none(0, 1, 64);
  none.FillOutputs(7.0f);
  v3::ProcessData d = none.Data();
  ASSERT_EQ(inst.Process(d), kResultOk);
  EXPECT_EQ(none.Out(0), std::vector<float>(64, 0.0f));
  Buses<float> mainOnly(1, 1, 64);  // no side chain
  mainOnly.FillInput(0, 0, 0.5);
  d = mainOnly.Data();
  ASSERT_EQ(inst.Process(d), kResultOk);
  const auto blocks = gSpy.Of(Hook::kProcess);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].a, 0.0);
  EXPECT_EQ(blocks[1].b, 0.0);
  // A mono output bus: the one channel is written, the other goes nowhere.
  Buses<double> mono(1, 1, 64, 1);
  mono.FillInput(0, 0, 0.5);
  d = mono.Data();
  ASSERT_EQ(inst.Prepare(v3::kSample64, 64), kResultOk);
  ASSERT_EQ(inst.Process(d), kResultOk);
  EXPECT_EQ(mono.Out(0)[10], 2.0 * mono.In(0, 0)[10]);
}

// Each output channel whose samples are all zero is flagged silent, at either sample size and
// when bypassed; a single audible sample clears the flag.
TEST_F(Vst3WrapperTest, SilentOutputChannelsAreFlagged) {
  Vst3Instance inst = Create();
  for (const bool bypass : {false, true}) {
    SCOPED_TRACE(bypass ? "bypassed" : "processed");
    inst.SetParams({{0x10000, bypass ? 1.0 : 0.0}});
    ASSERT_EQ(inst.Prepare(v3::kSample32, 64), kResultOk);
    Buses<float> b(1, 1, 64);
    b.FillInput(0, 1, 0.25);  // the left input stays silent
    v3::ProcessData d = b.Data();
    ASSERT_EQ(inst.Process(d), kResultOk);
    EXPECT_EQ(b.outAbi[0].silenceFlags, 0b01u);
    ASSERT_EQ(inst.Prepare(v3::kSample64, 64), kResultOk);
    Buses<double> quiet(1, 1, 64);
    d = quiet.Data();
    ASSERT_EQ(inst.Process(d), kResultOk);
    EXPECT_EQ(quiet.outAbi[0].silenceFlags, 0b11u);
    Buses<double> one(1, 1, 64);
    one.in[0].data[0][63] = 0.5;
    d = one.Data();
    ASSERT_EQ(inst.Process(d), kResultOk);
    EXPECT_EQ(one.outAbi[0].silenceFlags, 0b10u);
  }
}

TEST_F(Vst3WrapperTest, BypassCopiesAndSkipsTheBlock) {
  Vst3Instance inst = Create();
  ASSERT_EQ(inst.Prepare(v3::kSample32, 64), kResultOk);
  inst.SetParams({{0x10000, 0.7}});
  gSpy.Clear();
  Buses<float> b(1, 1, 64);
  b.FillInput(0, 0, 0.5);
  b.FillInput(0, 1, 0.25);
  v3::ProcessData d = b.Data();
  ASSERT_EQ(inst.Process(d), kResultOk);
  EXPECT_TRUE(gSpy.Of(Hook::kProcess).empty());
  EXPECT_EQ(b.Out(0), b.In(0, 0));
  EXPECT_EQ(b.Out(1), b.In(0, 1));
  // In place: the host's output buffers are its input buffers.
  Buses<double> inPlace(1, 1, 64);
  inPlace.FillInput(0, 0, 0.5);
  inPlace.outAbi[0] = inPlace.inAbi[0];
  d = inPlace.Data();
  ASSERT_EQ(inst.Prepare(v3::kSample64, 64), kResultOk);
  ASSERT_EQ(inst.Process(d), kResultOk);
  EXPECT_EQ(inPlace.In(0, 0)[5], 0.5 * std::sin(0.05 * 5));
}

#if PT_COUNT_ALLOCATIONS
TEST_F(Vst3WrapperTest, TheAudioPathDoesNotAllocate) {
  Vst3Instance inst = Create();
  ASSERT_EQ(inst.Prepare(v3::kSample32, 256), kResultOk);
  ParamChanges changes;
  changes.Add(0, {{0, 0.3}});
  changes.Add(4, {{0, 0.0}});
  changes.Add(0x10000, {{0, 0.0}});
  Buses<float> b32(2, 1, 700);  // longer than announced
  Buses<double> b64(1, 1, 256);
  v3::ProcessData d32 = b32.Data(changes.Get());
  v3::ProcessData d64 = b64.Data(changes.Get());
  v3::ProcessData empty{};
  empty.inputParameterChanges = changes.Get();
  const long before = AllocationCount();
  inst.Process(d32);
  inst.Process(d64);
  inst.Process(empty);
  EXPECT_EQ(AllocationCount(), before);
  EXPECT_EQ(gSpy.Of(Hook::kProcess).size(), 4u);
}
#endif

// ---- State ----

TEST_F(Vst3WrapperTest, GetStateWritesTheChunkThenTheFlag) {
  Vst3Instance inst = Create();
  inst.SetParams({{0x10000, 1.0}});
  MemoryStream s;
  s.maxWrite = 3;  // a stream that takes a few bytes at a time
  ASSERT_EQ(inst.component.vt()->getState(inst.component.get(), s.Get()), kResultOk);
  ASSERT_EQ(s.data.size(), 6u * 8 + 4);  // the spy's chunk is its six values
  EXPECT_EQ(F64At(s.data, 0), 0.5);
  EXPECT_EQ(I32At(s.data, 48), 1);

  gSpy.serializeFails = true;
  MemoryStream failed;
  EXPECT_EQ(inst.component.vt()->getState(inst.component.get(), failed.Get()), kResultFalse);
  EXPECT_TRUE(failed.data.empty());
  gSpy.serializeFails = false;
  MemoryStream broken;
  broken.failWrites = true;
  EXPECT_EQ(inst.component.vt()->getState(inst.component.get(), broken.Get()), kResultFalse);
}

TEST_F(Vst3WrapperTest, SetStateReadsInBlocksAndRestoresOnSuccessOnly) {
  Vst3Instance donor = Create();
  donor.SetParams({{0, 0.2}, {0x10000, 1.0}});
  const std::vector<uint8_t> saved = donor.State();

  Vst3Instance inst = Create();
  gSpy.Clear();
  MemoryStream s(saved);
  ASSERT_EQ(inst.component.vt()->setState(inst.component.get(), s.Get()), kResultOk);
  for (int n : s.readRequests) EXPECT_EQ(n, 128);
  const auto reads = gSpy.Of(Hook::kUnserialize);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].i, 52);  // the whole stream, flag included
  EXPECT_EQ(reads[0].a, 0.0);
  EXPECT_EQ(gSpy.Of(Hook::kRestoreState).size(), 1u);
  EXPECT_EQ(inst.Normalized(0x10000), 1.0);
  EXPECT_DOUBLE_EQ(inst.Normalized(0), 0.2);

  // Reading stops at the first failed read; what arrived before it is what counts. Here the
  // first block holds the state and its flag, and the bytes behind the failure are never seen.
  std::vector<uint8_t> longer = saved;
  longer.resize(300, 0xEE);
  MemoryStream cut(longer);
  cut.failReadsAt = true;
  cut.failReadPos = 128;
  gSpy.Clear();
  EXPECT_EQ(inst.component.vt()->setState(inst.component.get(), cut.Get()), kResultOk);
  EXPECT_EQ(cut.readRequests.size(), 2u);
  EXPECT_EQ(gSpy.Of(Hook::kUnserialize)[0].i, 128);

  // A stream that fails at once: the state reader gets nothing, finds no state, and the load
  // fails without the restore notification.
  MemoryStream dead(saved);
  dead.failReadsAt = true;
  dead.failReadPos = 0;
  gSpy.Clear();
  EXPECT_EQ(inst.component.vt()->setState(inst.component.get(), dead.Get()), kResultFalse);
  EXPECT_EQ(gSpy.Of(Hook::kUnserialize)[0].i, 0);
  EXPECT_TRUE(gSpy.Of(Hook::kRestoreState).empty());
}

// ---- View ----

TEST_F(Vst3WrapperTest, ViewCallsReachTheEditorHooks) {
  Vst3Instance inst = Create();
  auto* ec = inst.controller.get();
  Ref<v3::IPlugView> view(ec->vtbl->createView(ec, "editor"));
  ASSERT_TRUE(view);
  RunLoopFrame frame;
  ASSERT_EQ(view.vt()->setFrame(view.get(), frame.Frame()), kResultOk);
  void* parent = reinterpret_cast<void*>(0x5a00123);
  ASSERT_EQ(view.vt()->attached(view.get(), parent, "X11EmbedWindowID"), kResultOk);
  ASSERT_EQ(frame.timers.size(), 1u);
  EXPECT_LE(frame.timers[0].second, 30u);
  auto opens = gSpy.Of(Hook::kOpenWindow);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].a, static_cast<double>(0x5a00123));

  // What the editor asks of the host waits for the run loop's timer.
  std::thread([] { gSpy.plug->EditorResizeFromUI(900, 400, true); }).join();
  EXPECT_TRUE(frame.resizeRequests.empty());
  frame.FireTimers();
  ASSERT_EQ(frame.resizeRequests.size(), 1u);
  EXPECT_EQ(frame.resizeRequests[0], (std::pair<int, int>{900, 400}));

  // One editor per instance.
  Ref<v3::IPlugView> second(ec->vtbl->createView(ec, "editor"));
  second.vt()->setFrame(second.get(), frame.Frame());
  EXPECT_EQ(second.vt()->attached(second.get(), parent, "X11EmbedWindowID"), kResultFalse);
  EXPECT_EQ(gSpy.Of(Hook::kOpenWindow).size(), 1u);
  EXPECT_EQ(view.vt()->attached(view.get(), parent, "X11EmbedWindowID"), kResultFalse);

  v3::ViewRect size{0, 0, 900, 400};
  EXPECT_EQ(view.vt()->onSize(view.get(), &size), kResultOk);
  auto resizes = gSpy.Of(Hook::kParentResize);
  ASSERT_EQ(resizes.size(), 1u);
  EXPECT_EQ(resizes[0].a, 900.0);
  EXPECT_EQ(resizes[0].b, 400.0);
  v3::ViewRect now{};
  view.vt()->getSize(view.get(), &now);
  EXPECT_EQ(now.right, 900);
  EXPECT_EQ(now.bottom, 400);

  v3::ViewRect proposal{5, 5, 1105, 505};
  EXPECT_EQ(view.vt()->checkSizeConstraint(view.get(), &proposal), v3::kResultTrue);
  ASSERT_EQ(gSpy.Of(Hook::kConstrain).size(), 1u);
  EXPECT_EQ(gSpy.Of(Hook::kConstrain)[0].a, 1100.0);
  EXPECT_EQ(proposal.right, 1005);
  EXPECT_EQ(proposal.bottom, 449);

  auto scale =
      Query<v3::IPlugViewContentScaleSupport>(view.get(), v3::kIPlugViewContentScaleSupportIid);
  ASSERT_TRUE(scale);
  EXPECT_EQ(scale.vt()->setContentScaleFactor(scale.get(), 2.0f), v3::kResultTrue);
  EXPECT_NE(scale.vt()->setContentScaleFactor(scale.get(), std::nanf("")), kResultOk);
  ASSERT_EQ(gSpy.Of(Hook::kScreenScale).size(), 1u);
  EXPECT_EQ(gSpy.Of(Hook::kScreenScale)[0].a, 2.0);

  EXPECT_EQ(view.vt()->removed(view.get()), kResultOk);
  EXPECT_EQ(gSpy.Of(Hook::kCloseWindow).size(), 1u);
  EXPECT_EQ(view.vt()->removed(view.get()), kResultOk);
  EXPECT_EQ(gSpy.Of(Hook::kCloseWindow).size(), 1u);

  // The other view may open the editor now.
  EXPECT_EQ(second.vt()->attached(second.get(), parent, "X11EmbedWindowID"), kResultOk);
}

TEST_F(Vst3WrapperTest, AViewKeepsItsInstanceAndClosesTheEditorWhenDropped) {
  Vst3Instance inst = Create();
  Ref<v3::IPlugView> view(inst.controller.vt()->createView(inst.controller.get(), "editor"));
  RunLoopFrame frame;
  view.vt()->setFrame(view.get(), frame.Frame());
  ASSERT_EQ(view.vt()->attached(view.get(), reinterpret_cast<void*>(7), "X11EmbedWindowID"),
            kResultOk);
  inst.controller.Reset();
  inst.processor.Reset();
  inst.component.Reset();
  EXPECT_TRUE(gSpy.Of(Hook::kDestroy).empty());
  v3::ViewRect r{};
  EXPECT_EQ(view.vt()->getSize(view.get(), &r), kResultOk);
  view.Reset();
  ASSERT_EQ(gSpy.Of(Hook::kCloseWindow).size(), 1u);
  ASSERT_EQ(gSpy.Of(Hook::kDestroy).size(), 1u);
  EXPECT_TRUE(frame.timers.empty());
}

TEST_F(Vst3WrapperTest, AHostWithoutARunLoopGetsNoEditor) {
  Vst3Instance inst = Create();
  Ref<v3::IPlugView> view(inst.controller.vt()->createView(inst.controller.get(), "editor"));
  RunLoopFrame frame(/*offerRunLoop=*/false);
  view.vt()->setFrame(view.get(), frame.Frame());
  EXPECT_EQ(view.vt()->attached(view.get(), reinterpret_cast<void*>(7), "X11EmbedWindowID"),
            kResultFalse);
  EXPECT_TRUE(gSpy.Of(Hook::kOpenWindow).empty());
  view.vt()->setFrame(view.get(), nullptr);
}

TEST_F(Vst3WrapperTest, AnEditorThatCannotOpenIsNotAttached) {
  Vst3Instance inst = Create();
  Ref<v3::IPlugView> view(inst.controller.vt()->createView(inst.controller.get(), "editor"));
  RunLoopFrame frame;
  view.vt()->setFrame(view.get(), frame.Frame());
  gSpy.openWindowFails = true;
  EXPECT_EQ(view.vt()->attached(view.get(), reinterpret_cast<void*>(7), "X11EmbedWindowID"),
            kResultFalse);
  EXPECT_EQ(gSpy.Of(Hook::kOpenWindow).size(), 1u);
  EXPECT_TRUE(frame.timers.empty()) << "the timer of a failed attachment is removed";
  EXPECT_EQ(view.vt()->attached(view.get(), nullptr, "X11EmbedWindowID"), kResultFalse);
  view.vt()->removed(view.get());
  EXPECT_TRUE(gSpy.Of(Hook::kCloseWindow).empty());
}

}  // namespace
}  // namespace pulsetide::test
