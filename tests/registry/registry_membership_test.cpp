// Membership in one process: creation, the claim and its bytes, display names, the 17th
// instance, stale cleanup of odd objects, the busy lock and the sweep.

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "PulsetideSHM.h"
#include "RegistryTestSupport.h"

namespace pulsetide::test {
namespace {

using namespace std::chrono_literals;

std::size_t SlotOffset(int slot, std::size_t field) {
  return SlotFieldOffset(slot, field);
}

class MembershipTest : public ::testing::Test {
 protected:
  MembershipTest()
      : mSegment(
            UniqueSegmentName(::testing::UnitTest::GetInstance()->current_test_info()->name())) {}
  const char* Name() const { return mSegment.CName(); }

  std::unique_ptr<PulsetideSHM> OpenMember() {
    auto member = std::make_unique<PulsetideSHM>(Name());
    member->Open();
    return member;
  }

  SegmentCleaner mSegment;
};

// The bytes a segment must hold when the given members claimed the slots in order and nothing
// else happened; lastAlive is taken from the segment (checked separately against the clock).
std::vector<uint8_t> ExpectedAfterClaims(RawSegment& raw,
                                         const std::vector<PulsetideSHM*>& members) {
  std::vector<uint8_t> expected(kRegistrySize, 0);
  auto put = [&](std::size_t offset, const void* data, std::size_t size) {
    std::memcpy(expected.data() + offset, data, size);
  };
  const uint32_t version = kRegistryVersion;
  const uint32_t magic = kRegistryMagic;
  const auto highWater = static_cast<int32_t>(members.size());
  put(0, &version, 4);
  put(8, &highWater, 4);
  put(526736, &magic, 4);
  for (const PulsetideSHM* m : members) {
    const int i = m->SlotIndex();
    const uint64_t id = m->MemberId();
    const uint8_t active = 1;
    const int32_t role = 2;
    const float rate = 4000.0f;
    const float params[4] = {0.5f, 5.0f, 80.0f, 0.0f};
    const int64_t lastAlive = raw.Read<int64_t>(SlotOffset(i, 96));
    put(SlotOffset(i, 0), &id, 8);
    put(SlotOffset(i, 16), "Pulsetide", 9);
    put(SlotOffset(i, 80), &active, 1);
    put(SlotOffset(i, 88), &role, 4);
    put(SlotOffset(i, 96), &lastAlive, 8);
    put(SlotOffset(i, 32876), &rate, 4);
    put(SlotOffset(i, 32892), params, sizeof(params));
  }
  return expected;
}

// Index of the first differing byte, or -1.
long FirstDifference(const uint8_t* actual, const std::vector<uint8_t>& expected) {
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (actual[i] != expected[i]) return static_cast<long>(i);
  }
  return -1;
}

TEST_F(MembershipTest, FirstInstanceCreatesRegistryAndClaimsSlotZero) {
  const int64_t before = NowSeconds();
  PulsetideSHM first(Name());
  first.Open();
  const int64_t after = NowSeconds();

  ASSERT_TRUE(first.IsOpen());
  EXPECT_EQ(first.SlotIndex(), 0);
  // The id names this process (its stamp) and differs from every id before it.
  EXPECT_EQ(MemberIdStamp(first.MemberId()), platform::ProcessStamp());
  EXPECT_EQ(SegmentSize(Name()), static_cast<int64_t>(kRegistrySize));
#if !defined(_WIN32)  // Windows: the creator's default security, which is its user's
  struct stat object {};
  ASSERT_EQ(::stat(("/dev/shm/" + std::string(Name())).c_str(), &object), 0);
  EXPECT_EQ(object.st_mode & 0777, 0600u);  // the owner's alone, whatever the umask
#endif

  RawSegment raw(Name());
  ASSERT_EQ(raw.Size(), kRegistrySize);
  EXPECT_EQ(raw.Read<uint32_t>(0), 2u);                 // version
  EXPECT_EQ(raw.Read<int32_t>(4), 0);                   // lock free again
  EXPECT_EQ(raw.Read<int32_t>(8), 1);                   // slotHighWater
  EXPECT_EQ(raw.Read<uint32_t>(526736), 0x50545247u);   // magic
  EXPECT_EQ(raw.Read<uint64_t>(16), first.MemberId());  // memberId of slot 0
  EXPECT_EQ(raw.Read<uint8_t>(96), 1);                  // active
  EXPECT_EQ(raw.Read<int32_t>(104), 2);                 // role: Both
  const int64_t lastAlive = raw.Read<int64_t>(112);
  EXPECT_GE(lastAlive, before);
  EXPECT_LE(lastAlive, after);
  EXPECT_EQ(raw.Read<float>(16 + 32876), 4000.0f);  // envelopeRate
  EXPECT_EQ(raw.Read<float>(32908), 0.5f);          // params
  EXPECT_EQ(raw.Read<float>(32912), 5.0f);
  EXPECT_EQ(raw.Read<float>(32916), 80.0f);
  EXPECT_EQ(raw.Read<float>(32920), 0.0f);
  EXPECT_STREQ(reinterpret_cast<const char*>(raw.Bytes() + 32), "Pulsetide");

  EXPECT_EQ(FirstDifference(raw.Bytes(), ExpectedAfterClaims(raw, {&first})), -1);

  first.SetDisplayName("Pulsetide #1");
  EXPECT_STREQ(reinterpret_cast<const char*>(raw.Bytes() + 32), "Pulsetide #1");
  for (int b = 12; b < 64; ++b) EXPECT_EQ(raw.Bytes()[32 + b], 0) << "byte " << b;
}

TEST_F(MembershipTest, ClaimOfSlotThreeWritesOnlyItsClaimFields) {
  std::vector<std::unique_ptr<PulsetideSHM>> members;
  for (int i = 0; i < 4; ++i) members.push_back(OpenMember());
  ASSERT_EQ(members[3]->SlotIndex(), 3);

  RawSegment raw(Name());
  EXPECT_EQ(raw.Read<float>(98776 + 32876), 4000.0f);
  EXPECT_EQ(raw.Read<uint64_t>(98776), members[3]->MemberId());
  EXPECT_EQ(raw.Read<int32_t>(8), 4);
  std::vector<PulsetideSHM*> all;
  for (auto& m : members) all.push_back(m.get());
  EXPECT_EQ(FirstDifference(raw.Bytes(), ExpectedAfterClaims(raw, all)), -1);

  // Member ids of one process differ by the object address.
  for (int i = 0; i < 4; ++i) {
    for (int j = i + 1; j < 4; ++j) EXPECT_NE(members[i]->MemberId(), members[j]->MemberId());
  }
}

TEST_F(MembershipTest, DisplayNamesAreCutToSixtyThreeBytes) {
  struct Case {
    std::string name;
    std::string stored;
  };
  const std::string s63(63, 'x');
  const std::string s70 = std::string(63, 'y') + "ZZZZZZZ";
  const std::vector<Case> cases = {
      {"Kick", "Kick"}, {s63, s63}, {s70, std::string(63, 'y')}, {"", ""}};

  PulsetideSHM member(Name());
  member.Open();
  ASSERT_TRUE(member.IsOpen());
  RawSegment raw(Name());
  char* field = reinterpret_cast<char*>(raw.Bytes() + SlotOffset(0, 16));
  for (const Case& c : cases) {
    std::memset(field, '#', kNameSize);  // old contents must not survive
    member.SetDisplayName(c.name.c_str());
    EXPECT_EQ(std::string(field), c.stored) << "name of " << c.name.size() << " bytes";
    for (std::size_t b = c.stored.size(); b < static_cast<std::size_t>(kNameSize); ++b) {
      ASSERT_EQ(field[b], '\0') << "byte " << b << " after a name of " << c.name.size();
    }
  }
  member.SetDisplayName(nullptr);  // ignored
  EXPECT_EQ(std::string(field), "");
}

TEST_F(MembershipTest, SeventeenthInstanceRunsAlone) {
  std::vector<std::unique_ptr<PulsetideSHM>> members;
  for (int i = 0; i < kSlotCount; ++i) {
    members.push_back(OpenMember());
    ASSERT_EQ(members.back()->SlotIndex(), i);
  }
  RawSegment raw(Name());
  std::vector<uint8_t> before(raw.Bytes(), raw.Bytes() + kRegistrySize);

  PulsetideSHM extra(Name());
  extra.Open();
  EXPECT_FALSE(extra.IsOpen());
  EXPECT_EQ(extra.SlotIndex(), -1);

  PulsetideSHM::UISnapshot out;
  out.peerId = 77;
  out.memberCount = 5;
  std::vector<float> scope(100, 1.0f);
  EXPECT_FALSE(extra.SnapshotForUI(out, "Pulsetide", scope.data(), 100, scope.data(), 100));
  EXPECT_EQ(out.peerId, 77u);
  EXPECT_EQ(out.memberCount, 5);
  EXPECT_FALSE(out.hasLocalScope);

  // Every other operation of a non-member does nothing to the registry.
  const float points[4] = {1, 2, 3, 4};
  float fast = 1, slow = 1, strength = 1;
  extra.SetDisplayName("intruder");
  extra.SetRole(0);
  extra.PublishParams(1, 2, 3, 4);
  extra.ClearResetWord();
  extra.SetPeer(members[0]->MemberId());
  extra.BindPeer("Pulsetide");
  extra.PublishEnvelope(points, 4, 1, 1, 1);
  extra.SweepStale();
  EXPECT_FALSE(extra.ReadRemoteSnapshot(fast, slow, strength));
  EXPECT_EQ(fast + slow + strength, 0.0f);
  extra.Close();
  EXPECT_EQ(FirstDifference(raw.Bytes(), before), -1);
  EXPECT_EQ(extra.PublishedRole(), 0);  // remembered locally all the same

  // A freed slot is claimed again, lowest first.
  members[5]->Close();
  members[9]->Close();
  PulsetideSHM late(Name());
  late.Open();
  EXPECT_TRUE(late.IsOpen());
  EXPECT_EQ(late.SlotIndex(), 5);
}

// An instance that found every slot in use says so, and joins from its heartbeat as soon as a
// slot frees, with the name it was given meanwhile.
TEST_F(MembershipTest, SeventeenthInstanceJoinsFromItsHeartbeatOnceASlotFrees) {
  std::vector<std::unique_ptr<PulsetideSHM>> members;
  for (int i = 0; i < kSlotCount; ++i) members.push_back(OpenMember());
  PulsetideSHM extra(Name());
  extra.Open();
  ASSERT_FALSE(extra.IsOpen());
  EXPECT_TRUE(extra.RegistryFull());
  extra.SetDisplayName("Late");
  StopFlag stop{false};
  std::thread heartbeat([&] { extra.HeartbeatLoop(stop); });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(extra.IsOpen());
  EXPECT_TRUE(extra.RegistryFull());

  members[3]->Close();
  const auto deadline = std::chrono::steady_clock::now() + 8s;
  while (!extra.IsOpen() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  stop = true;
  heartbeat.join();
  ASSERT_TRUE(extra.IsOpen());
  EXPECT_FALSE(extra.RegistryFull());
  EXPECT_EQ(extra.SlotIndex(), 3);
  RawSegment raw(Name());
  EXPECT_EQ(raw.Slot(3).memberId, extra.MemberId());
  EXPECT_STREQ(raw.Slot(3).displayName, "Late");
  extra.Close();
  EXPECT_FALSE(extra.RegistryFull());
}

// Ids differ over time, also between members that one process opens one after another at the
// same address (as the first process after a wineserver starts always does).
TEST_F(MembershipTest, MemberIdsNeverRepeat) {
  alignas(PulsetideSHM) unsigned char storage[sizeof(PulsetideSHM)];
  std::vector<uint64_t> seen;
  for (int i = 0; i < 8; ++i) {
    auto* member = new (storage) PulsetideSHM(Name());
    member->Open();
    EXPECT_TRUE(member->IsOpen());
    EXPECT_EQ(std::count(seen.begin(), seen.end(), member->MemberId()), 0) << i;
    seen.push_back(member->MemberId());
    member->~PulsetideSHM();
  }
}

// Objects under the registry's name that are not a usable registry, and what the stale check
// and the next Open make of them.
TEST_F(MembershipTest, StaleCheckAndOpenHandleOddObjects) {
#if defined(_WIN32)
  GTEST_SKIP() << "Wine: removing a registry object and creating its name again is unreliable "
                  "(the removal completes late, or not at all, under load)";
#endif
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    bool keptByStaleCheck;
    bool replacedByOpen = true;  // else Open leaves it (its members live) for the per-user one
  };
  const std::vector<Case> cases = {
      {"1000 bytes", [](const std::string& n) { CreateObject(n, 1000); }, false},
      {"600000 bytes, wrong magic", [](const std::string& n) { CreateObject(n, 600000); }, true},
      {"right size, never initialised",
       [](const std::string& n) { CreateObject(n, kRegistrySize); }, true},
      {"right size, wrong version, a live member",
       [](const std::string& n) {
         CreateObject(n, kRegistrySize);
         RawSegment raw(n);
         raw.Write<uint32_t>(0, 1);
         raw.Write<uint32_t>(526736, kRegistryMagic);
         raw.Slot(0).active = 1;
         raw.Slot(0).memberId = 0x77;
         raw.Slot(0).lastAlive = NowSeconds();
       },
       true, false},
      {"one byte too long, a live member",
       [](const std::string& n) {
         CreateObject(n, kRegistrySize);
         {
           RawSegment raw(n);
           InitialiseRegistry(raw.Registry());
           raw.Slot(0).active = 1;
           raw.Slot(0).memberId = 0x77;
           raw.Slot(0).lastAlive = NowSeconds();
         }
         ResizeObject(n, kRegistrySize + 1);
       },
       true, false},
      {"one byte too long, every member silent",
       [](const std::string& n) {
         CreateObject(n, kRegistrySize);
         {
           RawSegment raw(n);
           InitialiseRegistry(raw.Registry());
           raw.Slot(0).active = 1;
           raw.Slot(0).memberId = 0x77;
           raw.Slot(0).lastAlive = NowSeconds() - 60;
         }
         ResizeObject(n, kRegistrySize + 1);
       },
       false},
      {"valid, every member closed long ago",
       [](const std::string& n) {
         {
           PulsetideSHM gone(n.c_str());
           gone.Open();
           gone.Close();
         }
         BackdateSegment(n);
       },
       false},
      // Only a registry in which no slot was ever claimed gets the grace of a recent change:
      // its creator may be about to claim one.
      {"valid, just created, no member yet",
       [](const std::string& n) {
         CreateObject(n, kRegistrySize);
         RawSegment raw(n);
         InitialiseRegistry(raw.Registry());
       },
       true},
      {"valid, every member closed just now",
       [](const std::string& n) {
         PulsetideSHM gone(n.c_str());
         gone.Open();
         gone.Close();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SegmentCleaner segment(UniqueSegmentName("odd"));
    c.make(segment.Name());
    PulsetideSHM::ForceCleanIfStale(kStaleSeconds, segment.CName());
    EXPECT_EQ(SegmentExists(segment.Name()), c.keptByStaleCheck);

    const int64_t sizeBefore = SegmentSize(segment.Name());
    char perUserName[platform::kPathSize];
    platform::PerUserName(segment.CName(), perUserName);
    const SegmentCleaner perUser(perUserName);
    PulsetideSHM member(segment.CName());
    member.Open();
    EXPECT_TRUE(member.IsOpen());
    EXPECT_EQ(member.SlotIndex(), 0);
    if (c.replacedByOpen) {
      EXPECT_EQ(member.SegmentName(), segment.Name());
      RawSegment raw(segment.Name());
      ASSERT_EQ(raw.Size(), kRegistrySize);
      EXPECT_EQ(raw.Read<uint32_t>(0), kRegistryVersion);
      EXPECT_EQ(raw.Read<uint32_t>(526736), kRegistryMagic);
    } else {
      // Never removed under its members: the newcomer meets this user's others elsewhere.
      EXPECT_EQ(member.SegmentName(), perUser.Name());
      EXPECT_EQ(SegmentSize(segment.Name()), sizeBefore);
      RawSegment raw(segment.Name());
      EXPECT_EQ(raw.Slot(0).memberId, 0x77u);
    }
  }
}

TEST_F(MembershipTest, StaleCheckWithoutAnObjectDoesNothing) {
  PulsetideSHM::ForceCleanIfStale(kStaleSeconds, Name());
  PulsetideSHM::ForceCleanIfStale(kStaleSeconds, nullptr);
  EXPECT_FALSE(SegmentExists(Name()));
}

TEST_F(MembershipTest, RegistryIsRemovedOnlyWhenNoMemberIsLive) {
#if defined(_WIN32)
  GTEST_SKIP() << "Wine: shared_memory_object::remove fails while a process (this test) "
                  "maps the object";
#endif
  struct Case {
    int64_t silentFor;
    bool removed;
  };
  // Live means now - lastAlive <= 10.
  for (const Case c :
       {Case{0, false}, Case{5, false}, Case{10, false}, Case{11, true}, Case{1000000, true}}) {
    SCOPED_TRACE(c.silentFor);
    // The age is counted in whole seconds of the wall clock: a check that lands in the next
    // second sees the member one second older, so such a try is repeated.
    bool sameSecond = false;
    for (int attempt = 0; attempt < 5 && !sameSecond; ++attempt) {
      const SegmentCleaner segment(UniqueSegmentName("stale"));
      {
        PulsetideSHM member(segment.CName());
        member.Open();
        ASSERT_TRUE(member.IsOpen());
        RawSegment raw(segment.Name());
        // The member stays active but has been silent for a while.
        const int64_t wrote = NowSeconds();
        raw.Write<int64_t>(SlotOffset(0, 96), wrote - c.silentFor);
        BackdateSegment(segment.Name());
        PulsetideSHM::ForceCleanIfStale(kStaleSeconds, segment.CName());
        sameSecond = NowSeconds() == wrote;
      }
      if (!sameSecond) continue;
      // Looked at once the member's mappings are gone: Wine keeps a removed name until then.
      EXPECT_EQ(SegmentExistsOnceSettled(segment.Name()), !c.removed);
    }
    EXPECT_TRUE(sameSecond) << "the clock moved on during every try";
  }
}

// A lock word held elsewhere makes every single-try write skip; the waiting operations give up
// after their policy; nothing breaks the lock.
TEST_F(MembershipTest, BusyLockSkipsWritesAndHeartbeatCatchesUpTheRole) {
  PulsetideSHM a(Name());
  PulsetideSHM b(Name());
  a.Open();
  b.Open();
  ASSERT_TRUE(a.IsOpen() && b.IsOpen());
  const float bPoints[3] = {0.1f, 0.2f, 0.3f};
  b.PublishEnvelope(bPoints, 3, 0.7f, 0.2f, 0.5f);
  a.SetPeer(b.MemberId());
  ASSERT_EQ(a.PeerId(), b.MemberId());

  RawSegment raw(Name());
  RegistrySlot& slotA = raw.Slot(0);
  slotA.resetWord = 0xFFFFFFFFu;
  slotA.lastAlive = 1000;
  const std::vector<uint8_t> before(raw.Bytes(), raw.Bytes() + kRegistrySize);

  LockHolder lock(raw);
  ASSERT_TRUE(lock.Held());

  struct Case {
    const char* what;
    std::function<void()> run;
  };
  const float points[4] = {1, 2, 3, 4};
  const std::vector<Case> cases = {
      {"SetRole", [&] { a.SetRole(1); }},
      {"PublishParams", [&] { a.PublishParams(0.9f, 1.0f, 2.0f, 3.0f); }},
      {"ClearResetWord", [&] { a.ClearResetWord(); }},
      {"PublishEnvelope", [&] { a.PublishEnvelope(points, 4, 1.0f, 1.0f, 1.0f); }},
      {"BindPeer", [&] { a.BindPeer("Pulsetide"); }},
      {"ReadRemoteSnapshot",
       [&] {
         float fast = 9, slow = 9, strength = 9;
         EXPECT_FALSE(a.ReadRemoteSnapshot(fast, slow, strength));
         EXPECT_EQ(fast, 0.0f);
         EXPECT_EQ(slow, 0.0f);
         EXPECT_EQ(strength, 0.0f);
       }},
      {"SnapshotForUI",
       [&] {
         PulsetideSHM::UISnapshot out;
         out.memberCount = 3;
         std::vector<float> scope(10, 5.0f);
         EXPECT_FALSE(a.SnapshotForUI(out, nullptr, scope.data(), 10, nullptr, 0));
         EXPECT_EQ(out.memberCount, 3);
         EXPECT_FALSE(out.hasLocalScope);
         EXPECT_EQ(scope[0], 5.0f);
       }},
      {"SetDisplayName", [&] { a.SetDisplayName("renamed"); }},
      {"SweepStale", [&] { a.SweepStale(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.run();
    EXPECT_EQ(raw.LockValue(), 1) << "the lock was broken";
    EXPECT_EQ(
        FirstDifference(raw.Bytes() + 8, std::vector<uint8_t>(before.begin() + 8, before.end())),
        -1);
  }
  EXPECT_EQ(a.PublishedRole(), 1);
  EXPECT_EQ(a.PeerId(), b.MemberId());

  // SetPeer changes only the local choice while the lock stays busy.
  a.SetPeer(0);
  EXPECT_EQ(a.PeerId(), 0u);
  EXPECT_EQ(slotA.linkedId, b.MemberId());

  lock.Release();
  a.BindPeer("");  // the reload brings the registry's choice back
  EXPECT_EQ(a.PeerId(), b.MemberId());

  // The heartbeat writes the remembered role as soon as the lock is free again.
  StopFlag stop{false};
  std::thread heartbeat([&] { a.HeartbeatLoop(stop); });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    LockHolder look(raw);
    if (look.Held() && slotA.role == 1) break;
    look.Release();
    std::this_thread::sleep_for(5ms);
  }
  stop = true;
  heartbeat.join();
  EXPECT_EQ(slotA.role, 1);
  EXPECT_GE(slotA.lastAlive, NowSeconds() - 5);
}

// A role or parameters that missed a busy lock reach the slot with the next envelope
// publication, so a peer looking at the registry sees them within a block, not a heartbeat.
TEST_F(MembershipTest, MissedRoleAndParametersGoOutWithTheNextPublication) {
  PulsetideSHM a(Name());
  a.Open();
  ASSERT_EQ(a.SlotIndex(), 0);
  RawSegment raw(Name());
  RegistrySlot& slot = raw.Slot(0);
  const uint64_t serialBefore = slot.paramSerial;

  LockHolder lock(raw);
  ASSERT_TRUE(lock.Held());
  a.SetRole(0);
  a.PublishParams(0.25f, 1.0f, 2.0f, 3.0f);
  a.PublishParams(0.75f, 10.0f, 120.0f, -3.0f);
  lock.Release();
  EXPECT_EQ(slot.role, 2);  // nothing written while the lock was busy
  EXPECT_EQ(slot.paramSerial, serialBefore);

  const float points[4] = {0.1f, 0.2f, 0.3f, 0.4f};
  a.PublishEnvelope(points, 4, 0.5f, 0.2f, 0.3f);
  EXPECT_EQ(slot.role, 0);
  EXPECT_EQ(slot.params[0], 0.75f);
  EXPECT_EQ(slot.params[1], 10.0f);
  EXPECT_EQ(slot.params[2], 120.0f);
  EXPECT_EQ(slot.params[3], -3.0f);
  EXPECT_EQ(slot.paramSerial, serialBefore + 1);

  // Written once: later publications leave the serial alone until something changes.
  a.PublishEnvelope(points, 4, 0.5f, 0.2f, 0.3f);
  EXPECT_EQ(slot.paramSerial, serialBefore + 1);
  a.PublishParams(0.5f, 5.0f, 80.0f, 0.0f);
  EXPECT_EQ(slot.paramSerial, serialBefore + 2);
  EXPECT_EQ(slot.params[3], 0.0f);
}

TEST_F(MembershipTest, HeartbeatStopsWithinItsSleepStep) {
  PulsetideSHM member(Name());
  member.Open();
  ASSERT_TRUE(member.IsOpen());
  RawSegment raw(Name());

  // A stop flag set before the loop starts ends it without a tick.
  raw.Slot(0).lastAlive = 1000;
  StopFlag stopped{true};
  member.HeartbeatLoop(stopped);
  EXPECT_EQ(raw.Slot(0).lastAlive, 1000);

  StopFlag stop{false};
  std::thread heartbeat([&] { member.HeartbeatLoop(stop); });
  std::this_thread::sleep_for(250ms);
  const auto t0 = std::chrono::steady_clock::now();
  stop = true;
  heartbeat.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_GE(raw.Slot(0).lastAlive, NowSeconds() - 5);  // it ticked at once

  // A detached client's heartbeat only sleeps.
  PulsetideSHM detached(Name());
  StopFlag stopDetached{false};
  std::thread idle([&] { detached.HeartbeatLoop(stopDetached); });
  std::this_thread::sleep_for(50ms);
  stopDetached = true;
  idle.join();
}

// A lock is only ever taken over from a process that certainly runs no more: one that ended,
// or one that was killed and waits for its parent (a zombie). This process, an unknown id and
// the id 0 (no record) never count as gone.
TEST(ProcessCheck, OnlyEndedProcessesAreGone) {
  EXPECT_FALSE(platform::ProcessGone(platform::CurrentProcessId()));
  EXPECT_FALSE(platform::ProcessGone(0));
#if defined(_WIN32)
  // The helper without arguments ends at once. While this test holds its handle the ended
  // process keeps its id and an exit code; once the handle is closed the id is gone too.
  std::wstring commandLine = L"\"" + WidePath(PT_REGISTRY_HELPER) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &info));
  ::CloseHandle(info.hThread);
  const auto child = static_cast<uint32_t>(info.dwProcessId);
  ASSERT_EQ(::WaitForSingleObject(info.hProcess, 20000), WAIT_OBJECT_0);
  EXPECT_TRUE(platform::ProcessGone(child));  // ended, still held open
  ::CloseHandle(info.hProcess);
  EXPECT_TRUE(platform::ProcessGone(child));  // ended and released
#else
  const pid_t child = ::fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!platform::ProcessGone(static_cast<uint32_t>(child)) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(platform::ProcessGone(static_cast<uint32_t>(child)));  // a zombie
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(platform::ProcessGone(static_cast<uint32_t>(child)));  // reaped
#endif
}

// Something at the name that is not a plain file (here a folder: glibc's shm_open answers EINVAL
// for it, Windows denies access) is never opened as a registry; this user's instances meet in
// the per-user registry instead.
TEST_F(MembershipTest, FolderAtTheNameSendsInstancesToThePerUserName) {
#if defined(_WIN32)
  std::string path;
  bip::ipcdetail::shared_filepath(Name(), path);
  ASSERT_TRUE(::CreateDirectoryA(path.c_str(), nullptr));
#else
  const std::string path = std::string("/dev/shm/") + Name();
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
#endif
  char perUser[platform::kPathSize];
  platform::PerUserName(Name(), perUser);
  const SegmentCleaner perUserSegment(perUser);
  {
    PulsetideSHM a(Name());
    PulsetideSHM b(Name());
    a.Open();
    b.Open();
    EXPECT_TRUE(a.IsOpen());
    EXPECT_TRUE(b.IsOpen());
    EXPECT_EQ(a.SegmentName(), perUserSegment.Name());
    EXPECT_EQ(b.SegmentName(), perUserSegment.Name());
    EXPECT_EQ(b.SlotIndex(), 1);
  }
#if defined(_WIN32)
  EXPECT_TRUE(::RemoveDirectoryA(path.c_str()));
#else
  EXPECT_EQ(::rmdir(path.c_str()), 0);
#endif
}

// A build that holds the lock as 1 and records nothing, working hard (holding it most of the
// time, for moments each, and publishing into its slot under it), is never taken for one that
// died inside it: its lock is never taken over, and this build's members still get their turns.
TEST_F(MembershipTest, OlderBuildHoldingTheLockAsOneKeepsIt) {
  PulsetideSHM member(Name());
  member.Open();
  ASSERT_TRUE(member.IsOpen());
  RawSegment raw(Name());
  StopFlag stop{false};
  std::thread heartbeat([&] { member.HeartbeatLoop(stop); });
  std::atomic<bool> done{false};
  std::atomic<int> holds{0};
  std::atomic<int> lost{0};
  std::thread older([&] {
    while (!done.load()) {
      if (!TryLockOnce(raw.Registry())) continue;
      holds.fetch_add(1);
      RegistrySlot& own = raw.Slot(5);
      std::atomic_ref<uint8_t>(own.active).store(1, std::memory_order_relaxed);
      std::atomic_ref<uint64_t>(own.memberId).store(0x5555, std::memory_order_relaxed);
      std::atomic_ref<int64_t>(own.lastAlive).store(NowSeconds(), std::memory_order_relaxed);
      std::atomic_ref<uint32_t>(own.writeCount).fetch_add(1, std::memory_order_relaxed);
      const auto until = std::chrono::steady_clock::now() + 100us;
      while (std::chrono::steady_clock::now() < until) {
      }
      // Its release swaps 1 back to 0: it fails only when someone took the lock over.
      int32_t expected = kUnstampedHolder;
      if (!LockWord(raw.Registry()).compare_exchange_strong(expected, 0)) lost.fetch_add(1);
      std::this_thread::sleep_for(20us);
    }
  });
  const float points[1] = {0.5f};
  const uint32_t before = raw.Slot(0).writeCount;
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kStuckLockMs + 1500);
  while (std::chrono::steady_clock::now() < end) {
    member.PublishEnvelope(points, 1, 0, 0, 0);
    std::this_thread::sleep_for(1ms);
  }
  done = true;
  older.join();
  stop = true;
  heartbeat.join();
  EXPECT_GT(holds.load(), 1000);
  EXPECT_EQ(lost.load(), 0) << "the lock was taken from a holder that was working";
  EXPECT_NE(std::atomic_ref<uint32_t>(raw.Slot(0).writeCount).load(), before);
}

// Without any editor open, the heartbeat frees the slots of members that crashed.
TEST_F(MembershipTest, HeartbeatSweepsCrashedMembers) {
  PulsetideSHM live(Name());
  PulsetideSHM crashed(Name());
  live.Open();
  crashed.Open();
  ASSERT_EQ(crashed.SlotIndex(), 1);
  RawSegment raw(Name());
  raw.Slot(1).lastAlive = NowSeconds() - kStaleSeconds - 5;
  StopFlag stop{false};
  std::thread heartbeat([&] { live.HeartbeatLoop(stop); });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (live.HeartbeatTicks() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  stop = true;
  heartbeat.join();
  EXPECT_EQ(raw.Slot(1).active, 0);
  EXPECT_EQ(raw.Slot(0).active, 1);
}

TEST_F(MembershipTest, SweepDeactivatesSilentMembersButNotItself) {
  PulsetideSHM a(Name());
  PulsetideSHM b(Name());
  PulsetideSHM c(Name());
  a.Open();
  b.Open();
  c.Open();
  ASSERT_EQ(c.SlotIndex(), 2);
  RawSegment raw(Name());
  // Ages are whole seconds of the wall clock: a sweep that lands in the next second than the
  // writes sees every member one second older, so such a try is undone and repeated.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int64_t wrote = NowSeconds();
    raw.Slot(0).lastAlive = wrote - 100;  // the sweeper's own slot
    raw.Slot(1).lastAlive = wrote - 12;
    raw.Slot(2).lastAlive = wrote - 10;  // not more than 10 s: kept
    a.SweepStale();
    if (NowSeconds() == wrote) break;
    raw.Slot(1).active = 1;
    raw.Slot(2).active = 1;
    raw.Registry().slotHighWater = 3;
  }
  EXPECT_EQ(raw.Slot(0).active, 1);
  EXPECT_EQ(raw.Slot(1).active, 0);
  EXPECT_EQ(raw.Slot(2).active, 1);
  EXPECT_EQ(raw.Registry().slotHighWater, 3);

  raw.Slot(2).lastAlive = NowSeconds() - 11;
  a.SweepStale();
  EXPECT_EQ(raw.Slot(2).active, 0);
  EXPECT_EQ(raw.Registry().slotHighWater, 1);

  // b's next tick takes its slot back: nobody claimed it meanwhile.
  {
    StopFlag stopB{false};
    std::thread heartbeat([&] { b.HeartbeatLoop(stopB); });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      LockHolder look(raw);
      if (look.Held() && raw.Slot(1).active == 1) break;
      look.Release();
      std::this_thread::sleep_for(5ms);
    }
    stopB = true;
    heartbeat.join();
  }
  EXPECT_EQ(raw.Slot(1).active, 1);
  EXPECT_EQ(raw.Slot(1).memberId, b.MemberId());
}

// A member whose slot was swept and then claimed by a newcomer no longer owns it: none of its
// writes may land in the newcomer's slot.
TEST_F(MembershipTest, MemberWhoseSlotWasTakenOverWritesNothingIntoIt) {
  PulsetideSHM a(Name());
  PulsetideSHM stalled(Name());
  a.Open();
  stalled.Open();
  RawSegment raw(Name());
  raw.Slot(1).lastAlive = NowSeconds() - 60;
  a.SweepStale();
  ASSERT_EQ(raw.Slot(1).active, 0);

  PulsetideSHM newcomer(Name());
  newcomer.Open();
  ASSERT_EQ(newcomer.SlotIndex(), 1);
  newcomer.SetDisplayName("Newcomer");
  const std::vector<uint8_t> before(raw.Bytes(), raw.Bytes() + kRegistrySize);
  const auto slotBytes = [](const uint8_t* bytes) {
    const uint8_t* start = bytes + SlotFieldOffset(1, 0);
    return std::vector<uint8_t>(start, start + kSlotSize);
  };

  const float points[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  stalled.SetDisplayName("Stalled");
  stalled.SetRole(0);
  stalled.PublishParams(1, 2, 3, 4);
  stalled.ClearResetWord();
  stalled.PublishEnvelope(points, 8, 1, 1, 1);
  stalled.SetPeer(a.MemberId());
  stalled.BindPeer("Pulsetide");
  PulsetideSHM::UISnapshot out;
  EXPECT_FALSE(stalled.SnapshotForUI(out, nullptr, nullptr, 0, nullptr, 0));
  EXPECT_EQ(FirstDifference(raw.Bytes(), before), -1);

  // Its heartbeat finds the slot taken and claims a free one, with what it had published.
  StopFlag stop{false};
  std::thread heartbeat([&] { stalled.HeartbeatLoop(stop); });
  std::this_thread::sleep_for(150ms);
  stop = true;
  heartbeat.join();
  EXPECT_EQ(slotBytes(raw.Bytes()), slotBytes(before.data()));
  EXPECT_EQ(raw.Slot(1).memberId, newcomer.MemberId());
  EXPECT_EQ(raw.Slot(1).active, 1);
  EXPECT_TRUE(stalled.IsOpen());
  ASSERT_EQ(stalled.SlotIndex(), 2);
  EXPECT_EQ(raw.Slot(2).active, 1);
  EXPECT_EQ(raw.Slot(2).memberId, stalled.MemberId());
  EXPECT_STREQ(raw.Slot(2).displayName, "Stalled");
  EXPECT_EQ(raw.Slot(2).role, 0);
  EXPECT_EQ(raw.Slot(2).params[3], 4.0f);
  EXPECT_EQ(raw.Slot(2).linkedId, a.MemberId());
  stalled.Close();
  EXPECT_EQ(raw.Slot(2).active, 0);
}

TEST_F(MembershipTest, CloseFreesTheSlotAndDetaches) {
  PulsetideSHM a(Name());
  PulsetideSHM b(Name());
  a.Open();
  b.Open();
  a.SetPeer(b.MemberId());
  a.Close();
  EXPECT_FALSE(a.IsOpen());
  EXPECT_EQ(a.SlotIndex(), -1);
  EXPECT_EQ(a.MemberId(), 0u);
  EXPECT_EQ(a.PeerId(), 0u);
  a.Close();  // twice is harmless
  RawSegment raw(Name());
  EXPECT_EQ(raw.Slot(0).active, 0);
  EXPECT_EQ(raw.Slot(1).active, 1);
  EXPECT_TRUE(SegmentExists(Name()));  // closing never removes the registry

  PulsetideSHM c(Name());
  c.Open();
  EXPECT_EQ(c.SlotIndex(), 0);
}

}  // namespace
}  // namespace pulsetide::test
