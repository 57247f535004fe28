// The CLAP wrapper's mapping from host calls to framework hooks, seen through the ABI of a
// module that wraps the probe plug-in.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ClapTestHost.h"

namespace pulsetide::test {
namespace {

// A function-local static, so the probe module is loaded and its entry initialised once, on the
// first test that asks, and shared by every test here.
const ClapModule& Probe() {
  static const ClapModule sModule(PT_CLAP_PROBE_MODULE);
  return sModule;
}

std::vector<std::string> Tail(const std::vector<std::string>& v, size_t from) {
  // from is clamped to the size, so a mark past the end gives an empty list instead of an invalid
  // iterator.
  return {v.begin() + static_cast<std::ptrdiff_t>(std::min(from, v.size())), v.end()};
}

class ClapWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(Probe().Factory(), nullptr) << Probe().Error(); }
  // A non-empty name makes the host offer the registry extension, which the probe's Construct
  // report shows as 1.
  TestHost host{"pt_clap_probe_unused"};
};

// create_plugin alone reports no hook; Construct arrives only from init, and destroy ends the
// trace with Destruct.
TEST_F(ClapWrapperTest, PlugInIsMadeAtInitNotAtCreate) {
  const clap_plugin_t* plugin =
      Probe().Factory()->create_plugin(Probe().Factory(), host.Host(), kPluginId);
  ASSERT_NE(plugin, nullptr);
  EXPECT_TRUE(host.calls.empty());
  ASSERT_TRUE(plugin->init(plugin));
  ASSERT_EQ(host.Hooks(), std::vector<std::string>{"Construct"});
  EXPECT_EQ(host.calls[0].a, 1.0);  // the test registry name reached the plug-in
  plugin->destroy(plugin);
  EXPECT_EQ(host.Hooks().back(), "Destruct");
}

// Without a name the host answers null for the registry extension, and Construct then reports 0.
TEST_F(ClapWrapperTest, HostWithoutTheTestExtensionLeavesTheRegistryNameUnset) {
  TestHost plainHost;
  Instance inst(Probe(), plainHost);
  ASSERT_TRUE(inst.initialised);
  EXPECT_EQ(plainHost.calls.at(0).hook, "Construct");
  EXPECT_EQ(plainHost.calls.at(0).a, 0.0);
}

// Activation reports the max block size first, then each of the five parameters by id 0 to 4, then
// OnReset with the sample rate and max block size.
TEST_F(ClapWrapperTest, ActivatePreparesThenAnnouncesParametersThenResets) {
  Instance inst(Probe(), host);
  const size_t before = host.calls.size();
  ASSERT_TRUE(inst.plugin->activate(inst.plugin, 48000.0, 32, 512));
  const auto hooks = Tail(host.Hooks(), before);
  const std::vector<std::string> expected = {
      "OnMaxBlockSizeChanged", "OnParamChange", "OnParamChange", "OnParamChange",
      "OnParamChange",         "OnParamChange", "OnReset"};
  EXPECT_EQ(hooks, expected);
  EXPECT_EQ(host.calls[before].a, 512.0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(host.calls[before + 1 + i].a, i);
  EXPECT_EQ(host.calls.back().a, 48000.0);
  EXPECT_EQ(host.calls.back().b, 512.0);

  // Start, stop and deactivate reach no plug-in code; reset reaches OnReset.
  const size_t mark = host.calls.size();
  EXPECT_TRUE(inst.plugin->start_processing(inst.plugin));
  inst.plugin->stop_processing(inst.plugin);
  // start_processing and stop_processing add nothing to calls.
  EXPECT_EQ(host.calls.size(), mark);
  inst.plugin->reset(inst.plugin);
  EXPECT_EQ(Tail(host.Hooks(), mark), std::vector<std::string>{"OnReset"});
  EXPECT_FALSE(inst.plugin->activate(inst.plugin, 48000.0, 32, 512));  // already active
  inst.plugin->deactivate(inst.plugin);
  // Only the OnReset from reset() was added since mark: the refused second activate and deactivate
  // report nothing.
  EXPECT_EQ(host.calls.size(), mark + 1);
}

// A NaN or zero rate is refused; a max block size of 0xFFFFFFFF is accepted but announced as
// 16384.
TEST_F(ClapWrapperTest, ActivateRefusesUnusableRatesAndBoundsTheBlockSize) {
  Instance inst(Probe(), host);
  EXPECT_FALSE(inst.plugin->activate(inst.plugin, std::numeric_limits<double>::quiet_NaN(), 1, 64));
  EXPECT_FALSE(inst.plugin->activate(inst.plugin, 0.0, 1, 64));
  ASSERT_TRUE(inst.plugin->activate(inst.plugin, 44100.0, 1, 0xFFFFFFFFu));
  bool found = false;
  for (const auto& c : host.calls)
    if (c.hook == "OnMaxBlockSizeChanged") found = (c.a == 16384.0);
  EXPECT_TRUE(found);
}

TEST_F(ClapWrapperTest, ProcessBeforeActivateIsAnError) {
  Instance inst(Probe(), host);
  StereoBuffers buf(16, true);
  EXPECT_EQ(inst.plugin->process(inst.plugin, &buf.process), CLAP_PROCESS_ERROR);
  // A null process struct fails the same way as a call made before activation.
  EXPECT_EQ(inst.plugin->process(inst.plugin, nullptr), CLAP_PROCESS_ERROR);
}

// Core-space value events are applied in list order and reported as plain values: Attack 0.5 gives
// 0.1 + 0.5 × 99.9 = 50.05, Role 1.4 snaps to 1, and Sensitivity is reported twice, 0.25 then
// 0.75; the NaN and infinite Mix events, id 9 and both id 2 events produce no report.
TEST_F(ClapWrapperTest, ParameterEventsAreAppliedInOrderBeforeTheBlock) {
  Instance inst(Probe(), host);
  ASSERT_TRUE(inst.plugin->activate(inst.plugin, 48000.0, 1, 256));
  StereoBuffers buf(64, true);
  EventList events;
  events.AddParam(0, 0.25);                                      // Sensitivity 0.25
  events.AddParam(1, 0.5);                                       // Attack 0.1 + 0.5 x 99.9
  events.AddParam(4, 1.4);                                       // Role: plain, snapped to 1
  events.AddParam(3, std::numeric_limits<double>::quiet_NaN());  // refused
  events.AddParam(3, std::numeric_limits<double>::infinity());   // refused
  events.AddParam(9, 0.5);                                       // no such parameter
  events.AddParam(2, 0.9, CLAP_EVENT_PARAM_MOD);                 // not a value event
  events.AddParam(2, 0.9, CLAP_EVENT_PARAM_VALUE, 7);            // not the core space
  events.AddParam(0, 0.75);                                      // the later value wins
  buf.process.in_events = events.In();
  const size_t mark = host.calls.size();
  ASSERT_EQ(inst.plugin->process(inst.plugin, &buf.process), CLAP_PROCESS_CONTINUE);

  std::vector<std::pair<double, double>> changes;
  std::vector<std::string> order;
  for (size_t i = mark; i < host.calls.size(); ++i) {
    order.push_back(host.calls[i].hook);
    if (host.calls[i].hook == "OnParamChange")
      changes.push_back({host.calls[i].a, host.calls[i].b});
  }
  const std::vector<std::pair<double, double>> expected = {
      {0, 0.25}, {1, 0.1 + 0.5 * 99.9}, {4, 1.0}, {0, 0.75}};
  ASSERT_EQ(changes.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(changes[i].first, expected[i].first);
    EXPECT_NEAR(changes[i].second, expected[i].second, 1e-12);
  }
  // ProcessBlock comes last, so every change was applied before the block ran.
  EXPECT_EQ(order.back(), "ProcessBlock");
  EXPECT_NEAR(inst.Value(0), 0.75, 1e-12);
  EXPECT_EQ(inst.Value(4), 1.0);
  EXPECT_NEAR(inst.Value(3), 0.5, 1e-12);  // Mix untouched, at its normalised default
}

// Flushing an inactive instance applies the event at once and reports it with one hook: normalised
// Mix 0.75 arrives as the plain value 12.
TEST_F(ClapWrapperTest, FlushWhileInactiveAppliesAndAnnounces) {
  Instance inst(Probe(), host);
  EventList events;
  events.AddParam(3, 0.75);  // Mix +12 dB
  const size_t mark = host.calls.size();
  inst.params->flush(inst.plugin, events.In(), events.Out());
  ASSERT_EQ(host.calls.size(), mark + 1);
  EXPECT_EQ(host.calls[mark].hook, "OnParamChange");
  EXPECT_EQ(host.calls[mark].a, 3.0);
  EXPECT_NEAR(host.calls[mark].b, 12.0, 1e-12);
  inst.params->flush(inst.plugin, nullptr, nullptr);  // nothing to do, no harm
}

// maxFrames goes to activate, frames is the length of one process call, and parts lists the frame
// count each ProcessBlock report should carry, in order.
struct BlockCase {
  uint32_t maxFrames;
  uint32_t frames;
  std::vector<double> parts;
};

class ClapWrapperBlockTest : public ClapWrapperTest,
                             public ::testing::WithParamInterface<BlockCase> {};

// A long call must be cut into ProcessBlock parts no longer than the announced maximum, with
// output equal to input in both widths; the 32-bit pass compares against the float input.
TEST_P(ClapWrapperBlockTest, LongBlocksAreProcessedInPartsOfTheAnnouncedSize) {
  const BlockCase& bc = GetParam();
  Instance inst(Probe(), host);
  ASSERT_TRUE(inst.plugin->activate(inst.plugin, 48000.0, 1, bc.maxFrames));
  for (bool use64 : {true, false}) {
    StereoBuffers buf(bc.frames, use64);
    for (uint32_t i = 0; i < bc.frames; ++i) {
      // Inputs differ frame by frame, so a part written at the wrong offset would not match.
      buf.SetInput(0, i, 0.001 * (i % 500));
      buf.SetInput(1, i, -0.002 * (i % 250));
    }
    const size_t mark = host.calls.size();
    ASSERT_EQ(inst.plugin->process(inst.plugin, &buf.process), CLAP_PROCESS_CONTINUE);
    std::vector<double> parts;
    for (size_t i = mark; i < host.calls.size(); ++i)
      if (host.calls[i].hook == "ProcessBlock") parts.push_back(host.calls[i].a);
    EXPECT_EQ(parts, bc.parts);
    for (uint32_t i = 0; i < bc.frames; ++i) {
      ASSERT_EQ(buf.Out(0, i), use64 ? buf.in64[0][i] : buf.in32[0][i]) << i;
      ASSERT_EQ(buf.Out(1, i), use64 ? buf.in64[1][i] : buf.in32[1][i]) << i;
    }
  }
}

// 1300 frames at a 512 maximum become 512, 512 and 1300 − 1024 = 276; 65 at 64 become 64 and 1; an
// empty call still yields one ProcessBlock of 0 frames.
INSTANTIATE_TEST_SUITE_P(Blocks, ClapWrapperBlockTest,
                         ::testing::Values(BlockCase{512, 0, {0}}, BlockCase{512, 512, {512}},
                                           BlockCase{512, 1300, {512, 512, 276}},
                                           BlockCase{64, 65, {64, 1}}));

// Configuration 1 adds the auxiliary pair scaled by 10, so the left output is 0.25 + 10 × 0.5 =
// 5.25; configuration 0 ignores the auxiliary port although the buffers announce two input ports.
TEST_F(ClapWrapperTest, AuxiliaryInputReachesTheBlockOnlyInTheSideChainConfiguration) {
  Instance inst(Probe(), host);
  for (clap_id config : {0u, 1u}) {
    // select comes before activate and deactivate closes each round, since select is refused while
    // active.
    ASSERT_TRUE(inst.configs->select(inst.plugin, config));
    ASSERT_TRUE(inst.plugin->activate(inst.plugin, 48000.0, 1, 128));
    for (bool use64 : {true, false}) {
      StereoBuffers buf(32, use64, 2);
      for (uint32_t i = 0; i < 32; ++i) {
        buf.SetInput(0, i, 0.25);
        buf.SetInput(1, i, -0.25);
        buf.SetInput(2, i, 0.5);
        buf.SetInput(3, i, 0.125);
      }
      ASSERT_EQ(inst.plugin->process(inst.plugin, &buf.process), CLAP_PROCESS_CONTINUE);
      const double aux = config == 1 ? 10.0 : 0.0;
      EXPECT_EQ(buf.Out(0, 31), 0.25 + aux * 0.5) << config << use64;
      EXPECT_EQ(buf.Out(1, 31), -0.25 + aux * 0.125) << config << use64;
    }
    inst.plugin->deactivate(inst.plugin);
  }
}

// Null port arrays, zero port counts, null events, mono ports and null channel pointers must each
// still return CONTINUE.
TEST_F(ClapWrapperTest, MissingOrOddBuffersNeverCrash) {
  Instance inst(Probe(), host);
  ASSERT_TRUE(inst.plugin->activate(inst.plugin, 48000.0, 1, 64));
  {
    StereoBuffers buf(64, true);
    buf.process.audio_inputs = nullptr;
    buf.process.audio_outputs = nullptr;
    EXPECT_EQ(inst.plugin->process(inst.plugin, &buf.process), CLAP_PROCESS_CONTINUE);
    buf.process.audio_outputs_count = 0;
    buf.process.audio_inputs_count = 0;
    buf.process.in_events = nullptr;
    EXPECT_EQ(inst.plugin->process(inst.plugin, &buf.process), CLAP_PROCESS_CONTINUE);
  }
  {
    // Mono ports: the missing right input reads as silence, the missing right output is unused.
    StereoBuffers buf(64, false);
    buf.inputs[0].channel_count = 1;
    buf.output.channel_count = 1;
    buf.SetInput(0, 5, 0.5);
    buf.SetInput(1, 5, 0.75);
    EXPECT_EQ(inst.plugin->process(inst.plugin, &buf.process), CLAP_PROCESS_CONTINUE);
    EXPECT_EQ(buf.Out(0, 5), 0.5);
    EXPECT_EQ(buf.out32[1][5], 0.0f);
  }
  {
    // Null channel pointers inside a port.
    StereoBuffers buf(64, true);
    double* in[2] = {buf.in64[0].data(), nullptr};
    double* out[2] = {nullptr, buf.out64[1].data()};
    buf.inputs[0].data64 = in;
    buf.output.data64 = out;
    buf.SetInput(0, 3, 0.5);
    EXPECT_EQ(inst.plugin->process(inst.plugin, &buf.process), CLAP_PROCESS_CONTINUE);
    // The null right input reads as silence, so the right output at frame 3 is 0, while the null
    // left output is skipped.
    EXPECT_EQ(buf.out64[1][3], 0.0);
  }
  {
    // Three output channels: the third is silenced, nothing is reported constant.
    StereoBuffers buf(16, true);
    std::vector<double> third(16, 9.0);
    double* out[3] = {buf.out64[0].data(), buf.out64[1].data(), third.data()};
    buf.output.data64 = out;
    buf.output.channel_count = 3;
    // All three bits are set beforehand, so the check below shows the plug-in clears every one.
    buf.output.constant_mask = 0x7;
    EXPECT_EQ(inst.plugin->process(inst.plugin, &buf.process), CLAP_PROCESS_CONTINUE);
    EXPECT_EQ(third[15], 0.0);
    EXPECT_EQ(buf.output.constant_mask, 0u);
  }
}

// Only configurations 0 and 1 exist; 1 gives two input ports, 0 gives one, and a change is refused
// while active.
TEST_F(ClapWrapperTest, AudioPortsFollowTheSelectedConfiguration) {
  Instance inst(Probe(), host);
  EXPECT_FALSE(inst.configs->select(inst.plugin, 2));
  ASSERT_TRUE(inst.configs->select(inst.plugin, 1));
  EXPECT_EQ(inst.ports->count(inst.plugin, true), 2u);
  ASSERT_TRUE(inst.plugin->activate(inst.plugin, 48000.0, 1, 64));
  EXPECT_FALSE(inst.configs->select(inst.plugin, 0));  // not while active
  inst.plugin->deactivate(inst.plugin);
  EXPECT_TRUE(inst.configs->select(inst.plugin, 0));
  EXPECT_EQ(inst.ports->count(inst.plugin, true), 1u);
}

// The probe's 40 bytes go out in one write to an open stream; at 7 bytes per write they take six
// writes, 5 × 7 + 5.
TEST_F(ClapWrapperTest, SaveLoopsUntilEveryByteIsAcceptedAndFailsOnAWriteError) {
  Instance inst(Probe(), host);
  MemoryOStream whole;
  ASSERT_TRUE(inst.state->save(inst.plugin, whole.Stream()));
  ASSERT_EQ(whole.bytes.size(), 40u);  // the probe's state: five float64 values
  EXPECT_EQ(whole.writes, 1);

  MemoryOStream trickle;
  trickle.maxPerWrite = 7;
  ASSERT_TRUE(inst.state->save(inst.plugin, trickle.Stream()));
  EXPECT_EQ(trickle.bytes, whole.bytes);
  EXPECT_EQ(trickle.writes, 6);

  // With 16 bytes per write and a limit at 32, two writes succeed and the third gets the failure
  // value; at most three writes shows save stops there, and a return of 0 fails it too rather than
  // being retried forever.
  for (int64_t failResult : {int64_t{-1}, int64_t{0}}) {
    MemoryOStream failing;
    failing.maxPerWrite = 16;
    failing.failAfter = 32;
    failing.failResult = failResult;
    EXPECT_FALSE(inst.state->save(inst.plugin, failing.Stream())) << failResult;
    EXPECT_LE(failing.writes, 3);
  }
  EXPECT_FALSE(inst.state->save(inst.plugin, nullptr));
}

// The source gets Mix at normalised 0.75 by flush and saves it; loading goes to a second instance
// on its own host, so the source's hooks stay out of loadHost.calls.
TEST_F(ClapWrapperTest, LoadAppliesOnlyAStreamThatEndedNormally) {
  Instance source(Probe(), host);
  EventList events;
  events.AddParam(3, 0.75);
  source.params->flush(source.plugin, events.In(), events.Out());
  MemoryOStream saved;
  ASSERT_TRUE(source.state->save(source.plugin, saved.Stream()));

  TestHost loadHost("pt_clap_probe_unused");
  Instance inst(Probe(), loadHost);
  {
    MemoryIStream in(saved.bytes);
    in.maxPerRead = 1;
    in.errorAtEnd = true;  // every byte arrives, then the stream fails
    const size_t mark = loadHost.calls.size();
    // Byte-by-byte reads deliver all 40 bytes before the -1, yet the load fails and reports no
    // hook, leaving Mix at its 0.5 default.
    EXPECT_FALSE(inst.state->load(inst.plugin, in.Stream()));
    EXPECT_EQ(loadHost.calls.size(), mark);  // nothing applied
    EXPECT_NEAR(inst.Value(3), 0.5, 1e-12);
  }
  {
    MemoryIStream in(saved.bytes);
    in.maxPerRead = 3;
    const size_t mark = loadHost.calls.size();
    // Three-byte reads end normally with 0, so the state is applied, OnRestoreState comes last and
    // Mix reads 0.75.
    EXPECT_TRUE(inst.state->load(inst.plugin, in.Stream()));
    const auto hooks = Tail(loadHost.Hooks(), mark);
    ASSERT_FALSE(hooks.empty());
    EXPECT_EQ(hooks.back(), "OnRestoreState");
    EXPECT_NEAR(inst.Value(3), 0.75, 1e-12);
  }
  {
    // A 20-byte payload reaches UnserializeState once but never OnRestoreState, so a short state
    // is handed to the plug-in yet not applied.
    std::vector<uint8_t> cut(saved.bytes.begin(), saved.bytes.begin() + 20);
    MemoryIStream in(cut);
    const size_t mark = loadHost.calls.size();
    EXPECT_FALSE(inst.state->load(inst.plugin, in.Stream()));
    const auto hooks = Tail(loadHost.Hooks(), mark);
    EXPECT_EQ(std::count(hooks.begin(), hooks.end(), "UnserializeState"), 1);
    EXPECT_EQ(std::count(hooks.begin(), hooks.end(), "OnRestoreState"), 0);
  }
  {
    // A stream far longer than any state is refused before anything is applied.
    MemoryIStream in(std::vector<uint8_t>((1 << 20) + 1, 0));
    const size_t mark = loadHost.calls.size();
    EXPECT_FALSE(inst.state->load(inst.plugin, in.Stream()));
    EXPECT_EQ(loadHost.calls.size(), mark);
  }
  EXPECT_FALSE(inst.state->load(inst.plugin, nullptr));
}

// Only an embedded X11 window is offered: floating windows and other window APIs are refused, and
// embedded x11 is the preferred choice.
TEST_F(ClapWrapperTest, GuiEmbedsIntoAnX11ParentOnly) {
  Instance inst(Probe(), host);
  const clap_plugin_gui_t* gui = inst.gui;
  ASSERT_NE(gui, nullptr);
  EXPECT_TRUE(gui->is_api_supported(inst.plugin, CLAP_WINDOW_API_X11, false));
  EXPECT_FALSE(gui->is_api_supported(inst.plugin, CLAP_WINDOW_API_X11, true));
  EXPECT_FALSE(gui->is_api_supported(inst.plugin, CLAP_WINDOW_API_WIN32, false));
  EXPECT_FALSE(gui->is_api_supported(inst.plugin, CLAP_WINDOW_API_WAYLAND, false));
  const char* api = nullptr;
  bool floating = true;
  ASSERT_TRUE(gui->get_preferred_api(inst.plugin, &api, &floating));
  EXPECT_STREQ(api, "x11");
  EXPECT_FALSE(floating);
  EXPECT_FALSE(gui->create(inst.plugin, CLAP_WINDOW_API_X11, true));
  ASSERT_TRUE(gui->create(inst.plugin, CLAP_WINDOW_API_X11, false));

  clap_window_t wrong{};
  wrong.api = CLAP_WINDOW_API_WIN32;
  wrong.ptr = nullptr;
  // A parent of another window API is refused.
  EXPECT_FALSE(gui->set_parent(inst.plugin, &wrong));
  clap_window_t parent{};
  parent.api = CLAP_WINDOW_API_X11;
  // The window id passes through unchanged and reaches each OpenWindow report as its first value.
  parent.x11 = 0x4a00007;
  const size_t mark = host.calls.size();
  ASSERT_TRUE(gui->set_parent(inst.plugin, &parent));
  EXPECT_TRUE(gui->show(inst.plugin));  // already open: no second window
  EXPECT_TRUE(gui->hide(inst.plugin));
  EXPECT_TRUE(gui->show(inst.plugin));  // reopens into the remembered parent
  gui->destroy(inst.plugin);
  const std::vector<std::string> expected = {"OpenWindow", "CloseWindow", "OpenWindow",
                                             "CloseWindow"};
  // The first show adds no hook, so the trace is open from set_parent, close from hide, open from
  // the second show and close from destroy.
  EXPECT_EQ(Tail(host.Hooks(), mark), expected);
  EXPECT_EQ(host.calls[mark].a, static_cast<double>(0x4a00007));
  EXPECT_EQ(host.calls[mark + 2].a, static_cast<double>(0x4a00007));
  EXPECT_FALSE(gui->show(inst.plugin));  // destroyed
}

// The editor starts at 720 × 320, whose reduced ratio is the 9:4 hint; set_size reports
// OnParentWindowResize and get_size then returns the new size.
TEST_F(ClapWrapperTest, GuiSizesGoThroughTheFramework) {
  Instance inst(Probe(), host);
  const clap_plugin_gui_t* gui = inst.gui;
  ASSERT_TRUE(gui->create(inst.plugin, CLAP_WINDOW_API_X11, false));
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(gui->get_size(inst.plugin, &w, &h));
  EXPECT_EQ(w, 720u);
  EXPECT_EQ(h, 320u);
  EXPECT_TRUE(gui->can_resize(inst.plugin));
  clap_gui_resize_hints_t hints{};
  ASSERT_TRUE(gui->get_resize_hints(inst.plugin, &hints));
  EXPECT_TRUE(hints.preserve_aspect_ratio);
  EXPECT_EQ(hints.aspect_ratio_width, 9u);
  EXPECT_EQ(hints.aspect_ratio_height, 4u);
  w = 5000;
  h = 50;
  ASSERT_TRUE(gui->adjust_size(inst.plugin, &w, &h));  // the probe keeps the framework limits
  EXPECT_EQ(w, 2160u);
  EXPECT_EQ(h, 106u);
  ASSERT_TRUE(gui->set_size(inst.plugin, 900, 400));
  EXPECT_EQ(host.calls.back().hook, "OnParentWindowResize");
  ASSERT_TRUE(gui->get_size(inst.plugin, &w, &h));
  EXPECT_EQ(w, 900u);
  EXPECT_EQ(h, 400u);
  // A null transient window is refused.
  EXPECT_FALSE(gui->set_transient(inst.plugin, nullptr));
  gui->destroy(inst.plugin);
}

// The probe asks for a new size from its scale hook; the request reaches the host from
// on_main_thread, after request_callback, never from the thread that asked.
TEST_F(ClapWrapperTest, EditorResizeRequestsReachTheHostOnlyWhenTheSizeChanges) {
  Instance inst(Probe(), host);
  const clap_plugin_gui_t* gui = inst.gui;
  ASSERT_TRUE(gui->create(inst.plugin, CLAP_WINDOW_API_X11, false));
  // Scale 1.5 gives 720 × 1.5 = 1080 by 320 × 1.5 = 480; set_scale only queues the request and
  // asks for a callback, and on_main_thread delivers it.
  ASSERT_TRUE(gui->set_scale(inst.plugin, 1.5));
  EXPECT_EQ(host.callbackRequests, 1);
  EXPECT_TRUE(host.resizeRequests.empty());
  inst.plugin->on_main_thread(inst.plugin);
  ASSERT_EQ(host.resizeRequests.size(), 1u);
  EXPECT_EQ(host.resizeRequests[0], (std::pair<uint32_t, uint32_t>{1080, 480}));
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(gui->get_size(inst.plugin, &w, &h));
  EXPECT_EQ(w, 1080u);

  ASSERT_TRUE(gui->set_scale(inst.plugin, 1.5));  // same size: the host is not asked again
  inst.plugin->on_main_thread(inst.plugin);
  EXPECT_EQ(host.resizeRequests.size(), 1u);

  host.acceptResize = false;
  // Scale 2.0 would ask for 1440 × 640; the host refuses, the request is still logged, and
  // get_size keeps 1080.
  ASSERT_TRUE(gui->set_scale(inst.plugin, 2.0));
  inst.plugin->on_main_thread(inst.plugin);
  EXPECT_EQ(host.resizeRequests.size(), 2u);
  ASSERT_TRUE(gui->get_size(inst.plugin, &w, &h));
  EXPECT_EQ(w, 1080u);  // refused: the stored size stays

  // A request still queued when the editor goes is not passed on.
  host.acceptResize = true;
  ASSERT_TRUE(gui->set_scale(inst.plugin, 3.0));
  // Destroying the editor drops the request queued by scale 3.0, so the on_main_thread that
  // follows sends nothing.
  gui->destroy(inst.plugin);
  inst.plugin->on_main_thread(inst.plugin);
  EXPECT_EQ(host.resizeRequests.size(), 2u);
  ASSERT_TRUE(gui->create(inst.plugin, CLAP_WINDOW_API_X11, false));

  // Zero and NaN scales are refused.
  EXPECT_FALSE(gui->set_scale(inst.plugin, 0.0));
  EXPECT_FALSE(gui->set_scale(inst.plugin, std::numeric_limits<double>::quiet_NaN()));
  gui->destroy(inst.plugin);
}

// No hard real-time need is declared; the offline and real-time modes are accepted and any other
// mode number is refused.
TEST_F(ClapWrapperTest, RenderModeIsRememberedAndNoHardRealtimeIsDeclared) {
  Instance inst(Probe(), host);
  EXPECT_FALSE(inst.render->has_hard_realtime_requirement(inst.plugin));
  EXPECT_TRUE(inst.render->set(inst.plugin, CLAP_RENDER_OFFLINE));
  EXPECT_TRUE(inst.render->set(inst.plugin, CLAP_RENDER_REALTIME));
  EXPECT_FALSE(inst.render->set(inst.plugin, 7));
}

// Each entry point given null or a clap_plugin_t the module did not create returns 0, false or
// null instead of using it.
TEST_F(ClapWrapperTest, ForeignOrNullRecordsAreAbsorbed) {
  Instance inst(Probe(), host);
  clap_plugin_t foreign{};
  EXPECT_EQ(inst.params->count(nullptr), 0u);
  EXPECT_EQ(inst.params->count(&foreign), 0u);
  EXPECT_FALSE(inst.state->save(&foreign, nullptr));
  EXPECT_EQ(inst.ports->count(nullptr, true), 0u);
  // A null id, or an extension the probe does not offer such as note ports, gives null.
  EXPECT_EQ(inst.plugin->get_extension(inst.plugin, nullptr), nullptr);
  EXPECT_EQ(inst.plugin->get_extension(inst.plugin, "clap.note-ports"), nullptr);
  // 5 is past the five parameters numbered 0 to 4, and get_value with a null out-pointer is
  // refused even for a valid id.
  EXPECT_FALSE(inst.params->get_info(inst.plugin, 5, nullptr));
  double v = 0.0;
  EXPECT_FALSE(inst.params->get_value(inst.plugin, 5, &v));
  EXPECT_FALSE(inst.params->get_value(inst.plugin, 0, nullptr));
}

}  // namespace
}  // namespace pulsetide::test
