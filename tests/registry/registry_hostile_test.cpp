// Any process of the user can write the segment. Whatever it holds, no operation reads or
// writes outside the segment and the caller's buffers, nor trips over arithmetic on its values.
// Meant to run under AddressSanitizer and UndefinedBehaviorSanitizer as well.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "PulsetideSHM.h"
#include "RegistryTestSupport.h"

namespace pulsetide::test {
namespace {

constexpr uint64_t kIdA = 0x1111;
constexpr uint64_t kIdB = 0x2222;

class HostileTest : public ::testing::Test {
 protected:
  HostileTest()
      : mSegment(
            UniqueSegmentName(::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    mMember.Open();
    EXPECT_TRUE(mMember.IsOpen());
    mRaw = std::make_unique<RawSegment>(mSegment.Name());
    SharedRegistry& reg = mRaw->Registry();
    reg.slotHighWater = -123456;

    RegistrySlot& a = reg.slots[1];  // unterminated name, wild counters
    a.active = 1;
    a.memberId = kIdA;
    a.linkedId = 0;
    std::memset(a.displayName, 'A', kNameSize);
    a.role = 12345;
    a.writeCount = 0xFFFFFFF7u;
    a.lastAlive = NowSeconds();
    for (int i = 0; i < kRingLength; ++i) a.ring[i] = static_cast<float>(i);

    RegistrySlot& b = reg.slots[2];  // a name of high bytes, a time far in the future
    b.active = 1;
    b.memberId = kIdB;
    std::memset(b.displayName, 0xFF, kNameSize);
    b.lastAlive = std::numeric_limits<int64_t>::max();
    b.writeCount = 0x7FFFFFFFu;

    RegistrySlot& c = reg.slots[3];  // in use, with an odd flag value
    c.active = 7;
    c.memberId = 0x3333;
    c.lastAlive = NowSeconds();
  }

  SegmentCleaner mSegment;
  PulsetideSHM mMember{mSegment.CName()};
  std::unique_ptr<RawSegment> mRaw;
};

TEST_F(HostileTest, SnapshotBoundsNamesAndScopes) {
  PulsetideSHM::UISnapshot out;
  const std::string wanted(63, 'A');  // the unterminated name, as any reader sees it
  const int count = 20000;            // more than the ring holds: positions repeat
  std::vector<float> peer(count);
  std::vector<float> local(count);
  ASSERT_TRUE(mMember.SnapshotForUI(out, wanted.c_str(), local.data(), count, peer.data(), count));
  EXPECT_EQ(out.peerId, kIdA);
  ASSERT_EQ(out.memberCount, 3);  // any non-zero flag is a slot in use
  EXPECT_EQ(out.members[0].memberId, kIdA);
  EXPECT_EQ(std::string(out.members[0].name), wanted);
  EXPECT_EQ(out.members[0].role, 12345);
  EXPECT_EQ(out.members[1].memberId, kIdB);
  EXPECT_EQ(std::strlen(out.members[1].name), 63u);
  EXPECT_EQ(out.members[2].memberId, 0x3333u);
  ASSERT_TRUE(out.hasPeerScope);
  const uint32_t start = 0xFFFFFFF7u - static_cast<uint32_t>(count);
  for (int j = 0; j < count; ++j) {
    ASSERT_EQ(peer[static_cast<std::size_t>(j)],
              static_cast<float>((start + static_cast<uint32_t>(j)) & kRingMask));
  }
}

TEST_F(HostileTest, UnterminatedCallerNamesAreReadToSixtyThreeBytesOnly) {
  // Heap buffers of exactly 64 bytes without a terminator: AddressSanitizer catches any read
  // past them.
  auto wanted = std::make_unique<char[]>(kNameSize);
  std::memset(wanted.get(), 'A', kNameSize);
  mMember.BindPeer(wanted.get());
  EXPECT_EQ(mMember.PeerId(), kIdA);

  auto name = std::make_unique<char[]>(kNameSize);
  std::memset(name.get(), 'N', kNameSize);
  mMember.SetDisplayName(name.get());
  EXPECT_EQ(std::string(mRaw->Slot(0).displayName), std::string(63, 'N'));
}

TEST_F(HostileTest, SweepAndStaleCheckSurviveExtremeTimes) {
  mRaw->Slot(1).lastAlive = std::numeric_limits<int64_t>::min();
  mRaw->Slot(3).lastAlive = NowSeconds() - 60;
  mMember.SweepStale();
  EXPECT_EQ(mRaw->Slot(1).active, 0);  // silent since the dawn of time
  EXPECT_EQ(mRaw->Slot(2).active, 0);  // alive only in the future: stale
  EXPECT_EQ(mRaw->Slot(3).active, 0);  // an odd flag value is swept like any other
  EXPECT_EQ(mRaw->Registry().slotHighWater, 1);

  mRaw->Slot(0).active = 0;
  mRaw->Slot(2).active = 1;  // a heartbeat from the future keeps nothing alive
  mRaw->Slot(3).active = 1;
  mRaw->Slot(3).lastAlive = NowSeconds();
  PulsetideSHM::ForceCleanIfStale(kStaleSeconds, mSegment.CName());
  EXPECT_TRUE(SegmentExists(mSegment.Name()));  // slot 3 counts as live
  mRaw->Slot(3).lastAlive = std::numeric_limits<int64_t>::min();
  BackdateSegment(mSegment.Name());
  PulsetideSHM::ForceCleanIfStale(kStaleSeconds, mSegment.CName());
#if !defined(_WIN32)  // Wine keeps a removed name until the last mapping (this fixture's) closes
  EXPECT_FALSE(SegmentExists(mSegment.Name()));
#endif
  PulsetideSHM::ForceCleanIfStale(std::numeric_limits<int>::min(), mSegment.CName());
}

TEST_F(HostileTest, PublishEnvelopeAcceptsOddCounts) {
  RegistrySlot& own = mRaw->Slot(0);
  own.writeCount = 0xFFFFFFFEu;
  const float points[4] = {1, 2, 3, 4};

  mMember.PublishEnvelope(points, -5, 0.5f, 0.25f, 0.25f);  // no points, values refreshed
  EXPECT_EQ(own.writeCount, 0xFFFFFFFEu);
  EXPECT_EQ(own.fast, 0.5f);

  mMember.PublishEnvelope(nullptr, 10, 0.0f, 0.0f, 0.0f);  // no points to read
  EXPECT_EQ(own.writeCount, 0xFFFFFFFEu);

  mMember.PublishEnvelope(points, 4, 0.0f, 0.0f, 0.0f);
  EXPECT_EQ(own.writeCount, 2u);
  EXPECT_EQ(own.ring[8190], 1.0f);
  EXPECT_EQ(own.ring[1], 4.0f);

  std::vector<float> many(20000, 9.0f);
  mMember.PublishEnvelope(many.data(), 20000, 0.0f, 0.0f, 0.0f);
  EXPECT_EQ(own.writeCount, 20002u);
}

TEST_F(HostileTest, ReciprocalLinkAndReadsUseOnlyIdsAndFlags) {
  mMember.SetPeer(kIdB);
  EXPECT_EQ(mRaw->Slot(2).linkedId, mMember.MemberId());
  float fast = 1, slow = 1, strength = 1;
  mRaw->Slot(2).fast = std::numeric_limits<float>::quiet_NaN();
  // A heartbeat from the future is no sign of life: a peer first seen with one adds nothing.
  EXPECT_FALSE(mMember.ReadRemoteSnapshot(fast, slow, strength));
  mRaw->Slot(2).lastAlive = NowSeconds();
  mRaw->Slot(2).writeCount += 1;  // it publishes
  EXPECT_TRUE(mMember.ReadRemoteSnapshot(fast, slow, strength));
  EXPECT_TRUE(std::isnan(fast));

  mMember.SetPeer(0x3333);  // active = 7: a member like any other
  EXPECT_EQ(mRaw->Slot(3).linkedId, mMember.MemberId());
  EXPECT_TRUE(mMember.ReadRemoteSnapshot(fast, slow, strength));
  mRaw->Slot(3).active = 0;
  EXPECT_FALSE(mMember.ReadRemoteSnapshot(fast, slow, strength));
}

}  // namespace
}  // namespace pulsetide::test
