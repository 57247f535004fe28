// Across processes: a Sender in another process drives a Receiver here, block by block in
// lockstep, and default names stay unique among the processes' instances.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "PulsetideTestUtil.h"
#include "TestPlatform.h"

namespace pulsetide::test {
namespace {

TEST(CrossProcess, SenderInAnotherProcessRidesTheReceiversGain) {
  ScopedRegistry reg("xproc");
  ChildProcess sender({PT_GROOVE_PEER, reg.Name(), "0", "Drums"});
  ASSERT_TRUE(sender.Started());
  ASSERT_TRUE(sender.Send(""));  // constructed and joined

  auto receiver = MakeInstance(reg.Name());
  SetParam(*receiver, kRole, Receiver);
  receiver->SetPersistedPeerName("Drums");
  Block b(64, 0.25);

  // One hit: 4 blocks (about 5 ms) at full level, then about 300 ms of silence.
  constexpr int kHitBlocks = 4;
  constexpr int kCycleBlocks = 225;
  auto runHits = [&](int hits) {
    for (int hit = 0; hit < hits; ++hit) {
      double peakGain = 0.0;
      for (int i = 0; i < kCycleBlocks; ++i) {
        ASSERT_TRUE(sender.Send(i < kHitBlocks ? "block 1.0" : "block 0.0"));
        b.Process(*receiver);
        const double gain = b.LastGain();
        if (i == 0) {
          EXPECT_GT(gain, 1.5) << "the first block after the hit already rises";
        }
        peakGain = std::max(peakGain, gain);
      }
      EXPECT_GT(peakGain, 2.5);
      EXPECT_LT(b.LastGain(), 1.05) << "the gain falls back between hits";
    }
  };

  ASSERT_TRUE(sender.Send("block 0.0"));
  b.Process(*receiver);
  EXPECT_NE(receiver->Shm().PeerId(), 0u) << "bound by the sender's display name";
  runHits(3);

  // The binding follows the member, not the name: a renamed sender still drives the receiver.
  ASSERT_TRUE(sender.Send("rename Drums Renamed"));
  runHits(2);

  // Once the sender's instance is gone, the modulation drops.
  ASSERT_TRUE(sender.Send("block 1.0"));
  ASSERT_TRUE(sender.Send("quit"));
  for (int i = 0; i < 100; ++i) b.Process(*receiver);
  EXPECT_NEAR(b.LastGain(), 1.0, 1e-3);
}

// Another process is another host, or another host's sandbox, whose timeline has nothing to do
// with ours, even when both play the same positions: an Aligned Receiver plays such a Sender's
// groove Live (on its delayed audio), never by the Sender's timeline stamps.
TEST(CrossProcess, AnAlignedReceiverPlaysAPeerOfAnotherProcessLive) {
  ScopedRegistry reg("xaligned");
  ChildProcess sender({PT_GROOVE_PEER, reg.Name(), "0", "Drums"});
  ASSERT_TRUE(sender.Started());
  ASSERT_TRUE(sender.Send(""));

  auto receiver = MakeInstance(reg.Name());
  SetParam(*receiver, kRole, Receiver);
  SetParam(*receiver, kTiming, Aligned);
  receiver->SetBlockSize(64);
  receiver->OnMaxBlockSizeChanged();
  receiver->OnReset();
  receiver->SetPersistedPeerName("Drums");
  ASSERT_EQ(receiver->GetLatency(), 128);
  Block b(64, 0.25);

  // Both play the same timeline, the Sender first: one hit of 4 blocks every 225 blocks.
  int64_t pos = 0;
  double peakGain = 0.0;
  auto play = [&](int blocks) {
    for (int i = 0; i < blocks; ++i, pos += 64) {
      const bool hit = (pos / 64) % 225 >= 20 && (pos / 64) % 225 < 24;
      ASSERT_TRUE(sender.Send("play " + std::to_string(pos) + (hit ? " 1.0" : " 0.0")));
      receiver->SetTransport({true, pos});
      b.Process(*receiver);
      peakGain = std::max(peakGain, b.LastGain());
    }
  };
  play(10);
  ASSERT_NE(receiver->Shm().PeerId(), 0u) << "bound by the sender's display name";
  const uint32_t alignedBefore = receiver->AlignedBlocks();
  const uint32_t fallbacksBefore = receiver->AlignedFallbacks();
  play(440);
  EXPECT_EQ(receiver->AlignedBlocks(), alignedBefore) << "no block followed the peer's stamps";
  EXPECT_EQ(receiver->AlignedFallbacks() - fallbacksBefore, 440u);
  EXPECT_GT(peakGain, 2.5) << "the groove still lifts, Live";
  ASSERT_TRUE(sender.Send("quit"));
}

TEST(CrossProcess, InstancesOfSeveralProcessesNeverShareADefaultName) {
  ScopedRegistry reg("xnames");
  auto here = MakeInstance(reg.Name());
  // Three processes that start at once, each making its first instance (which would be
  // "Pulsetide #1" in each of them by its own count), then one more after one of them left.
  std::vector<std::unique_ptr<ChildProcess>> peers;
  for (int i = 0; i < 3; ++i)
    peers.push_back(
        std::make_unique<ChildProcess>(std::vector<std::string>{PT_GROOVE_PEER, reg.Name(), "2"}));
  const auto names = [&] {
    std::vector<std::string> out;
    char own[SharedName::kSize];
    here->GetInstanceName(own);
    out.push_back(own);
    for (auto& peer : peers) {
      std::string name;
      EXPECT_TRUE(peer->Ask("name", name));
      out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  for (auto& peer : peers) ASSERT_TRUE(peer->Send("")) << "constructed and joined";
  EXPECT_EQ(names(), (std::vector<std::string>{"Pulsetide #1", "Pulsetide #2", "Pulsetide #3",
                                               "Pulsetide #4"}));

  std::string left;
  ASSERT_TRUE(peers[1]->Ask("name", left));
  ASSERT_TRUE(peers[1]->Send("quit"));
  peers[1] =
      std::make_unique<ChildProcess>(std::vector<std::string>{PT_GROOVE_PEER, reg.Name(), "2"});
  ASSERT_TRUE(peers[1]->Send(""));
  std::string taken;
  ASSERT_TRUE(peers[1]->Ask("name", taken));
  EXPECT_EQ(taken, left) << "the number that left is the lowest free one";
  EXPECT_EQ(names(), (std::vector<std::string>{"Pulsetide #1", "Pulsetide #2", "Pulsetide #3",
                                               "Pulsetide #4"}));
  for (auto& peer : peers) ASSERT_TRUE(peer->Send("quit"));
}

}  // namespace
}  // namespace pulsetide::test
