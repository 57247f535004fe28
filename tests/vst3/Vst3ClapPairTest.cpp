// The two modules in one host process: a VST3 instance and a CLAP instance, each loaded with
// dlopen from its built module and driven through its own ABI, find each other by display name
// in one registry segment, and the receiver's level rides on the sender's transients, in both
// directions. A receiver that names nobody stays at its Mix gain.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ClapTestHost.h"
#include "TestPlatform.h"
#include "Vst3TestHost.h"

namespace pulsetide::test {
namespace {

using v3::kResultOk;

// Function-local static: the module is loaded on first use and shared by every test in the
// process.
Vst3Module& VstModule() {
  static Vst3Module module(PT_VST3_MODULE);
  return module;
}

// Loaded once, like VstModule, and never changed after, hence const.
const ClapModule& ClapModuleOnce() {
  static const ClapModule module(PT_CLAP_MODULE);
  return module;
}

constexpr int kFrames = 256;
// 400 x 256 = 102400 frames, which at 48000 Hz is about 2.13 s, so about eight hits.
constexpr int kBlocks = 400;  // about 2.1 s at 48 kHz

// A state chunk in the current layout: name, peer, editor size 720 x 320, five values.
std::vector<uint8_t> StateChunk(const std::string& name, const std::string& peer,
                                const std::array<double, 5>& params) {
  // Layout: an 8-byte header at 0, a 64-byte name field at 8, a 64-byte peer field at 72, two
  // int32 sizes at 136 and five doubles at 144, ending at 184. Names are cut to 63 bytes so the
  // zero fill always leaves a terminator.
  std::vector<uint8_t> out(184, 0);
  const int32_t head[2] = {0x50545047, 1};
  const int32_t size[2] = {720, 320};
  std::memcpy(&out[0], head, 8);
  std::memcpy(&out[8], name.data(), std::min<size_t>(name.size(), 63));
  std::memcpy(&out[72], peer.data(), std::min<size_t>(peer.size(), 63));
  std::memcpy(&out[136], size, 8);
  std::memcpy(&out[144], params.data(), 40);
  return out;
}

// The same chunk as a VST3 host stores it: followed by the bypass flag, off.
std::vector<uint8_t> Vst3State(const std::string& name, const std::string& peer,
                               const std::array<double, 5>& params) {
  const std::vector<uint8_t> chunk = StateChunk(name, peer, params);
  // Four more zero bytes than the chunk, so the trailing 32-bit value reads as 0.
  std::vector<uint8_t> out(chunk.size() + 4, 0);
  std::copy(chunk.begin(), chunk.end(), out.begin());
  return out;
}

bool LoadClap(const Instance& inst, const std::vector<uint8_t>& chunk) {
  // The stream only lives for the load call, which must consume it before returning.
  MemoryIStream in(chunk);
  return inst.state->load(inst.plugin, in.Stream());
}

// A hit every 0.25 s, the first after 0.125 s: a short decaying burst.
double Drum(int block, int i) {
  const int t = block * kFrames + i;
  // t is the absolute frame count; adding 6000 puts the first hit at frame 6000 (0.125 s) and the
  // modulo repeats it every 12000 frames (0.25 s). At t = 0, sinceHit is 6000 and the output is
  // silent.
  const int sinceHit = (t + 6000) % 12000;
  // A burst lasts 480 frames (10 ms) and falls by a factor e every 120 frames: 0.9 at the hit,
  // about 0.33 at 120 frames.
  const double hit = sinceHit < 480 ? 0.9 * std::exp(-sinceHit / 120.0) : 0.0;
  // The sign alternates every frame, so odd frames are positive and even ones negative.
  return i % 2 ? hit : -hit;
}

// Sender values: full sensitivity, 1 ms attack, 80 ms release, Mix 0 dB, role Sender.
constexpr std::array<double, 5> kSenderValues = {1.0, 1.0, 80.0, 0.0, 0.0};
// Receiver values: the same, role Receiver.
constexpr std::array<double, 5> kReceiverValues = {1.0, 5.0, 80.0, 0.0, 1.0};

class Vst3ClapPairTest : public ::testing::Test {
 protected:
  // Order matters: both modules must have loaded, EnterModule runs before the factory is fetched,
  // and the host context goes in through IPluginFactory3 before any instance is created.
  void SetUp() override {
    ASSERT_NE(VstModule().Handle(), nullptr) << VstModule().Error();
    ASSERT_NE(ClapModuleOnce().Factory(), nullptr) << ClapModuleOnce().Error();
    ASSERT_TRUE(EnterModule(VstModule()));
    mFactory = Ref<v3::IPluginFactory>(VstModule().Entry().getPluginFactory());
    auto factory3 = Query<v3::IPluginFactory3>(mFactory.get(), v3::kIPluginFactory3Iid);
    ASSERT_TRUE(factory3);
    ASSERT_EQ(factory3.vt()->setHostContext(factory3.get(), mVstContext.Unknown()), kResultOk);
  }
  void TearDown() override {
    // The factory reference is dropped before LeaveModule so nothing from the module is still held
    // when it is left.
    mFactory.Reset();
    EXPECT_TRUE(LeaveModule(VstModule()));
  }

  Vst3Instance CreateVst() { return CreateInstance(mFactory.get(), mVstContext.Unknown()); }

  // Declared first, so the segment exists before the two hosts that take its name and outlives
  // them on teardown.
  ScopedSegment mSegment{"pair"};
  HostContext mVstContext{mSegment.Name()};
  TestHost mClapHost{mSegment.Name()};
  Ref<v3::IPluginFactory> mFactory;
  // The process id goes into every display name used, so names differ from those of another test
  // process.
  const std::string mPid = std::to_string(ProcessId());
};

TEST_F(Vst3ClapPairTest, ClapReceiverRidesOnAVst3Sender) {
  const std::string senderName = "VST3 drums " + mPid;
  Vst3Instance sender = CreateVst();
  ASSERT_TRUE(sender.component);
  // State is restored before Prepare, so the instance is set up with its name and role as Sender.
  ASSERT_EQ(sender.Restore(Vst3State(senderName, "", kSenderValues)), kResultOk);
  ASSERT_EQ(sender.Prepare(v3::kSample64, kFrames), kResultOk);

  Instance receiver(ClapModuleOnce(), mClapHost);
  Instance loner(ClapModuleOnce(), mClapHost);
  ASSERT_TRUE(receiver.initialised && loner.initialised);
  ASSERT_TRUE(LoadClap(receiver, StateChunk("", senderName, kReceiverValues)));
  // The loner names a peer no instance carries, so it must stay at its Mix gain.
  ASSERT_TRUE(LoadClap(loner, StateChunk("", "Nobody " + mPid, kReceiverValues)));
  for (const Instance* r : {&receiver, &loner})
    ASSERT_TRUE(r->plugin->activate(r->plugin, 48000.0, 1, kFrames));

  double firstGain = 0.0, maxGain = 0.0, lonerMax = 0.0;
  for (int block = 0; block < kBlocks; ++block) {
    Buses<double> drums(1, 1, kFrames);
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < kFrames; ++i)
        drums.in[0].data[c][static_cast<size_t>(i)] = Drum(block, i);
    v3::ProcessData d = drums.Data();
    ASSERT_EQ(sender.Process(d), kResultOk);
    EXPECT_EQ(drums.Out(0), drums.In(0, 0)) << "a Sender passes its audio through";

    StereoBuffers pad(kFrames, true), alone(kFrames, false);
    for (uint32_t i = 0; i < kFrames; ++i)
      for (int c = 0; c < 2; ++c) pad.SetInput(c, i, 0.25), alone.SetInput(c, i, 0.25);
    ASSERT_EQ(receiver.plugin->process(receiver.plugin, &pad.process), CLAP_PROCESS_CONTINUE);
    ASSERT_EQ(loner.plugin->process(loner.plugin, &alone.process), CLAP_PROCESS_CONTINUE);
    // Gain is the last output frame over the 0.25 input: an output of 0.5 means a gain of 2.
    const double gain = pad.Out(0, kFrames - 1) / 0.25;
    // The first hit comes at frame 6000, in block 23 (6000 / 256 = 23.4), so block 0 sees no hit
    // and should sit near 1.
    if (block == 0) firstGain = gain;
    maxGain = std::max(maxGain, gain);
    lonerMax = std::max(lonerMax, alone.Out(0, kFrames - 1) / 0.25);
  }
  EXPECT_NEAR(firstGain, 1.0, 0.05);
  EXPECT_GT(maxGain, 1.5);
  // Tighter than the first-gain tolerance: with Mix 0 dB and no peer, the loner's output should
  // equal its input.
  EXPECT_NEAR(lonerMax, 1.0, 1e-3);
  for (const Instance* r : {&receiver, &loner}) r->plugin->deactivate(r->plugin);
}

TEST_F(Vst3ClapPairTest, Vst3ReceiverRidesOnAClapSender) {
  const std::string senderName = "CLAP drums " + mPid;
  Instance sender(ClapModuleOnce(), mClapHost);
  ASSERT_TRUE(sender.initialised);
  ASSERT_TRUE(LoadClap(sender, StateChunk(senderName, "", kSenderValues)));
  ASSERT_TRUE(sender.plugin->activate(sender.plugin, 48000.0, 1, kFrames));

  Vst3Instance receiver = CreateVst();
  Vst3Instance loner = CreateVst();
  ASSERT_TRUE(receiver.component && loner.component);
  ASSERT_EQ(receiver.Restore(Vst3State("", senderName, kReceiverValues)), kResultOk);
  ASSERT_EQ(loner.Restore(Vst3State("", "Nobody " + mPid, kReceiverValues)), kResultOk);
  // This direction drives the VST3 side with 32-bit samples, the first test with 64-bit ones.
  ASSERT_EQ(receiver.Prepare(v3::kSample32, kFrames), kResultOk);
  ASSERT_EQ(loner.Prepare(v3::kSample32, kFrames), kResultOk);

  double firstGain = 0.0, maxGain = 0.0, lonerMax = 0.0;
  for (int block = 0; block < kBlocks; ++block) {
    StereoBuffers drums(kFrames, true);
    for (uint32_t i = 0; i < kFrames; ++i)
      for (int c = 0; c < 2; ++c) drums.SetInput(c, i, Drum(block, static_cast<int>(i)));
    ASSERT_EQ(sender.plugin->process(sender.plugin, &drums.process), CLAP_PROCESS_CONTINUE);

    Buses<float> pad(1, 1, kFrames), alone(1, 1, kFrames);
    for (auto* b : {&pad, &alone})
      for (int c = 0; c < 2; ++c)
        std::fill(b->in[0].data[static_cast<size_t>(c)].begin(),
                  b->in[0].data[static_cast<size_t>(c)].end(), 0.25f);
    v3::ProcessData d = pad.Data();
    ASSERT_EQ(receiver.Process(d), kResultOk);
    v3::ProcessData dl = alone.Data();
    ASSERT_EQ(loner.Process(dl), kResultOk);
    const double gain = pad.Out(0)[kFrames - 1] / 0.25;
    if (block == 0) firstGain = gain;
    maxGain = std::max(maxGain, gain);
    lonerMax = std::max(lonerMax, alone.Out(0)[kFrames - 1] / 0.25);
  }
  EXPECT_NEAR(firstGain, 1.0, 0.05);
  EXPECT_GT(maxGain, 1.5);
  EXPECT_NEAR(lonerMax, 1.0, 1e-3);
  sender.plugin->deactivate(sender.plugin);
}

// Two host processes: a CLAP Sender in a process of its own (pt_clap_sender_peer) and a VST3
// Receiver here, stepped block by block in lockstep.
TEST_F(Vst3ClapPairTest, Vst3ReceiverRidesOnAClapSenderInAnotherProcess) {
  const std::string senderName = "CLAP drums elsewhere " + mPid;
  ChildProcess sender({PT_CLAP_SENDER_PEER, PT_CLAP_MODULE, mSegment.Name(), senderName});
  ASSERT_TRUE(sender.Started());
  ASSERT_TRUE(sender.Send("")) << "the CLAP Sender joined the registry";

  Vst3Instance receiver = CreateVst();
  ASSERT_TRUE(receiver.component);
  ASSERT_EQ(receiver.Restore(Vst3State("", senderName, kReceiverValues)), kResultOk);
  ASSERT_EQ(receiver.Prepare(v3::kSample32, kFrames), kResultOk);

  double firstGain = 0.0, maxGain = 0.0, minGainAfterRise = 1e9;
  bool rose = false;
  for (int block = 0; block < kBlocks; ++block) {
    // The peer processes block N before this process runs its block N, so the two stay in
    // lockstep.
    ASSERT_TRUE(sender.Send("block " + std::to_string(block)));
    Buses<float> pad(1, 1, kFrames);
    for (int c = 0; c < 2; ++c)
      std::fill(pad.in[0].data[static_cast<size_t>(c)].begin(),
                pad.in[0].data[static_cast<size_t>(c)].end(), 0.25f);
    v3::ProcessData d = pad.Data();
    ASSERT_EQ(receiver.Process(d), kResultOk);
    const double gain = pad.Out(0)[kFrames - 1] / 0.25;
    if (block == 0) firstGain = gain;
    maxGain = std::max(maxGain, gain);
    // The minimum only counts once the gain has first passed 1.5, so the unity blocks before the
    // first hit cannot meet the fall-back check.
    if (gain > 1.5) rose = true;
    if (rose) minGainAfterRise = std::min(minGainAfterRise, gain);
  }
  EXPECT_NEAR(firstGain, 1.0, 0.05);
  EXPECT_GT(maxGain, 1.5) << "the Receiver's gain follows the Sender's hits";
  EXPECT_LT(minGainAfterRise, 1.1) << "and falls back between them";
  // Ends the peer, which destroys its instance before exiting.
  ASSERT_TRUE(sender.Send("quit"));
}

// The display name in a saved state (a VST3 state or a CLAP chunk): its name field.
std::string NameIn(const std::vector<uint8_t>& state) {
  // At least 72 bytes: the 8-byte header plus the 64-byte name field.
  if (state.size() < 72) return {};
  const char* field = reinterpret_cast<const char*>(state.data() + 8);
  // strnlen caps the read at 63 bytes, so a field with no terminator stays within it.
  return std::string(field, strnlen(field, 63));
}

TEST_F(Vst3ClapPairTest, DefaultNamesNeverRepeatAcrossTheTwoModules) {
  // Instances of both modules come and go in one process; those alive at any moment carry
  // distinct display names, each the lowest number free when it was made.
  std::vector<std::unique_ptr<Instance>> claps;
  std::vector<std::unique_ptr<Vst3Instance>> vsts;
  // Reads each name from a fresh saved state and sorts them, so any duplicate ends up next to its
  // twin for adjacent_find.
  const auto live = [&] {
    std::vector<std::string> names;
    for (const auto& c : claps) {
      MemoryOStream out;
      EXPECT_TRUE(c->state->save(c->plugin, out.Stream()));
      names.push_back(NameIn(out.bytes));
    }
    for (const auto& v : vsts) names.push_back(NameIn(v->State()));
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto addClap = [&] {
    claps.push_back(std::make_unique<Instance>(ClapModuleOnce(), mClapHost));
    ASSERT_TRUE(claps.back()->initialised);
  };
  const auto addVst = [&] {
    vsts.push_back(std::make_unique<Vst3Instance>(CreateVst()));
    ASSERT_TRUE(vsts.back()->component);
  };
  const auto expectDistinct = [&](const char* step) {
    const std::vector<std::string> names = live();
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end())
        << step << ": " << testing::PrintToString(names);
  };

  addClap();
  addVst();
  expectDistinct("one of each");
  // The CLAP instance was made first, so it holds #1 and the VST3 one #2.
  EXPECT_EQ(live(), (std::vector<std::string>{"Pulsetide #1", "Pulsetide #2"}));
  addVst();
  addClap();
  expectDistinct("two of each");
  // Destroying the first CLAP instance frees its number for the next one made.
  claps.erase(claps.begin());  // frees "Pulsetide #1"
  addVst();
  expectDistinct("a VST3 instance after a CLAP one left");
  // The new VST3 instance took the freed #1, so the four live instances are #1 to #4.
  EXPECT_EQ(live(), (std::vector<std::string>{"Pulsetide #1", "Pulsetide #2", "Pulsetide #3",
                                              "Pulsetide #4"}));
  // Removes the first VST3 instance, #2, leaving #1, #3 and #4 in use; the two new CLAP instances
  // should then take #2 and #5.
  vsts.erase(vsts.begin());
  addClap();
  addClap();
  expectDistinct("CLAP instances after a VST3 one left");
}

}  // namespace
}  // namespace pulsetide::test
