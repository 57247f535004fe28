// The audio path: pass-through, the groove gain, publication of the envelope, and odd blocks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

#include "PulsetideTestUtil.h"

namespace pulsetide::test {
namespace {

// A registry member that publishes a fixed strength under a fixed name.
class FakePeer {
 public:
  FakePeer(const char* registry, const char* name, float strength) : mShm(registry) {
    mShm.Open();
    mShm.SetDisplayName(name);
    Publish(strength);
  }
  void Publish(float strength) { mShm.PublishEnvelope(nullptr, 0, strength, 0.0f, strength); }
  PulsetideSHM& Shm() { return mShm; }

 private:
  PulsetideSHM mShm;
};

std::vector<double> Noise(int frames, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<double> v(static_cast<size_t>(frames));
  for (auto& x : v) x = dist(rng);
  return v;
}

TEST(ProcessBlock, SenderPassesAudioThroughBitForBit) {
  ScopedRegistry reg("sender");
  auto p = MakeInstance(reg.Name());
  SetParam(*p, kRole, Sender);
  SetParam(*p, kMix, 12.0);  // Mix plays no part for a Sender
  for (int frames : {1, 64, 4096}) {
    Block b(frames);
    b.inL = Noise(frames, 1);
    b.inR = Noise(frames, 2);
    b.inL[0] = 1e-310;  // a denormal is passed through untouched too
    b.Process(*p);
    EXPECT_EQ(std::memcmp(b.outL.data(), b.inL.data(), b.inL.size() * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(b.outR.data(), b.inR.data(), b.inR.size() * sizeof(double)), 0);
  }
}

TEST(ProcessBlock, ReceiverWithoutPeerSettlesAtTheMixGainWithA2msRise) {
  ScopedRegistry reg("mix");
  auto p = MakeInstance(reg.Name());
  SetParam(*p, kRole, Receiver);
  SetParam(*p, kMix, 6.0);
  Block b(96, 0.5);  // 2 ms at 48 kHz
  b.Process(*p);
  const double target = std::pow(10.0, 6.0 / 20.0);
  // After one time constant the gain has covered 1 - 1/e of the way from 1.
  EXPECT_NEAR(b.LastGain(), 1.0 + (target - 1.0) * (1.0 - std::exp(-1.0)), 2e-3);
  Block settle(4800, 0.5);
  settle.Process(*p);
  EXPECT_NEAR(settle.LastGain(), target, 1e-5);

  // At 0 dB, with the gain at 1, the output is the input rounded to single precision.
  auto unity = MakeInstance(reg.Name());
  SetParam(*unity, kRole, Receiver);
  Block quiet(4800);
  quiet.inL = Noise(4800, 3);
  quiet.inR = Noise(4800, 4);
  quiet.Process(*unity);
  for (size_t i = 0; i < quiet.outL.size(); ++i)
    ASSERT_EQ(quiet.outL[i], static_cast<double>(static_cast<float>(quiet.inL[i]))) << i;
}

struct GrooveCase {
  const char* what;
  float strength;
  double sensitivity;
  double mixDb;
  double expectedFactor;  // target gain relative to the Mix gain
};

// A peer whose blocks publish no envelope points (a peer processing empty blocks, or one that
// publishes only its follower values): each block takes one target from the peer's latest
// strength.
TEST(ProcessBlock, PeerStrengthRidesTheGain) {
  const GrooveCase cases[] = {
      {"strength 1, sensitivity 0.5", 1.0f, 0.5, 0.0, 4.5},
      {"strength 1, sensitivity 1 (capped)", 1.0f, 1.0, 0.0, 5.0},
      {"sensitivity 0", 1.0f, 0.0, 0.0, 1.0},
      {"strength 0.1 at -6 dB", 0.1f, 1.0, -6.0, 1.7},
      {"quiet peer", 0.0f, 1.0, 3.0, 1.0},
      // Values any process can write into the registry must never reach the audio.
      {"NaN strength", std::numeric_limits<float>::quiet_NaN(), 1.0, 0.0, 1.0},
      {"infinite strength", std::numeric_limits<float>::infinity(), 1.0, 0.0, 1.0},
      {"negative strength", -1.0f, 1.0, 0.0, 1.0},
      {"huge strength", 3e38f, 1.0, 0.0, 5.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedRegistry reg("groove");
    FakePeer peer(reg.Name(), "Drums", c.strength);
    auto p = MakeInstance(reg.Name());
    SetParam(*p, kRole, Receiver);
    SetParam(*p, kSensitivity, c.sensitivity);
    SetParam(*p, kMix, c.mixDb);
    p->SetPersistedPeerName("Drums");
    Block b(9600, 0.25);
    b.Process(*p);
    b.Process(*p);
    EXPECT_EQ(p->Shm().PeerId(), peer.Shm().MemberId());
    ASSERT_TRUE(std::isfinite(b.LastGain()));
    EXPECT_NEAR(b.LastGain(), c.expectedFactor * std::pow(10.0, c.mixDb / 20.0), 1e-4);
  }
}

TEST(ProcessBlock, PeerLeavingDropsTheModulation) {
  ScopedRegistry reg("leave");
  auto peer = std::make_unique<FakePeer>(reg.Name(), "Drums", 1.0f);
  auto p = MakeInstance(reg.Name());
  SetParam(*p, kRole, Receiver);
  p->SetPersistedPeerName("Drums");
  Block b(9600, 0.25);
  b.Process(*p);
  EXPECT_NEAR(b.LastGain(), 4.5, 1e-3);
  peer.reset();
  for (int i = 0; i < 10; ++i) b.Process(*p);  // falls with the 50 ms time constant
  // The gain lands on its target exactly (steps that became too small to change it in single
  // precision once left it near 1.00014 for good), so Mix 0 dB passes the input unchanged: a
  // null test against the input succeeds.
  EXPECT_EQ(p->Processor().gain, 1.0f);
  Block null(4096);
  null.inL = Noise(4096, 7);
  null.inR = Noise(4096, 8);
  for (auto* v : {&null.inL, &null.inR})
    for (double& x : *v) x = static_cast<double>(static_cast<float>(x));
  null.Process(*p);
  EXPECT_EQ(std::memcmp(null.outL.data(), null.inL.data(), null.inL.size() * sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(null.outR.data(), null.inR.data(), null.inR.size() * sizeof(double)), 0);
}

// A sample that is not a finite number affects the block it arrives in only: the follower is
// finite again right after it, everything published is finite, and the groove goes on.
TEST(ProcessBlock, NonFiniteInputSampleAffectsItsBlockOnly) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* what;
    double left, right;
  } cases[] = {{"NaN", nan, 0.0},
               {"+inf", inf, 0.0},
               {"-inf both", -inf, -inf},
               {"+inf and -inf", inf, -inf}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedRegistry reg("nonfinite");
    auto p = MakeInstance(reg.Name());
    SetParam(*p, kRole, Sender);
    RawRegistry raw(reg.Name());
    const RegistrySlot& slot = raw.Slot(p->Shm().SlotIndex());
    Block bad(4800);  // 100 ms: publishes a full batch in the middle of the block
    bad.inL = Noise(4800, 11);
    bad.inR = Noise(4800, 12);
    bad.inL[1000] = c.left;
    bad.inR[1000] = c.right;
    bad.Process(*p);
    EXPECT_TRUE(std::isfinite(p->Processor().fastEnv) && std::isfinite(p->Processor().slowEnv));
    auto allFinite = [&slot] {
      for (float v : slot.ring)
        if (!std::isfinite(v)) return false;
      return std::isfinite(slot.fast) && std::isfinite(slot.slow) && std::isfinite(slot.strength);
    };
    EXPECT_TRUE(allFinite());
    // The next block follows its transients again.
    Block next(4800);
    next.inL = Noise(4800, 13);
    next.inR = next.inL;
    for (int i = 0; i < 2400; ++i) next.inL[static_cast<size_t>(i)] *= 0.01;
    next.inR = next.inL;
    next.Process(*p);
    EXPECT_TRUE(allFinite());
    EXPECT_GT(p->Processor().fastEnv, 0.1f);
    EXPECT_GT(slot.strength, 0.0f);
  }
}

// 32-bit samples give exactly what 64-bit samples give, for every role.
TEST(ProcessBlock, ThirtyTwoBitSamplesMatchSixtyFourBitOnes) {
  for (int role : {Sender, Receiver, Both}) {
    SCOPED_TRACE(role);
    ScopedRegistry reg("width");
    FakePeer peer(reg.Name(), "Drums", 0.3f);
    auto wide = MakeInstance(reg.Name());
    auto narrow = MakeInstance(reg.Name());
    for (Pulsetide* p : {wide.get(), narrow.get()}) {
      SetParam(*p, kRole, role);
      SetParam(*p, kMix, -4.5);
      p->SetPersistedPeerName("Drums");
    }
    for (int frames : {1, 64, 1000, 4096}) {
      Block b(frames);
      b.inL = Noise(frames, 21u + static_cast<unsigned>(frames));
      b.inR = Noise(frames, 22u + static_cast<unsigned>(frames));
      std::vector<float> inL(b.inL.begin(), b.inL.end()), inR(b.inR.begin(), b.inR.end());
      for (size_t i = 0; i < inL.size(); ++i) {
        b.inL[i] = static_cast<double>(inL[i]);  // the same samples, as a host converts them
        b.inR[i] = static_cast<double>(inR[i]);
      }
      std::vector<float> outL(inL.size()), outR(inR.size());
      float* in32[2] = {inL.data(), inR.data()};
      float* out32[2] = {outL.data(), outR.data()};
      peer.Publish(0.3f);
      b.Process(*wide);
      ASSERT_TRUE(narrow->ProcessBlock32(in32, out32, frames));
      for (size_t i = 0; i < outL.size(); ++i) {
        ASSERT_EQ(outL[i], static_cast<float>(b.outL[i])) << frames << ":" << i;
        ASSERT_EQ(outR[i], static_cast<float>(b.outR[i])) << frames << ":" << i;
      }
    }
    EXPECT_EQ(wide->Processor().fastEnv, narrow->Processor().fastEnv);
    EXPECT_EQ(wide->Processor().gain, narrow->Processor().gain);
  }
}

TEST(ProcessBlock, BothPublishesItsOwnEnvelopeButIsNeverModulatedByIt) {
  ScopedRegistry reg("both");
  auto p = MakeInstance(reg.Name());
  SetParam(*p, kSensitivity, 1.0);
  p->SetPersistedPeerName("Pulsetide #none");
  // Its own name as the wanted peer does not bind it to itself either.
  char own[SharedName::kSize];
  p->GetInstanceName(own);
  p->SetPersistedPeerName(own);
  Block b(480, 0.0);
  for (int i = 0; i < 20; ++i) {
    const double level = (i % 5 == 0) ? 1.0 : 0.01;
    std::fill(b.inL.begin(), b.inL.end(), level);
    std::fill(b.inR.begin(), b.inR.end(), level);
    b.Process(*p);
    for (size_t k = 0; k < b.outL.size(); ++k)
      ASSERT_EQ(b.outL[k], static_cast<double>(static_cast<float>(b.inL[k]))) << i;
  }
  EXPECT_EQ(p->Shm().PeerId(), 0u);
  RawRegistry raw(reg.Name());
  const RegistrySlot& slot = raw.Slot(p->Shm().SlotIndex());
  EXPECT_EQ(slot.writeCount, 799u);  // 200 ms at 4000 points per second; the first after 13 frames
  EXPECT_GT(slot.fast, 0.0f);
}

TEST(ProcessBlock, LongBlockPublishesEveryPointInOrder) {
  ScopedRegistry reg("long");
  auto p = MakeInstance(reg.Name());
  SetParam(*p, kRole, Sender);
  Block b(4096);
  b.inL = Noise(4096, 5);
  b.inR = Noise(4096, 6);
  b.Process(*p);

  // The same frames through the follower alone give the points the ring must hold.
  GrooveProcessor ref;
  ref.reset(48000.0f);
  ref.setAttackRelease(5.0f, 80.0f);
  std::vector<float> points;
  for (int i = 0; i < 4096; ++i) {
    float point;
    if (ref.processSample(static_cast<float>(b.inL[static_cast<size_t>(i)]),
                          static_cast<float>(b.inR[static_cast<size_t>(i)]), point))
      points.push_back(point);
  }
  ASSERT_EQ(points.size(), 341u);  // one batch of 256 inside the block, 85 at its end
  RawRegistry raw(reg.Name());
  const RegistrySlot& slot = raw.Slot(p->Shm().SlotIndex());
  ASSERT_EQ(slot.writeCount, 341u);
  for (size_t i = 0; i < points.size(); ++i) ASSERT_EQ(slot.ring[i], points[i]) << i;
  EXPECT_EQ(slot.fast, ref.fastEnv);
  EXPECT_EQ(slot.slow, ref.slowEnv);
  EXPECT_EQ(slot.strength, ref.transient());
}

TEST(ProcessBlock, ShortBlocksPublishFiveOrSixPointsEach) {
  ScopedRegistry reg("short");
  auto p = MakeInstance(reg.Name());
  RawRegistry raw(reg.Name());
  const RegistrySlot& slot = raw.Slot(p->Shm().SlotIndex());
  Block b(64, 0.1);
  b.Process(*p);
  uint32_t last = slot.writeCount;
  for (int i = 0; i < 100; ++i) {
    b.Process(*p);
    const uint32_t n = slot.writeCount - last;
    ASSERT_TRUE(n == 5 || n == 6) << n;
    last = slot.writeCount;
  }
}

TEST(ProcessBlock, EmptyBlocksWriteNoAudioButRefreshTheSlot) {
  ScopedRegistry reg("empty");
  auto p = MakeInstance(reg.Name());
  RawRegistry raw(reg.Name());
  RegistrySlot& slot = raw.Slot(p->Shm().SlotIndex());
  Block b(64, 0.5);
  b.Process(*p);
  slot.lastAlive = 0;
  const uint32_t count = slot.writeCount;
  double sentinel = 7.0;
  double* in[2] = {&sentinel, &sentinel};
  double* out[2] = {&sentinel, &sentinel};
  for (int frames : {0, -5}) p->ProcessBlock(in, out, frames);
  p->ProcessBlock(nullptr, nullptr, 64);
  EXPECT_EQ(sentinel, 7.0);
  EXPECT_EQ(slot.writeCount, count);
  EXPECT_GT(slot.lastAlive, 0);
  EXPECT_GT(slot.fast, 0.0f);
}

TEST(ProcessBlock, InPlaceEqualsSeparateBuffersForEveryRole) {
  for (int role : {Sender, Receiver, Both}) {
    SCOPED_TRACE(role);
    ScopedRegistry reg("inplace");
    FakePeer peer(reg.Name(), "Drums", 0.3f);
    auto a = MakeInstance(reg.Name());
    auto b = MakeInstance(reg.Name());
    for (auto* p : {a.get(), b.get()}) {
      SetParam(*p, kRole, role);
      SetParam(*p, kMix, -3.0);
      p->SetPersistedPeerName("Drums");
    }
    for (int block = 0; block < 4; ++block) {
      Block sep(3000);
      sep.inL = Noise(3000, 10u + static_cast<unsigned>(block));
      sep.inR = Noise(3000, 20u + static_cast<unsigned>(block));
      std::vector<double> l = sep.inL, r = sep.inR;
      sep.Process(*a);
      double* io[2] = {l.data(), r.data()};
      b->ProcessBlock(io, io, 3000);
      ASSERT_EQ(std::memcmp(l.data(), sep.outL.data(), l.size() * sizeof(double)), 0);
      ASSERT_EQ(std::memcmp(r.data(), sep.outR.data(), r.size() * sizeof(double)), 0);
    }
  }
}

TEST(ProcessBlock, BlockPathMatchesThePlainPerSampleAlgorithm) {
  ScopedRegistry reg("exact");
  FakePeer peer(reg.Name(), "Drums", 0.2f);
  auto p = MakeInstance(reg.Name());
  SetParam(*p, kSensitivity, 0.8);
  SetParam(*p, kMix, 2.5);
  p->SetPersistedPeerName("Drums");

  GrooveProcessor ref;
  ref.reset(48000.0f);
  ref.setAttackRelease(5.0f, 80.0f);
  const float g0 = std::pow(10.0f, 2.5f / 20.0f);
  const float target = (1.0f + 7.0f * 0.2f * 0.8f) * g0;
  for (int block = 0; block < 8; ++block) {
    const int frames = 100 + 300 * block;
    Block b(frames);
    b.inL = Noise(frames, 30u + static_cast<unsigned>(block));
    b.inR = Noise(frames, 40u + static_cast<unsigned>(block));
    b.Process(*p);
    for (int i = 0; i < frames; ++i) {
      const float l = static_cast<float>(b.inL[static_cast<size_t>(i)]);
      const float r = static_cast<float>(b.inR[static_cast<size_t>(i)]);
      float point;
      ref.processSample(l, r, point);
      const float next =
          ref.gain + (target > ref.gain ? ref.gainRise : ref.gainFall) * (target - ref.gain);
      ref.gain = next == ref.gain ? target : next;  // a step too small to move lands on it
      ASSERT_EQ(b.outL[static_cast<size_t>(i)], static_cast<double>(ref.gain * l))
          << block << ":" << i;
      ASSERT_EQ(b.outR[static_cast<size_t>(i)], static_cast<double>(ref.gain * r))
          << block << ":" << i;
    }
  }
  EXPECT_EQ(p->Processor().fastEnv, ref.fastEnv);
  EXPECT_EQ(p->Processor().slowEnv, ref.slowEnv);
}

// Strengths with a different value at every point.
std::vector<float> PointStrengths(int count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(0.0f, 0.6f);
  std::vector<float> v(static_cast<size_t>(count));
  for (auto& x : v) x = dist(rng);
  return v;
}

// While the peer publishes points, the target gain changes at every point: frame i of a block
// takes the point that covers it, 12 frames per point at 48 kHz, and the gain smoother follows.
TEST(ProcessBlock, ReceiverTargetFollowsThePeersPointsOneByOne) {
  ScopedRegistry reg("points");
  FakePeer peer(reg.Name(), "Drums", 0.0f);
  auto p = MakeInstance(reg.Name());
  SetParam(*p, kRole, Receiver);
  SetParam(*p, kSensitivity, 0.8);
  SetParam(*p, kMix, 2.5);
  p->SetPersistedPeerName("Drums");
  Block bind(64);
  bind.Process(*p);  // binds the peer; it has published nothing yet
  ASSERT_EQ(p->Shm().PeerId(), peer.Shm().MemberId());

  constexpr int kFrames = 480;  // 40 points a block
  const std::vector<float> points = PointStrengths(40 * 12, 7);
  GrooveProcessor ref;
  ref.reset(48000.0f);
  ref.gain = p->Processor().gain;
  const float g0 = std::pow(10.0f, 2.5f / 20.0f);
  for (int block = 0; block < 12; ++block) {
    // The peer's block comes first, as in a host that processes its track first.
    peer.Shm().PublishEnvelope(points.data() + 40 * block, 40, 0.0f, 0.0f, 0.0f);
    Block b(kFrames);
    b.inL = Noise(kFrames, 50u + static_cast<unsigned>(block));
    b.inR = Noise(kFrames, 60u + static_cast<unsigned>(block));
    b.Process(*p);
    for (int i = 0; i < kFrames; ++i) {
      const float strength = points[static_cast<size_t>(40 * block + i / 12)];
      const float target = (1.0f + std::min(7.0f * strength * 0.8f, 4.0f)) * g0;
      const float next =
          ref.gain + (target > ref.gain ? ref.gainRise : ref.gainFall) * (target - ref.gain);
      ref.gain = next == ref.gain ? target : next;  // a step too small to move lands on it
      const float l = static_cast<float>(b.inL[static_cast<size_t>(i)]);
      const float r = static_cast<float>(b.inR[static_cast<size_t>(i)]);
      ASSERT_EQ(b.outL[static_cast<size_t>(i)], static_cast<double>(ref.gain * l))
          << block << ":" << i;
      ASSERT_EQ(b.outR[static_cast<size_t>(i)], static_cast<double>(ref.gain * r))
          << block << ":" << i;
    }
  }
}

// When the peer's points stop coming, the points held are played out and the blocks after that
// take the peer's latest strength, as without points.
TEST(ProcessBlock, WhenThePointsStopTheLatestStrengthRidesTheGain) {
  ScopedRegistry reg("stop");
  FakePeer peer(reg.Name(), "Drums", 0.0f);
  auto p = MakeInstance(reg.Name());
  SetParam(*p, kRole, Receiver);
  p->SetPersistedPeerName("Drums");
  const std::vector<float> zeros(40, 0.0f);
  Block b(480, 0.25);
  for (int block = 0; block < 5; ++block) {
    peer.Shm().PublishEnvelope(zeros.data(), 40, 0.0f, 0.0f, 0.0f);
    b.Process(*p);
  }
  EXPECT_NEAR(b.LastGain(), 1.0, 1e-4);
  // No more points; the peer's follower values still come (an empty block of its own).
  peer.Publish(0.3f);
  for (int block = 0; block < 20; ++block) b.Process(*p);
  EXPECT_NEAR(b.LastGain(), 1.0 + 7.0 * 0.3 * 0.5, 1e-3);
}

// A read that meets a busy lock: the Receiver goes on with the newest point it holds instead of
// dropping to its Mix gain for the block, and catches up at the next block.
TEST(ProcessBlock, ABusyLockHoldsThePeersNewestPoint) {
  ScopedRegistry reg("busy");
  FakePeer peer(reg.Name(), "Drums", 0.0f);
  auto p = MakeInstance(reg.Name());
  SetParam(*p, kRole, Receiver);
  p->SetPersistedPeerName("Drums");
  const std::vector<float> points(40, 0.5f);
  Block b(480, 0.25);
  for (int block = 0; block < 20; ++block) {
    peer.Shm().PublishEnvelope(points.data(), 40, 0.5f, 0.0f, 0.5f);
    b.Process(*p);
  }
  const double settled = 1.0 + 7.0 * 0.5 * 0.5;
  EXPECT_NEAR(b.LastGain(), settled, 1e-3);
  const uint32_t busy = p->BusyPeerReads();
  peer.Shm().PublishEnvelope(points.data(), 40, 0.5f, 0.0f, 0.5f);
  {
    RawRegistry raw(reg.Name());
    ASSERT_TRUE(TryLockOnce(raw.Get()));
    b.Process(*p);
    UnlockWord(raw.Get());
  }
  EXPECT_EQ(p->BusyPeerReads(), busy + 1);
  EXPECT_NEAR(b.LastGain(), settled, 1e-3);
  peer.Shm().PublishEnvelope(points.data(), 40, 0.5f, 0.0f, 0.5f);
  b.Process(*p);
  EXPECT_NEAR(b.LastGain(), settled, 1e-3);
}

// A Sender's points that met a busy lock are published with the next batch: its ring ends up
// exactly as that of a Sender that never met the lock. Cases: which blocks meet it.
struct BusyPublishCase {
  int frames;
  std::vector<int> busyBlocks;
};
class BusyPublish : public ::testing::TestWithParam<BusyPublishCase> {};

TEST_P(BusyPublish, NoPointIsLost) {
  const BusyPublishCase& c = GetParam();
  ScopedRegistry regA("keep_a");
  ScopedRegistry regB("keep_b");
  auto held = MakeInstance(regA.Name());
  auto free = MakeInstance(regB.Name());
  test::SetParam(*held, kRole, Sender);
  test::SetParam(*free, kRole, Sender);
  RawRegistry rawA(regA.Name());
  RawRegistry rawB(regB.Name());
  const int slotA = held->Shm().SlotIndex();
  const int slotB = free->Shm().SlotIndex();
  ASSERT_GE(slotA, 0);
  ASSERT_GE(slotB, 0);
  for (int block = 0; block < 6; ++block) {
    Block b(c.frames);
    b.inL = Noise(c.frames, 10 + static_cast<unsigned>(block));
    b.inR = Noise(c.frames, 20 + static_cast<unsigned>(block));
    const bool busy =
        std::find(c.busyBlocks.begin(), c.busyBlocks.end(), block) != c.busyBlocks.end();
    if (busy) {
      ASSERT_TRUE(TryLockOnce(rawA.Get()));
    }
    const uint32_t before = rawA.Slot(slotA).writeCount;
    b.Process(*held);
    if (busy) {
      EXPECT_EQ(rawA.Slot(slotA).writeCount, before) << "block " << block;
      UnlockWord(rawA.Get());
    }
    b.Process(*free);
  }
  const uint32_t count = rawB.Slot(slotB).writeCount;
  ASSERT_GT(count, 0u);
  EXPECT_EQ(rawA.Slot(slotA).writeCount, count);
  const int n = static_cast<int>(std::min<uint32_t>(count, kRingLength));
  std::vector<float> a(static_cast<size_t>(n)), b(static_cast<size_t>(n));
  RingRead(rawA.Slot(slotA), a.data(), n);
  RingRead(rawB.Slot(slotB), b.data(), n);
  EXPECT_EQ(a, b);
}

INSTANTIATE_TEST_SUITE_P(Cases, BusyPublish,
                         ::testing::Values(BusyPublishCase{64, {1}},        // the block's one batch
                                           BusyPublishCase{64, {1, 2, 3}},  // several in a row
                                           BusyPublishCase{4096, {2}}));    // inner and final

// Offline, a block's publication waits for a lock held for a moment instead of holding its
// points back, and its read of the peer waits too instead of counting as busy.
TEST(ProcessBlock, OfflineBlocksWaitForABusyLock) {
  ScopedRegistry reg("offline_wait");
  FakePeer peer(reg.Name(), "Drums", 0.5f);
  auto p = MakeInstance(reg.Name());
  SetParam(*p, kRole, Both);
  p->SetPersistedPeerName("Drums");
  p->SetRenderingOffline(true);
  RawRegistry raw(reg.Name());
  const int slot = p->Shm().SlotIndex();
  Block b(64, 0.25);
  b.Process(*p);  // binds
  const uint32_t busy = p->BusyPeerReads();
  const uint32_t before = raw.Slot(slot).writeCount;
  ASSERT_TRUE(TryLockOnce(raw.Get()));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    UnlockWord(raw.Get());
  });
  b.Process(*p);
  release.join();
  EXPECT_GT(raw.Slot(slot).writeCount, before);
  EXPECT_EQ(p->BusyPeerReads(), busy);
}

}  // namespace
}  // namespace pulsetide::test
