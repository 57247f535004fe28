// Default names and links across a project reopened, through the built Pulsetide.clap: a user
// who never renames anything links a Receiver to a Sender by its default name, saves, and the
// host recreates the instances in another order, after an instance of its own scan. The
// Receiver must follow the same Sender, not whichever instance now carries a number.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClapTestHost.h"
#include "TestRegistry.h"

namespace pulsetide::test {
namespace {

const ClapModule& Module() {
  static const ClapModule sModule(PT_CLAP_MODULE);
  return sModule;
}

constexpr uint32_t kFrames = 256;
constexpr int kPeriod = 24000;  // a hit every 0.5 s at 48 kHz
constexpr int kWarmUpBlocks = 100;
constexpr int kBlocks = 600;   // about 3.2 s
constexpr int kWindow = 4800;  // 100 ms after a hit

std::vector<uint8_t> Save(const Instance& inst) {
  MemoryOStream out;
  EXPECT_TRUE(inst.state->save(inst.plugin, out.Stream()));
  return out.bytes;
}

bool Load(const Instance& inst, const std::vector<uint8_t>& bytes) {
  MemoryIStream in(bytes);
  return inst.state->load(inst.plugin, in.Stream());
}

std::string SavedName(const Instance& inst) {
  const std::vector<uint8_t> bytes = Save(inst);
  if (bytes.size() < 72) return {};
  const char* field = reinterpret_cast<const char*>(bytes.data() + 8);
  return std::string(field, strnlen(field, 63));
}

// The state a new user's editor leaves: the instance's own name untouched (an empty name field
// keeps it), the chosen peer and the values; the role and values go in as parameters would.
std::vector<uint8_t> Choice(const std::string& peer, double role) {
  std::vector<uint8_t> out(184, 0);
  const int32_t head[2] = {0x50545047, 1};
  const int32_t size[2] = {720, 320};
  const double values[5] = {1.0, 1.0, 80.0, 0.0, role};
  std::memcpy(&out[0], head, 8);
  std::memcpy(&out[72], peer.data(), std::min<size_t>(peer.size(), 63));
  std::memcpy(&out[136], size, 8);
  std::memcpy(&out[144], values, 40);
  return out;
}

// One track: an instance and the audio it is fed. A drum track has a short burst at `phase`
// within every kPeriod frames; the Receiver's track is a constant pad.
struct Track {
  std::string what;
  int phase = -1;  // -1: the pad
  std::unique_ptr<Instance> inst;
};

class ClapNamesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(Module().Factory(), nullptr) << Module().Error(); }

  std::unique_ptr<Instance> Create() {
    auto inst = std::make_unique<Instance>(Module(), host);
    EXPECT_TRUE(inst->initialised);
    return inst;
  }

  // Runs every track for kBlocks blocks and returns the pad's highest gain within kWindow
  // after the hits at each phase in `phases`, after a warm-up.
  // With realTime, blocks are processed no faster than the audio they hold lasts.
  static std::vector<double> PeakGainAfterHits(std::vector<Track>& tracks,
                                               const std::vector<int>& phases,
                                               bool realTime = false) {
    const auto start = std::chrono::steady_clock::now();
    for (Track& t : tracks)
      EXPECT_TRUE(t.inst->plugin->activate(t.inst->plugin, 48000.0, 1, kFrames)) << t.what;
    std::vector<double> peaks(phases.size(), 0.0);
    for (int block = 0; block < kBlocks; ++block) {
      if (realTime)
        std::this_thread::sleep_until(
            start + std::chrono::microseconds(block * 1000000LL * kFrames / 48000));
      for (Track& t : tracks) {
        StereoBuffers buf(kFrames, true);
        for (uint32_t i = 0; i < kFrames; ++i) {
          double v = 0.25;
          if (t.phase >= 0) {
            const int since =
                ((block * static_cast<int>(kFrames) + static_cast<int>(i)) - t.phase + kPeriod) %
                kPeriod;
            v = since < 480 ? 0.9 * std::exp(-since / 120.0) * (i % 2 ? 1 : -1) : 0.0;
          }
          buf.SetInput(0, i, v);
          buf.SetInput(1, i, v);
        }
        EXPECT_EQ(t.inst->plugin->process(t.inst->plugin, &buf.process), CLAP_PROCESS_CONTINUE);
        if (t.phase >= 0 || block < kWarmUpBlocks) continue;
        const double gain = buf.Out(0, kFrames - 1) / 0.25;
        const int at =
            (block * static_cast<int>(kFrames) + static_cast<int>(kFrames) - 1) % kPeriod;
        for (size_t k = 0; k < phases.size(); ++k) {
          const int since = (at - phases[k] + kPeriod) % kPeriod;
          if (since < kWindow) peaks[k] = std::max(peaks[k], gain);
        }
      }
    }
    for (Track& t : tracks) t.inst->plugin->deactivate(t.inst->plugin);
    return peaks;
  }

  ScopedRegistry registry{"names"};
  TestHost host{registry.Name()};
};

// The saved states of a Sender and a Receiver that follows it by its default name.
struct SavedPair {
  std::vector<uint8_t> sender, receiver;
  std::string senderName, receiverName;
};

TEST_F(ClapNamesTest, AReceiverFollowsTheSameSenderAfterReopeningInAnotherOrder) {
  SavedPair saved;
  {
    auto sender = Create();
    auto receiver = Create();
    saved.senderName = SavedName(*sender);
    saved.receiverName = SavedName(*receiver);
    EXPECT_EQ(saved.senderName, "Pulsetide #1");
    EXPECT_EQ(saved.receiverName, "Pulsetide #2");
    ASSERT_TRUE(Load(*sender, Choice("", 0.0)));
    ASSERT_TRUE(Load(*receiver, Choice(saved.senderName, 1.0)));
    EXPECT_EQ(SavedName(*receiver), saved.receiverName) << "never renamed";
    saved.sender = Save(*sender);
    saved.receiver = Save(*receiver);
  }

  enum class Extra { kNone, kScanFirst, kIdleFirst };
  for (const Extra extra : {Extra::kNone, Extra::kScanFirst, Extra::kIdleFirst}) {
    SCOPED_TRACE(extra == Extra::kNone        ? "other order"
                 : extra == Extra::kScanFirst ? "other order after a scan instance"
                                              : "other order after an instance that never plays");
    // A host's plug-in scan makes an instance and destroys it. An instance on a track that
    // never plays stays, carrying the Sender's old default name until the Sender is restored:
    // binding by name then picks it first, and moves on to the namesake that publishes.
    std::unique_ptr<Instance> idle;
    if (extra == Extra::kScanFirst) Create().reset();
    if (extra == Extra::kIdleFirst) idle = Create();
    std::vector<Track> tracks;
    tracks.push_back({"receiver", -1, Create()});
    tracks.push_back({"sender", 6000, Create()});
    ASSERT_TRUE(Load(*tracks[0].inst, saved.receiver));
    ASSERT_TRUE(Load(*tracks[1].inst, saved.sender));
    EXPECT_EQ(SavedName(*tracks[0].inst), saved.receiverName);
    EXPECT_EQ(SavedName(*tracks[1].inst), saved.senderName);
    const std::vector<double> peaks =
        PeakGainAfterHits(tracks, {6000, 18000}, extra == Extra::kIdleFirst);
    EXPECT_GT(peaks[0], 1.5) << "the gain rises on the Sender's hits";
    EXPECT_LT(peaks[1], 1.1) << "and falls back between them";
  }
}

TEST_F(ClapNamesTest, WithThreeTracksTheReceiverNeverFollowsAnother) {
  // Kick (hits at 0.125 s in every 0.5 s), snare (at 0.375 s) and a pad that follows the kick.
  std::vector<uint8_t> kickState, snareState, padState;
  {
    auto kick = Create();
    auto snare = Create();
    auto pad = Create();
    const std::string kickName = SavedName(*kick);
    ASSERT_TRUE(Load(*kick, Choice("", 0.0)));
    ASSERT_TRUE(Load(*snare, Choice("", 0.0)));
    ASSERT_TRUE(Load(*pad, Choice(kickName, 1.0)));
    kickState = Save(*kick);
    snareState = Save(*snare);
    padState = Save(*pad);
  }
  // Orders in which a binding by creation-order numbers would follow the snare, or the pad's
  // own number; each after a scan instance too.
  const std::vector<std::vector<int>> orders = {{2, 1, 0}, {1, 0, 2}, {2, 0, 1}, {1, 2, 0}};
  for (const bool scan : {false, true}) {
    for (const std::vector<int>& order : orders) {
      SCOPED_TRACE(testing::Message() << "created in order " << order[0] << order[1] << order[2]
                                      << (scan ? " after a scan instance" : ""));
      if (scan) Create().reset();
      const char* what[3] = {"kick", "snare", "pad"};
      const int phase[3] = {6000, 18000, -1};
      const std::vector<uint8_t>* state[3] = {&kickState, &snareState, &padState};
      std::vector<Track> tracks;
      for (int k : order) tracks.push_back({what[k], phase[k], Create()});
      for (size_t i = 0; i < order.size(); ++i)
        ASSERT_TRUE(Load(*tracks[i].inst, *state[order[i]])) << tracks[i].what;
      const std::vector<double> peaks = PeakGainAfterHits(tracks, {6000, 18000});
      EXPECT_GT(peaks[0], 1.5) << "the pad rides on the kick";
      EXPECT_LT(peaks[1], 1.1) << "not on the snare";
    }
  }
}

}  // namespace
}  // namespace pulsetide::test
