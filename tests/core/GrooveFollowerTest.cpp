// The follower of a peer's envelope points, driven by simulated peers whose points carry their own
// numbers, so that what the follower plays at each frame tells which point it is and how late.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "GrooveFollower.h"

namespace pulsetide::test {
namespace {

using Read = GrooveFollower::Read;

// The next strengths of a block, one per frame, as the block path steps through them; at most
// `frames` of them, in calls with room for `capacity` strengths.
std::vector<float> PlanFrames(GrooveFollower& f, int frames, int capacity = 64) {
  std::vector<float> out;
  std::vector<float> strengths(static_cast<size_t>(capacity), -1.0f);
  while (static_cast<int>(out.size()) < frames) {
    GroovePlan plan{};
    const int n = f.Plan(frames - static_cast<int>(out.size()), strengths.data(), capacity, plan);
    EXPECT_GT(n, 0);
    if (n <= 0) break;
    EXPECT_LT(plan.count, capacity);
    double phase = plan.phase;
    int k = 0;
    for (int i = 0; i < n; ++i) {
      EXPECT_LE(k, plan.count);
      out.push_back(strengths[static_cast<size_t>(std::min(k, capacity - 1))]);
      phase += plan.step;
      if (phase >= 1.0) {
        phase -= 1.0;
        ++k;
      }
    }
  }
  return out;
}

// A peer publishing kEnvelopeRate points per second of its audio, block by block, into a ring
// numbered as the registry's. Point k after the start holds the value k, exact in a float.
struct SimPeer {
  SimPeer(int sampleRate, int blockFrames, uint32_t startCount = 0, uint64_t memberId = 7)
      : rate(sampleRate),
        block(blockFrames),
        start(startCount),
        writeCount(startCount),
        id(memberId) {}

  double NextStart() const { return static_cast<double>(frames) / rate; }
  void Process() {
    const int64_t before = frames * 4000 / rate;
    frames += block;
    const int64_t after = frames * 4000 / rate;
    for (int64_t k = before; k < after; ++k) {
      ring[writeCount & kRingMask] = static_cast<float>(writeCount - start);
      ++writeCount;
    }
  }
  // When the frames of point k (counted from the start) began, in seconds: a Receiver that
  // plays it from then on plays it in step with the peer's audio.
  double PointTime(double k) const { return std::ceil(k * rate / 4000.0) / rate; }

  int rate;
  int block;
  uint32_t start;
  uint32_t writeCount;
  uint64_t id;
  int64_t frames = 0;
  std::vector<float> ring = std::vector<float>(kRingLength, 0.0f);
};

// The own side: a follower and what it played at every frame (-1 where it fed nothing).
struct SimReceiver {
  SimReceiver(int sampleRate, int blockFrames) : rate(sampleRate), block(blockFrames) {}

  double NextStart() const { return static_cast<double>(frames) / rate; }
  // One block after a read of peer (as the registry read copies), or with a busy lock.
  void Process(const SimPeer* peer, bool busy = false) {
    Read read = Read::kNoPeer;
    uint32_t copied = 0;
    if (peer != nullptr && busy) read = Read::kBusy;
    if (peer != nullptr && !busy) {
      read = Read::kFresh;
      const uint32_t from =
          peer->id == follower.Peer() ? follower.Newest() : peer->writeCount - kRingLength;
      copied = RingCopyRange(peer->ring.data(), from, peer->writeCount, follower.Points(),
                             GrooveFollower::kLength);
    }
    const bool fed = follower.Begin(read, peer ? peer->id : 0, peer ? peer->writeCount : 0, copied,
                                    block, 4000.0 / rate);
    blockStarts.push_back(played.size());
    fedBlocks.push_back(fed);
    busyBlocks.push_back(busy);
    if (fed) {
      const std::vector<float> strengths = PlanFrames(follower, block, 16);
      EXPECT_EQ(strengths.size(), static_cast<size_t>(block));
      played.insert(played.end(), strengths.begin(), strengths.end());
    } else {
      played.insert(played.end(), static_cast<size_t>(block), -1.0f);
    }
    frames += block;
  }

  int rate;
  int block;
  int64_t frames = 0;
  GrooveFollower follower;
  std::vector<float> played;
  std::vector<size_t> blockStarts;
  std::vector<bool> fedBlocks;
  std::vector<bool> busyBlocks;
};

enum class Order { kSenderFirst, kReceiverFirst, kRandom };

// Runs both for `seconds`, each block in the order of its start time; blocks that start
// together go in `order`. busyShare > 0 makes that share of the Receiver's reads meet a busy
// lock (at random).
void RunTogether(SimPeer& peer, SimReceiver& rx, double seconds, Order order, unsigned seed = 1,
                 double busyShare = 0.0) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  while (rx.NextStart() < seconds) {
    const double p = peer.NextStart();
    const double r = rx.NextStart();
    bool peerNext = p < r;
    if (p == r) {
      peerNext = order == Order::kSenderFirst || (order == Order::kRandom && uniform(rng) < 0.5);
    }
    if (peerNext)
      peer.Process();
    else
      rx.Process(&peer, busyShare > 0.0 && uniform(rng) < busyShare);
  }
}

struct DelayRange {
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  size_t unfed = 0;
  double Spread() const { return max - min; }
};

// The delay of every frame from `fromSeconds` on: its time minus the time its point was complete.
DelayRange Delays(const SimPeer& peer, const SimReceiver& rx, double fromSeconds) {
  DelayRange d;
  for (size_t j = static_cast<size_t>(fromSeconds * rx.rate); j < rx.played.size(); ++j) {
    if (rx.played[j] < 0.0f) {
      ++d.unfed;
      continue;
    }
    const double delay =
        static_cast<double>(j) / rx.rate - peer.PointTime(static_cast<double>(rx.played[j]));
    d.min = std::min(d.min, delay);
    d.max = std::max(d.max, delay);
  }
  return d;
}

struct PairCase {
  int peerRate, peerBlock, ownRate, ownBlock;
  Order order;
};

std::string Describe(const PairCase& c) {
  const char* orders[] = {"Sender first", "Receiver first", "random order"};
  return "peer " + std::to_string(c.peerBlock) + " @ " + std::to_string(c.peerRate) + ", own " +
         std::to_string(c.ownBlock) + " @ " + std::to_string(c.ownRate) + ", " +
         orders[static_cast<int>(c.order)];
}

// Whatever the two block sizes, rates and orders: once both play, every frame plays a point
// whose lateness stays within two points' time (the granularity of the points themselves, and
// what the first seconds may still learn about the two sides' phases), and no later than one
// peer block plus one own block plus that.
void ExpectSteadyDelay(const PairCase& c, unsigned seed) {
  SCOPED_TRACE(Describe(c));
  SimPeer peer(c.peerRate, c.peerBlock);
  SimReceiver rx(c.ownRate, c.ownBlock);
  RunTogether(peer, rx, 6.0, c.order, seed);
  const DelayRange d = Delays(peer, rx, 1.0);
  const double point = 2.0 / 4000.0;
  const double frame = 1.0 / c.ownRate + 1.0 / c.peerRate;
  EXPECT_EQ(d.unfed, 0u);
  EXPECT_LE(d.Spread(), point + frame) << "delay " << d.min * 1e3 << " to " << d.max * 1e3 << " ms";
  EXPECT_GE(d.min, -frame);  // never ahead of the peer
  EXPECT_LE(d.max, static_cast<double>(c.peerBlock) / c.peerRate +
                       static_cast<double>(c.ownBlock) / c.ownRate + point + frame);
}

TEST(GrooveFollower, DelayHoldsStillForEveryPairing) {
  const PairCase cases[] = {
      {48000, 64, 48000, 64, Order::kSenderFirst},
      {48000, 64, 48000, 64, Order::kReceiverFirst},
      {48000, 256, 48000, 256, Order::kSenderFirst},
      {48000, 256, 48000, 256, Order::kReceiverFirst},
      {48000, 1024, 48000, 1024, Order::kReceiverFirst},
      {48000, 2048, 48000, 2048, Order::kSenderFirst},
      {48000, 2048, 48000, 2048, Order::kReceiverFirst},
      {48000, 256, 48000, 256, Order::kRandom},  // a host with parallel tracks
      {44100, 2048, 44100, 64, Order::kSenderFirst},
      {44100, 2048, 44100, 64, Order::kReceiverFirst},
      {48000, 64, 48000, 2048, Order::kSenderFirst},
      {44100, 512, 48000, 128, Order::kSenderFirst},  // other rates, other blocks
      {96000, 1000, 44100, 441, Order::kReceiverFirst},
      {22050, 100, 192000, 4096, Order::kSenderFirst},
  };
  for (const PairCase& c : cases) ExpectSteadyDelay(c, 1);
}

TEST(GrooveFollower, DelayHoldsStillForRandomPairings) {
  std::mt19937 rng(12);
  const int rates[] = {22050, 44100, 48000, 88200, 96000};
  const int blocks[] = {32, 64, 100, 128, 256, 480, 512, 1024, 2048};
  auto pick = [&rng](const auto& table) {
    return table[std::uniform_int_distribution<size_t>(0, std::size(table) - 1)(rng)];
  };
  for (int i = 0; i < 24; ++i) {
    const PairCase c{pick(rates), pick(blocks), pick(rates), pick(blocks),
                     static_cast<Order>(i % 2)};
    ExpectSteadyDelay(c, static_cast<unsigned>(i));
  }
}

TEST(GrooveFollower, ClockDriftIsAbsorbedWithoutJumps) {
  // Two hosts on devices whose clocks differ by 0.1%, either way: the order of their blocks
  // changes every 5 s. The first change teaches the follower what a change needs; no later one
  // moves the delay by more than a point from one block to the next.
  for (int peerRate : {48048, 47952}) {
    SCOPED_TRACE(peerRate);
    SimPeer peer(peerRate, 256);
    SimReceiver rx(48000, 256);
    RunTogether(peer, rx, 30.0, Order::kSenderFirst);
    const DelayRange d = Delays(peer, rx, 1.0);
    EXPECT_EQ(d.unfed, 0u);
    EXPECT_LE(d.max, 2 * 256.0 / 48000.0 + 2.0 / 4000.0);  // bounded: the drift never piles up
    int jumps = 0;
    double last = NAN;
    for (size_t b = 48000 / 256; b < rx.blockStarts.size(); ++b) {
      const size_t j = rx.blockStarts[b];
      const double delay =
          static_cast<double>(j) / rx.rate - peer.PointTime(static_cast<double>(rx.played[j]));
      if (!std::isnan(last) && std::fabs(delay - last) > 1.0 / 4000.0 + 1e-9) ++jumps;
      last = delay;
    }
    EXPECT_LE(jumps, 1);
  }
}

TEST(GrooveFollower, MissedReadsAreCaughtUpWithoutMovingTheDelay) {
  SimPeer peer(48000, 256);
  SimReceiver rx(48000, 256);
  RunTogether(peer, rx, 1.0, Order::kReceiverFirst, 5);
  const DelayRange before = Delays(peer, rx, 0.5);
  RunTogether(peer, rx, 6.0, Order::kReceiverFirst, 5, 0.2);
  RunTogether(peer, rx, 7.0, Order::kReceiverFirst, 5);
  const DelayRange after = Delays(peer, rx, 6.5);
  EXPECT_EQ(after.unfed, 0u);
  EXPECT_NEAR(after.min, before.min, 1.0 / 48000.0);
  EXPECT_NEAR(after.max, before.max, 1.0 / 48000.0);
  // The points are played in order. A busy block holds the newest point it has, and the block
  // after it goes on where the clock is: only there are points passed over.
  for (size_t b = 1; b < rx.blockStarts.size(); ++b) {
    const size_t end = b + 1 < rx.blockStarts.size() ? rx.blockStarts[b + 1] : rx.played.size();
    for (size_t j = rx.blockStarts[b]; j < end; ++j) {
      ASSERT_GE(rx.played[j], rx.played[j - 1]) << j;
      if (j > rx.blockStarts[b] || !rx.busyBlocks[b - 1]) {
        ASSERT_LE(rx.played[j] - rx.played[j - 1], 1.0f) << j;
      }
    }
  }
}

TEST(GrooveFollower, FollowsAcrossTheWrapOfTheWriteCount) {
  SimPeer peer(48000, 512, 0xFFFFFFFFu - 3000u);
  SimReceiver rx(48000, 128);
  RunTogether(peer, rx, 3.0, Order::kSenderFirst);
  ASSERT_LT(peer.writeCount, 10000u);  // it wrapped
  const DelayRange d = Delays(peer, rx, 0.2);
  EXPECT_EQ(d.unfed, 0u);
  EXPECT_LE(d.Spread(), 1.0 / 4000.0 + 2.0 / 48000.0);
}

TEST(GrooveFollower, ARestartedOrChangedPeerIsFollowedFromItsNewestPoints) {
  SimPeer first(48000, 256, 5000, 1);
  SimReceiver rx(48000, 256);
  RunTogether(first, rx, 1.0, Order::kSenderFirst);
  // Another member takes over (a new id), and then the same id counts from 0 again.
  for (uint64_t id : {2u, 2u}) {
    SimPeer next(48000, 256, 0, id);
    next.frames = rx.frames;  // it starts now
    const size_t at = rx.played.size();
    next.Process();
    rx.Process(&next);
    ASSERT_TRUE(rx.fedBlocks.back());
    EXPECT_EQ(rx.played[at], 0.0f);  // its first point, not one of the old peer's
    RunTogether(next, rx, rx.NextStart() + 1.0, Order::kSenderFirst);
    EXPECT_EQ(rx.played.back(), static_cast<float>(next.writeCount - 1));
    EXPECT_EQ(rx.follower.Peer(), id);
  }
}

TEST(GrooveFollower, APeerThatStopsPublishingLeavesTheBlocksUnfedUntilItResumes) {
  SimPeer peer(48000, 512);
  SimReceiver rx(48000, 128);
  RunTogether(peer, rx, 1.0, Order::kSenderFirst);
  ASSERT_TRUE(rx.fedBlocks.back());
  // Its points stop: what is held is played out, then nothing is fed.
  for (int b = 0; b < 10; ++b) rx.Process(&peer);
  EXPECT_EQ(rx.fedBlocks[rx.fedBlocks.size() - 10], true);
  EXPECT_EQ(std::count(rx.fedBlocks.end() - 6, rx.fedBlocks.end(), true), 0);
  // It resumes: fed again from the block after its first new points.
  peer.frames = rx.frames;
  peer.Process();
  rx.Process(&peer);
  EXPECT_TRUE(rx.fedBlocks.back());
  // No peer at all: unfed, and everything learnt is forgotten.
  rx.Process(nullptr);
  EXPECT_FALSE(rx.fedBlocks.back());
  EXPECT_FALSE(rx.follower.Synced());
}

TEST(GrooveFollower, SurplusDelayIsShedGraduallyOrAtOnceWhenLarge) {
  struct Case {
    double pauseSeconds;  // this side stood still while the peer went on
    bool gradual;
  };
  for (const Case c : {Case{0.05, true}, Case{0.5, false}}) {
    SCOPED_TRACE(c.pauseSeconds);
    SimPeer peer(48000, 256);
    SimReceiver rx(48000, 256);
    RunTogether(peer, rx, 1.0, Order::kSenderFirst);
    const DelayRange steady = Delays(peer, rx, 0.5);
    const int64_t pause = static_cast<int64_t>(c.pauseSeconds * 48000) / 256 * 256;
    for (int64_t f = 0; f < pause; f += 256) peer.Process();
    rx.frames += pause;  // its frames go by unprocessed
    rx.played.insert(rx.played.end(), static_cast<size_t>(pause), -1.0f);
    RunTogether(peer, rx, 12.0, Order::kSenderFirst);
    // Back to the steady delay in the end.
    const DelayRange end = Delays(peer, rx, 11.0);
    EXPECT_NEAR(end.max, steady.max, 2.0 / 4000.0);
    // Shed in small steps, or in one jump for a large surplus.
    double largestStep = 0.0;
    double last = NAN;
    for (size_t b = static_cast<size_t>(1.0 * 48000 / 256) + 1; b < rx.blockStarts.size(); ++b) {
      const size_t j = rx.blockStarts[b];
      if (rx.played[j] < 0.0f) continue;
      const double delay =
          static_cast<double>(j) / rx.rate - peer.PointTime(static_cast<double>(rx.played[j]));
      if (!std::isnan(last)) largestStep = std::max(largestStep, last - delay);
      last = delay;
    }
    if (c.gradual)
      EXPECT_LT(largestStep, 256.0 / 48000.0 / 32.0 + 1.0 / 4000.0);
    else
      EXPECT_GT(largestStep, 0.2);
  }
}

TEST(GrooveFollower, FramesSpanningSeveralPointsTakeTheLargest) {
  GrooveFollower f;
  float* points = f.Points();
  for (uint32_t k = 0; k < 64; ++k) points[k] = static_cast<float>(k);
  // A 1000 Hz side consumes four points per frame: each frame plays the largest of its four.
  ASSERT_TRUE(f.Begin(Read::kFresh, 3, 64, 64, 16, 4.0));
  std::vector<float> expected;
  for (int frame = 0; frame < 16; ++frame) expected.push_back(static_cast<float>(4 * frame + 3));
  EXPECT_EQ(PlanFrames(f, 16, 2), expected);  // room for two strengths at a time still moves on
  EXPECT_EQ(PlanFrames(f, 4, 2), std::vector<float>(4, 63.0f));  // then the newest is held
}

TEST(GrooveFollower, PlansOfAnyRoomGiveTheSameFrames) {
  for (int capacity : {2, 3, 7, 64}) {
    SCOPED_TRACE(capacity);
    GrooveFollower f;
    for (uint32_t k = 0; k < 200; ++k) f.Points()[k] = static_cast<float>(k);
    ASSERT_TRUE(f.Begin(Read::kFresh, 3, 200, 200, 1000, 4000.0 / 44100.0));
    const std::vector<float> frames = PlanFrames(f, 1000, capacity);
    ASSERT_EQ(frames.size(), 1000u);
    for (size_t i = 0; i < frames.size(); ++i) {
      // 1000 frames at 44.1 kHz consume 90.7 points, the newest ending with the block.
      const double position = 200.0 - 1000.0 * 4000.0 / 44100.0 + i * 4000.0 / 44100.0;
      ASSERT_EQ(frames[i], std::floor(position + 1e-9)) << i;
    }
  }
}

TEST(GrooveFollower, OnlyFiniteNonNegativeStrengthsArePlayed) {
  GrooveFollower f;
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::infinity(), -2.0f, 0.5f};
  for (uint32_t k = 0; k < 4; ++k) f.Points()[k] = bad[k];
  ASSERT_TRUE(f.Begin(Read::kFresh, 3, 4, 4, 48, 4000.0 / 48000.0));
  const std::vector<float> got = PlanFrames(f, 48);
  std::vector<float> expected(36, 0.0f);
  expected.insert(expected.end(), 12, 0.5f);
  EXPECT_EQ(got, expected);
}

TEST(GrooveFollower, BlocksItCannotFeed) {
  struct Case {
    const char* what;
    Read read;
    uint32_t writeCount;
    int frames;
    double step;
  };
  const double step = 4000.0 / 48000.0;
  const Case cases[] = {
      {"no peer", Read::kNoPeer, 1000, 256, step},
      {"busy before any read", Read::kBusy, 1000, 256, step},
      {"a peer that never published a point", Read::kFresh, 0, 256, step},
      {"empty block", Read::kFresh, 1000, 0, step},
      {"negative frames", Read::kFresh, 1000, -64, step},
      {"rate 0", Read::kFresh, 1000, 256, 0.0},
      {"rate NaN", Read::kFresh, 1000, 256, std::numeric_limits<double>::quiet_NaN()},
      {"block of more than 1 s", Read::kFresh, 1000, 65536, 4000.0 / 44100.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GrooveFollower f;
    EXPECT_FALSE(f.Begin(c.read, 3, c.writeCount, GrooveFollower::kLength, c.frames, c.step));
    float strengths[4];
    GroovePlan plan{};
    EXPECT_EQ(f.Plan(64, strengths, 4, plan), 0);
  }
}

TEST(GrooveFollower, ABusyLockHoldsTheNewestPointForAtMostOneSecond) {
  SimPeer peer(48000, 256);
  SimReceiver rx(48000, 256);
  RunTogether(peer, rx, 1.0, Order::kSenderFirst);
  const float newest = static_cast<float>(peer.writeCount - 1 - peer.start);
  int fedBusy = 0;
  for (int b = 0; b < 400; ++b) {
    rx.Process(&peer, true);
    if (rx.fedBlocks.back()) {
      ++fedBusy;
      EXPECT_EQ(rx.played.back(), newest);
    }
  }
  EXPECT_NEAR(fedBusy, 48000 / 256, 2);
}

}  // namespace
}  // namespace pulsetide::test
