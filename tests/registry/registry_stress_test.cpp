// Several instances in one process with all their threads at work at once: heartbeats, audio
// threads publishing, binding and reading, an editor thread taking snapshots, renaming, choosing
// peers and sweeping, a host thread changing role and parameters, and other instances joining
// and leaving all the while. Run under ThreadSanitizer (label "concurrency").

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PulsetideSHM.h"
#include "RegistryTestSupport.h"

namespace pulsetide::test {
namespace {

using namespace std::chrono_literals;

// After 1.5 s of every thread running at once, the test requires that all threads stop within 5 s,
// the lock word reads zero, each kept instance is still active in its own slot, and each counter
// moved at least once.
TEST(RegistryStress, InstancesAndTheirThreadsRunTogether) {
  const SegmentCleaner segment(UniqueSegmentName("stress"));
  constexpr int kInstances = 3;
  const std::array<std::string, kInstances> names = {"Kick", "Bass", "Pad"};

  std::vector<std::unique_ptr<PulsetideSHM>> instances;
  for (int i = 0; i < kInstances; ++i) {
    instances.push_back(std::make_unique<PulsetideSHM>(segment.CName()));
    instances.back()->Open();
    // ASSERT returns before any thread starts, so a failed Open leaves no thread unjoined.
    ASSERT_TRUE(instances.back()->IsOpen());
    instances.back()->SetDisplayName(names[static_cast<std::size_t>(i)].c_str());
  }

  // Heartbeat threads poll their own flag, passed by reference to HeartbeatLoop; all other loops
  // poll done, and both are set together at the end.
  StopFlag stopHeartbeats{false};
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> snapshots{0};
  std::atomic<int> churns{0};
  std::vector<std::thread> threads;

  for (auto& inst : instances) {
    PulsetideSHM* shm = inst.get();
    threads.emplace_back([shm, &stopHeartbeats] { shm->HeartbeatLoop(stopHeartbeats); });
  }

  // One audio thread per instance: each follows the next instance by name.
  for (int i = 0; i < kInstances; ++i) {
    PulsetideSHM* shm = instances[static_cast<std::size_t>(i)].get();
    // (i + 1) % kInstances forms a ring: Kick follows Bass, Bass follows Pad, Pad follows Kick.
    const std::string wanted = names[static_cast<std::size_t>((i + 1) % kInstances)];
    threads.emplace_back([shm, wanted, &done, &reads] {
      std::array<float, 256> block{};
      float phase = 0.0f;
      while (!done.load()) {
        shm->BindPeer(wanted.c_str());
        for (float& p : block) p = (phase += 0.001f);
        shm->PublishEnvelope(block.data(), 256, phase, 0.5f * phase, 0.5f * phase);
        // A second, shorter publish of 17 points from the same buffer mixes block lengths in each
        // pass.
        shm->PublishEnvelope(block.data(), 17, phase, 0.5f * phase, 0.5f * phase);
        float fast = 0, slow = 0, strength = 0;
        // Only successful reads count; the final check needs at least one.
        if (shm->ReadRemoteSnapshot(fast, slow, strength)) reads.fetch_add(1);
        shm->ClearResetWord();
        std::this_thread::yield();
      }
    });
  }

  // The editor thread of every instance, taken in turn.
  threads.emplace_back([&] {
    std::vector<float> local(6000), peer(6000);
    int round = 0;
    while (!done.load()) {
      for (int i = 0; i < kInstances; ++i) {
        PulsetideSHM& shm = *instances[static_cast<std::size_t>(i)];
        PulsetideSHM::UISnapshot out;
        if (shm.SnapshotForUI(out, names[static_cast<std::size_t>((i + 1) % kInstances)].c_str(),
                              local.data(), 6000, peer.data(), 6000)) {
          snapshots.fetch_add(1);
          // The memberCount guard keeps the modulo off zero; on round 14 with 3 members,
          // members[2] is chosen.
          if (out.memberCount > 0 && round % 7 == 0) {
            shm.SetPeer(out.members[round % out.memberCount].memberId);
          }
        }
        // At round 0 every action here fires together; afterwards 7, 11, 13 and 17 spread them so
        // they rarely coincide.
        if (round % 11 == 0) shm.SetPeer(0);
        if (round % 13 == 0) shm.SweepStale();
        if (round % 17 == 0) shm.SetDisplayName(names[static_cast<std::size_t>(i)].c_str());
      }
      ++round;
      std::this_thread::yield();
    }
  });

  // The host thread: role and parameter changes.
  threads.emplace_back([&] {
    int n = 0;
    while (!done.load()) {
      for (auto& inst : instances) {
        // Role cycles through 0, 1, 2 and the second parameter through 5 to 14, changing every
        // pass.
        inst->SetRole(n % 3);
        inst->PublishParams(0.5f, 5.0f + static_cast<float>(n % 10), 80.0f, 0.0f);
      }
      ++n;
      std::this_thread::sleep_for(1ms);
    }
  });

  // Other instances joining and leaving.
  threads.emplace_back([&] {
    while (!done.load()) {
      // Each pass builds a fresh instance, so slots are taken and given back while the kept
      // instances run; the final check expects every slot beyond the three kept ones to be
      // inactive afterwards.
      PulsetideSHM passer(segment.CName());
      passer.Open();
      if (passer.IsOpen()) {
        passer.SetDisplayName("Passer");
        passer.BindPeer("Kick");
        const float point = 1.0f;
        passer.PublishEnvelope(&point, 1, 1.0f, 0.0f, 1.0f);
        churns.fetch_add(1);
      }
      // Close runs whether or not Open succeeded.
      passer.Close();
    }
  });

  std::this_thread::sleep_for(1500ms);
  done = true;
  stopHeartbeats = true;
  // The clock starts after both flags are set, so the 5 s bound covers only how long threads take
  // to notice and exit.
  const auto stopAt = std::chrono::steady_clock::now();
  for (std::thread& t : threads) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 5s);

  // The segment is inspected only after every thread is joined, so no writer runs during these
  // checks.
  RawSegment raw(segment.Name());
  // Zero here means no thread finished holding the lock.
  EXPECT_EQ(raw.LockValue(), 0);
  for (const auto& inst : instances) {
    const RegistrySlot& slot = raw.Slot(inst->SlotIndex());
    EXPECT_EQ(slot.active, 1);
    EXPECT_EQ(slot.memberId, inst->MemberId());
    EXPECT_GT(slot.writeCount, 0u);
    EXPECT_GT(slot.paramSerial, 0u);
  }
  EXPECT_NE(instances[0]->SlotIndex(), instances[1]->SlotIndex());
  EXPECT_GT(snapshots.load(), 0);
  EXPECT_GT(churns.load(), 0);
  EXPECT_GT(reads.load(), 0);
  // Slots from kInstances up to kSlotCount must be inactive; the failing index is streamed into
  // the message.
  for (int i = kInstances; i < kSlotCount; ++i) EXPECT_EQ(raw.Slot(i).active, 0) << i;
}

}  // namespace
}  // namespace pulsetide::test
