// Members in several processes: joining, releasing, crashed hosts, a dead lock holder, and a
// registry that another process is still creating.

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PulsetideSHM.h"
#include "RegistryPlatform.h"
#include "RegistryTestSupport.h"

namespace pulsetide::test {
namespace {

using namespace std::chrono_literals;

struct HelperSlot {
  int slot = -2;
  uint64_t memberId = 0;
};

// Starts the helper and reads the "slot <index> <id>" line it prints after opening.
std::unique_ptr<ChildProcess> StartMember(const std::string& segment, const char* mode,
                                          HelperSlot& result, const char* name = nullptr) {
  std::vector<std::string> args = {PT_REGISTRY_HELPER, segment, mode};
  if (name != nullptr) args.emplace_back(name);
  auto child = std::make_unique<ChildProcess>(args);
  EXPECT_TRUE(child->Started());
  const std::optional<std::string> line = child->ReadLine();
  EXPECT_TRUE(line.has_value());
  if (line) {
    int slot = -2;
    uint64_t id = 0;
    EXPECT_EQ(std::sscanf(line->c_str(), "slot %d %" SCNx64, &slot, &id), 2) << *line;
    result = {slot, id};
  }
  return child;
}

class ProcessTest : public ::testing::Test {
 protected:
  ProcessTest()
      : mSegment(
            UniqueSegmentName(::testing::UnitTest::GetInstance()->current_test_info()->name())) {}
  SegmentCleaner mSegment;
};

TEST_F(ProcessTest, SecondProcessJoinsAndFreedSlotIsReused) {
  HelperSlot one, two;
  auto first = StartMember(mSegment.Name(), "member", one, "One");
  auto second = StartMember(mSegment.Name(), "member", two, "Two");
  EXPECT_EQ(one.slot, 0);
  EXPECT_EQ(two.slot, 1);
  EXPECT_NE(one.memberId, two.memberId);

  RawSegment raw(mSegment.Name());
  EXPECT_EQ(raw.Slot(0).memberId, one.memberId);
  EXPECT_EQ(raw.Slot(1).memberId, two.memberId);
  EXPECT_STREQ(raw.Slot(1).displayName, "Two");
  EXPECT_EQ(raw.Registry().slotHighWater, 2);

  first->CloseStdin();
  EXPECT_EQ(first->ReadLine(), std::optional<std::string>("closed"));
  EXPECT_EQ(first->Wait(), 0);
  EXPECT_EQ(raw.Slot(0).active, 0);
  EXPECT_EQ(raw.Slot(1).active, 1);

  PulsetideSHM third(mSegment.CName());
  third.Open();
  EXPECT_EQ(third.SlotIndex(), 0);

  // This process sees the other process's member by name and can follow it.
  PulsetideSHM::UISnapshot out;
  ASSERT_TRUE(third.SnapshotForUI(out, "Two", nullptr, 0, nullptr, 0));
  ASSERT_EQ(out.memberCount, 1);
  EXPECT_EQ(out.members[0].memberId, two.memberId);
  EXPECT_STREQ(out.members[0].name, "Two");
  EXPECT_EQ(out.peerId, two.memberId);
  EXPECT_EQ(raw.Slot(1).linkedId, third.MemberId());  // followed back

  second->CloseStdin();
  EXPECT_EQ(second->Wait(), 0);
}

// What the next Open makes of a registry whose members left in various ways.
TEST_F(ProcessTest, NextOpenAfterMembersLeft) {
#if defined(_WIN32)
  GTEST_SKIP() << "Wine: removing a registry that a crashed process mapped fails for a while "
                  "after the crash, so the next Open joins the stale registry";
#endif
  struct Case {
    const char* what;
    const char* mode;
    int64_t silentFor;        // set on the departed member's lastAlive
    int expectedSlot;         // 0: fresh registry; 1: joined the old one; -1: no slot
    bool olderBuild = false;  // the departed member's id as older builds make it (no owner)
    bool fresh = true;        // with slot 0: a new registry rather than the old one's free slot
  };
  const std::vector<Case> cases = {
      {"host crashed 11 s ago", "crash", 11, 0},
      // Its id names its process, which is gone: stale whatever its heartbeat says.
      {"host crashed, alive 5 s ago", "crash", 5, 0},
      {"host of an older build crashed, alive 5 s ago", "crash", 5, 1, true},
      {"all members closed 11 s ago", "member", 11, 0},
      // A registry whose members are all gone is stale however recently it was written (a
      // failed open writes through its mapping too).
      {"all members closed just now", "member", 0, 0},
      {"lock holder died 11 s ago", "crash-locked", 11, 0},
      {"lock holder died, alive 5 s ago", "crash-locked", 5, 0},
      {"lock holder of an older build died, alive 5 s ago: the claim gives up", "crash-locked", 5,
       -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SegmentCleaner segment(UniqueSegmentName("left"));
    HelperSlot departed;
    {
      auto child = StartMember(segment.Name(), c.mode, departed);
      child->CloseStdin();
      EXPECT_EQ(child->Wait(), 0);
    }
    ASSERT_EQ(departed.slot, 0);
    std::optional<RawSegment> old(std::in_place, segment.Name());
    old->Slot(0).lastAlive = NowSeconds() - c.silentFor;
    if (c.olderBuild) {
      departed.memberId = (uint64_t{0x1234} << 32) ^ 0x7F0012345678u;
      old->Slot(0).memberId = departed.memberId;
    }
    BackdateSegment(segment.Name(), static_cast<int>(c.silentFor));
#if defined(_WIN32)
    // Wine keeps a removed name, which cannot be created again, while any mapping of it is
    // open: the old registry is looked at through its name only.
    old.reset();
#endif

    PulsetideSHM next(segment.CName());
    next.Open();
    EXPECT_EQ(next.SlotIndex(), c.expectedSlot);
    EXPECT_EQ(next.IsOpen(), c.expectedSlot >= 0);
    if (c.expectedSlot == 0 && !c.fresh) {
      RawSegment joined(segment.Name());
      EXPECT_EQ(joined.Slot(0).memberId, next.MemberId());
    } else if (c.expectedSlot == 0) {
      RawSegment fresh(segment.Name());
      EXPECT_EQ(fresh.Slot(0).memberId, next.MemberId());
      EXPECT_EQ(fresh.LockValue(), 0);
      EXPECT_EQ(fresh.Slot(1).active, 0);
      // The old one is left as it was.
      if (old) {
        EXPECT_EQ(old->Slot(0).memberId, departed.memberId);
      }
    } else if (c.expectedSlot == 1) {
      RawSegment joined(segment.Name());
      EXPECT_EQ(joined.Slot(1).memberId, next.MemberId());
    }
  }
}

// An object that its creator has created but not yet sized is given time to grow: a second
// opener joins it instead of removing it under the creator's feet.
TEST_F(ProcessTest, OpenJoinsARegistryStillBeingCreated) {
#if defined(_WIN32)
  GTEST_SKIP() << "Wine: removing a registry object and creating its name again is unreliable "
                  "(the removal completes late, or not at all, under load)";
#endif
  CreateObject(mSegment.Name(), 0);
  std::thread creator([&] {
    std::this_thread::sleep_for(200ms);
    bip::shared_memory_object shm(bip::open_only, mSegment.CName(), bip::read_write);
    shm.truncate(static_cast<bip::offset_t>(kRegistrySize));
    bip::mapped_region region(shm, bip::read_write);
    auto& reg = *static_cast<SharedRegistry*>(region.get_address());
    // The creator's own member goes in before the magic, like a claim that follows at once.
    reg.version = kRegistryVersion;
    reg.slots[0].active = 1;
    reg.slots[0].memberId = 0xC0FFEE;
    reg.slots[0].lastAlive = NowSeconds();
    std::atomic_ref<uint32_t>(reg.magic).store(kRegistryMagic, std::memory_order_release);
  });
  PulsetideSHM::ForceCleanIfStale(kStaleSeconds, mSegment.CName());
  EXPECT_TRUE(SegmentExists(mSegment.Name()));
  PulsetideSHM joiner(mSegment.CName());
  joiner.Open();
  creator.join();
  EXPECT_EQ(joiner.SlotIndex(), 1);
  RawSegment raw(mSegment.Name());
  EXPECT_EQ(raw.Slot(0).memberId, 0xC0FFEEu);
}

TEST_F(ProcessTest, ObjectThatNeverGrowsIsReplaced) {
#if defined(_WIN32)
  GTEST_SKIP() << "Wine: removing a registry object and creating its name again is unreliable "
                  "(the removal completes late, or not at all, under load)";
#endif
  CreateObject(mSegment.Name(), 0);
  PulsetideSHM member(mSegment.CName());
  member.Open();
  EXPECT_EQ(member.SlotIndex(), 0);
  EXPECT_EQ(SegmentSize(mSegment.Name()), static_cast<int64_t>(kRegistrySize));
}

// The stale check of a process that arrives while a member is claiming its slot: the lock is
// held by that running member, and its slot is half written (its id, no heartbeat yet). That
// is not a registry whose members left; once the lock is free, the same slot is judged stale.
TEST_F(ProcessTest, AClaimInProgressIsNotTakenForMembersThatLeft) {
  PulsetideSHM member(mSegment.CName());
  member.Open();
  ASSERT_EQ(member.SlotIndex(), 0);
  RawSegment raw(mSegment.Name());
  raw.Slot(0).lastAlive = 0;
  const auto stamp = static_cast<int32_t>(platform::ProcessStamp());
  ASSERT_TRUE(TryLockStamped(raw.Registry(), stamp));
  PulsetideSHM::ForceCleanIfStale(kStaleSeconds, mSegment.CName());
  EXPECT_TRUE(SegmentExists(mSegment.Name())) << "removed under a claim";
  UnlockStamped(raw.Registry(), stamp);
#if !defined(_WIN32)  // Wine removes an object that is still mapped late, or not at all
  PulsetideSHM::ForceCleanIfStale(kStaleSeconds, mSegment.CName());
  EXPECT_FALSE(SegmentExists(mSegment.Name()));
#endif
}

// Many processes open at once, several times over; each gets a slot of its own in one registry.
// Processes that start together must never end up in registries of their own, which happens
// when one's stale check removes the registry that another has just created or looked at.
TEST_F(ProcessTest, ConcurrentOpensInSeveralProcessesShareOneRegistry) {
  constexpr int kRounds = 5;
  constexpr int kProcesses = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const SegmentCleaner segment(UniqueSegmentName("together"));
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int i = 0; i < kProcesses; ++i) {
      children.push_back(std::make_unique<ChildProcess>(
          std::vector<std::string>{PT_REGISTRY_HELPER, segment.Name(), "member"}));
    }
    std::vector<int> slots;
    for (auto& child : children) {
      const std::optional<std::string> line = child->ReadLine();
      ASSERT_TRUE(line.has_value()) << "the member ended with status " << child->Wait();
      int slot = -2;
      uint64_t id = 0;
      ASSERT_EQ(std::sscanf(line->c_str(), "slot %d %" SCNx64, &slot, &id), 2);
      slots.push_back(slot);
    }
    std::sort(slots.begin(), slots.end());
    for (int i = 0; i < kProcesses; ++i) EXPECT_EQ(slots[static_cast<std::size_t>(i)], i);
    RawSegment raw(segment.Name());
    for (int i = 0; i < kProcesses; ++i) EXPECT_EQ(raw.Slot(i).active, 1);
    for (auto& child : children) {
      child->CloseStdin();
      EXPECT_EQ(child->Wait(), 0);
    }
    for (int i = 0; i < kProcesses; ++i) EXPECT_EQ(raw.Slot(i).active, 0);
  }
}

}  // namespace
}  // namespace pulsetide::test
