// Proves the audio path allocation-free: every allocation function of this program counts, and
// the count must not move across ProcessBlock.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "CountingAllocator.h"
#include "PulsetideTestUtil.h"

namespace pulsetide::test {
namespace {

TEST(Allocation, CountingWorks) {
  static std::vector<int>* volatile sVector;  // escapes, so the allocations cannot be elided
  const long before = AllocationCount();
  sVector = new std::vector<int>(100);
  delete sVector;
  EXPECT_GE(AllocationCount() - before, 2);
}

TEST(Allocation, ProcessBlockAllocatesNothingForAnyRoleOrBlockLength) {
  ScopedRegistry reg("alloc");
  PulsetideSHM peer(reg.Name());
  peer.Open();
  peer.SetDisplayName("Drums");
  peer.PublishEnvelope(nullptr, 0, 0.5f, 0.1f, 0.4f);
  auto p = MakeInstance(reg.Name());
  p->SetBlockSize(8192);
  p->OnMaxBlockSizeChanged();
  p->OnReset();
  p->SetPersistedPeerName("Drums");
  std::vector<Block> blocks;
  for (int frames : {0, 1, 64, 512, 2048, 2049, 4096, 8192}) blocks.emplace_back(frames, 0.3);
  // The peer publishes points between the blocks, so the groove follows them point by point.
  const std::vector<float> points(256, 0.2f);
  for (int role : {Sender, Receiver, Both}) {
    SetParam(*p, kRole, role);
    for (auto& b : blocks) {
      peer.PublishEnvelope(points.data(), 256, 0.5f, 0.1f, 0.4f);
      b.Process(*p);  // the first block of an instance resets it; that allocates nothing either
      peer.PublishEnvelope(points.data(), 256, 0.5f, 0.1f, 0.4f);
      const long before = AllocationCount();
      b.Process(*p);
      p->OnParamChange(kAttack);
      p->OnParamChange(kRole);
      EXPECT_EQ(AllocationCount() - before, 0)
          << "role " << role << ", " << b.inL.size() << " frames";
    }
  }
  EXPECT_EQ(p->Shm().PeerId(), peer.MemberId());
}

// The same with the Aligned timing and a playing transport, with a peer whose points carry
// timeline stamps, and with its publications meeting a busy lock (the points stay pending).
TEST(Allocation, AlignedTimingAndPendingPointsAllocateNothing) {
  ScopedRegistry reg("alloc_aligned");
  PulsetideSHM peer(reg.Name());
  peer.Open();
  peer.SetDisplayName("Drums");
  auto p = MakeInstance(reg.Name());
  SetParam(*p, kTiming, Aligned);
  p->SetBlockSize(8192);
  p->OnMaxBlockSizeChanged();
  p->OnReset();
  ASSERT_EQ(p->GetLatency(), 16384);
  p->SetPersistedPeerName("Drums");
  RawRegistry raw(reg.Name());
  const std::vector<float> points(256, 0.2f);
  int64_t pos = 0;
  int64_t next = 0;
  for (int role : {Receiver, Both}) {
    SetParam(*p, kRole, role);
    for (int frames : {64, 512, 2049, 8192}) {
      for (bool busy : {false, true, false}) {
        Block b(frames, 0.3);
        next += 256;
        const EnvelopeStamp stamp{true, next, 4096};
        peer.PublishEnvelope(points.data(), 256, 0.5f, 0.1f, 0.4f, &stamp);
        p->SetTransport({true, pos});
        if (busy) {
          ASSERT_TRUE(TryLockOnce(raw.Get()));
        }
        const long before = AllocationCount();
        b.Process(*p);
        EXPECT_EQ(AllocationCount() - before, 0) << "role " << role << ", " << frames;
        if (busy) UnlockWord(raw.Get());
        pos += frames;
      }
    }
  }
  EXPECT_GT(p->AlignedBlocks(), 0u);
}

}  // namespace
}  // namespace pulsetide::test
