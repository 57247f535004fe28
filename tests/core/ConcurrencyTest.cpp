// Everything that may run at once around live instances: an audio thread processing, editors
// changing parameters, renaming, choosing peers and taking snapshots, and other instances being
// created and destroyed with their heartbeats. Run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "PulsetideTestUtil.h"

namespace pulsetide::test {
namespace {

TEST(Concurrency, AudioEditorHeartbeatAndMembershipRunTogether) {
  ScopedRegistry reg("concurrency");
  auto sender = MakeInstance(reg.Name());
  auto receiver = MakeInstance(reg.Name());
  SetParam(*sender, kRole, Sender);
  sender->SetInstanceName("Drums");
  receiver->SetPersistedPeerName("Drums");
  sender->OnReset();
  receiver->OnReset();

  std::atomic<bool> stop{false};
  std::atomic<long> blocks{0};
  auto audio = [&](Pulsetide* p) {
    Block b(64, 0.2);
    int i = 0;
    while (!stop.load()) {
      // Three of every 40 blocks are loud (0.9) and the rest quiet (0.05), so the sender publishes
      // a recurring hit while the other threads interfere.
      std::fill(b.inL.begin(), b.inL.end(), (++i % 40) < 3 ? 0.9 : 0.05);
      b.inR = b.inL;
      b.Process(*p);
      blocks.fetch_add(1);
    }
  };
  auto editor = [&](Pulsetide* p, unsigned seed) {
    PulsetideSHM::UISnapshot snap;
    std::vector<float> scope(6000);
    unsigned x = seed;
    while (!stop.load()) {
      x = x * 1664525u + 1013904223u;
      // The top three bits of the generator give 0 to 7, then taken modulo kNumParams, so each
      // step picks a parameter to change.
      const int index = static_cast<int>(x >> 29) % kNumParams;
      p->GetParam(index)->SetNormalized((x & 0xFFFF) / 65535.0);
      p->OnParamChange(index);
      // Each masked test below passes on about one step in eight (three bits) or, for 0x3000, one
      // in four, so renames and rebinds are interleaved with parameter changes.
      if ((x & 0x70) == 0) p->SetInstanceName((x & 0x80) ? "Drums" : "Drums 2");
      if ((x & 0x700) == 0) p->SetPersistedPeerName((x & 0x800) ? "Drums" : "");
      if ((x & 0x3000) == 0) p->Shm().SetPeer((x & 0x4000) ? 0 : sender->Shm().MemberId());
      // The snapshot is reused every step, so its fields are cleared before each fill.
      snap.peerId = 0;
      snap.memberCount = 0;
      snap.hasLocalScope = snap.hasPeerScope = false;
      char wanted[SharedName::kSize];
      p->GetPersistedPeerName(wanted);
      p->Shm().SnapshotForUI(snap, wanted, scope.data(), 6000, scope.data(), 6000);
      iplug::IByteChunk chunk;
      p->SerializeState(chunk);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  };
  auto membership = [&]() {
    while (!stop.load()) {
      // Each iteration builds, processes and destroys a whole extra instance, so membership
      // changes and heartbeats overlap the other threads.
      auto extra = MakeInstance(reg.Name());
      SetParam(*extra, kMix, 3.0);
      Block b(256, 0.1);
      b.Process(*extra);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };

  std::thread threads[] = {std::thread(audio, sender.get()), std::thread(audio, receiver.get()),
                           std::thread(editor, sender.get(), 1u),
                           std::thread(editor, receiver.get(), 2u), std::thread(membership)};
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Threads are joined before the count is checked; more than 100 blocks over both audio threads
  // shows audio kept running throughout.
  stop.store(true);
  for (auto& t : threads) t.join();
  EXPECT_GT(blocks.load(), 100);
}

}  // namespace
}  // namespace pulsetide::test
