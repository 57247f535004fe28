// Peer binding by name, the reciprocal link, the envelope exchange and the editor's snapshot.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PulsetideSHM.h"
#include "RegistryTestSupport.h"

namespace pulsetide::test {
namespace {

class PeerTest : public ::testing::Test {
 protected:
  PeerTest()
      : mSegment(
            UniqueSegmentName(::testing::UnitTest::GetInstance()->current_test_info()->name())) {}

  // Opens one member per name, in slot order.
  std::vector<std::unique_ptr<PulsetideSHM>> OpenMembers(const std::vector<std::string>& names) {
    std::vector<std::unique_ptr<PulsetideSHM>> members;
    for (const std::string& n : names) {
      members.push_back(std::make_unique<PulsetideSHM>(mSegment.CName()));
      members.back()->Open();
      EXPECT_TRUE(members.back()->IsOpen());
      members.back()->SetDisplayName(n.c_str());
    }
    return members;
  }

  RawSegment Raw() { return RawSegment(mSegment.Name()); }

  SegmentCleaner mSegment;
};

struct MatchCase {
  const char* what;
  int binder;
  std::string wanted;
  std::optional<int> bound;  // slot of the member bound to, if any
};

TEST_F(PeerTest, NameMatchBindsTheFirstOtherMemberOfThatName) {
  const std::string long63(63, 'L');
  const std::vector<std::string> names = {"Kick", "Snare", "Kick", long63};
  const std::vector<MatchCase> cases = {
      {"duplicate names bind the lower slot", 1, "Kick", 0},
      {"never itself, even under its own name", 0, "Kick", 2},
      {"only itself carries the name", 1, "Snare", std::nullopt},
      {"comparison is case-sensitive", 3, "kick", std::nullopt},
      {"empty name binds nothing", 3, "", std::nullopt},
      {"unknown name binds nothing", 3, "Hats", std::nullopt},
      {"a name of 63 bytes", 0, long63, 3},
      {"a wanted name is cut to 63 bytes like every name", 0, long63 + "XYZ", 3},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.what);
    const SegmentCleaner segment(UniqueSegmentName("match"));
    std::vector<std::unique_ptr<PulsetideSHM>> members;
    for (const std::string& n : names) {
      members.push_back(std::make_unique<PulsetideSHM>(segment.CName()));
      members.back()->Open();
      members.back()->SetDisplayName(n.c_str());
    }
    PulsetideSHM& binder = *members[static_cast<std::size_t>(c.binder)];
    binder.BindPeer(c.wanted.c_str());
    RawSegment raw(segment.Name());
    const uint64_t expected = c.bound ? members[static_cast<std::size_t>(*c.bound)]->MemberId() : 0;
    EXPECT_EQ(binder.PeerId(), expected);
    EXPECT_EQ(raw.Slot(c.binder).linkedId, expected);
  }
}

TEST_F(PeerTest, WaitingInstanceBindsOnceTheNameAppears) {
  auto members = OpenMembers({"Bass"});
  PulsetideSHM& bass = *members[0];
  bass.BindPeer("Kick");
  EXPECT_EQ(bass.PeerId(), 0u);

  auto more = OpenMembers({"Kick"});
  bass.BindPeer("Kick");
  EXPECT_EQ(bass.PeerId(), more[0]->MemberId());

  // A bound instance keeps its peer; the name only matters while nothing is linked.
  auto other = OpenMembers({"Snare"});
  bass.BindPeer("Snare");
  EXPECT_EQ(bass.PeerId(), more[0]->MemberId());
}

TEST_F(PeerTest, ChoosingAPartnerThatFollowsNobodyLinksItBack) {
  auto m = OpenMembers({"A", "B"});
  PulsetideSHM& a = *m[0];
  PulsetideSHM& b = *m[1];
  a.SetRole(0);
  b.SetRole(1);
  a.SetPeer(b.MemberId());
  RawSegment raw = Raw();
  EXPECT_EQ(a.PeerId(), b.MemberId());
  EXPECT_EQ(raw.Slot(0).linkedId, b.MemberId());
  EXPECT_EQ(raw.Slot(1).linkedId, a.MemberId());

  // B learns of it with its next block...
  EXPECT_EQ(b.PeerId(), 0u);
  b.BindPeer("");
  EXPECT_EQ(b.PeerId(), a.MemberId());

  // ...and its editor sees A as the peer, listed under its name.
  PulsetideSHM::UISnapshot out;
  ASSERT_TRUE(b.SnapshotForUI(out, "", nullptr, 0, nullptr, 0));
  EXPECT_EQ(out.peerId, a.MemberId());
  ASSERT_EQ(out.memberCount, 1);
  EXPECT_EQ(out.members[0].memberId, a.MemberId());
  EXPECT_STREQ(out.members[0].name, "A");
  EXPECT_EQ(out.members[0].role, 0);
}

TEST_F(PeerTest, APartnerThatAlreadyFollowsSomeoneKeepsItsChoice) {
  auto m = OpenMembers({"A", "B", "D"});
  PulsetideSHM& a = *m[0];
  PulsetideSHM& b = *m[1];
  PulsetideSHM& d = *m[2];
  b.SetPeer(d.MemberId());
  a.SetPeer(b.MemberId());
  RawSegment raw = Raw();
  EXPECT_EQ(raw.Slot(0).linkedId, b.MemberId());
  EXPECT_EQ(raw.Slot(1).linkedId, d.MemberId());
  EXPECT_EQ(raw.Slot(2).linkedId, b.MemberId());  // D followed nobody when B chose it

  // Choosing none clears only the own link.
  a.SetPeer(0);
  EXPECT_EQ(a.PeerId(), 0u);
  EXPECT_EQ(raw.Slot(0).linkedId, 0u);
  EXPECT_EQ(raw.Slot(1).linkedId, d.MemberId());
}

TEST_F(PeerTest, EnvelopeReachesTheFollower) {
  auto m = OpenMembers({"Kick", "Bass"});
  PulsetideSHM& kick = *m[0];
  PulsetideSHM& bass = *m[1];
  float fast = 9, slow = 9, strength = 9;
  EXPECT_FALSE(bass.ReadRemoteSnapshot(fast, slow, strength));  // no peer yet
  EXPECT_EQ(fast + slow + strength, 0.0f);

  bass.BindPeer("Kick");
  ASSERT_EQ(bass.PeerId(), kick.MemberId());
  const float points[3] = {0.25f, 0.5f, 0.75f};
  kick.PublishEnvelope(points, 3, 0.8f, 0.3f, 0.5f);
  ASSERT_TRUE(bass.ReadRemoteSnapshot(fast, slow, strength));
  EXPECT_EQ(fast, 0.8f);
  EXPECT_EQ(slow, 0.3f);
  EXPECT_EQ(strength, 0.5f);

  // An empty block still refreshes the values and the time.
  RawSegment raw = Raw();
  raw.Slot(0).lastAlive = 1000;
  kick.PublishEnvelope(nullptr, 0, 0.4f, 0.4f, 0.0f);
  EXPECT_EQ(raw.Slot(0).writeCount, 3u);
  EXPECT_GE(raw.Slot(0).lastAlive, NowSeconds() - 5);
  ASSERT_TRUE(bass.ReadRemoteSnapshot(fast, slow, strength));
  EXPECT_EQ(fast, 0.4f);
  EXPECT_EQ(strength, 0.0f);

  // A silent peer keeps delivering its last values while its slot is active.
  raw.Slot(0).lastAlive = NowSeconds() - 60;
  EXPECT_TRUE(bass.ReadRemoteSnapshot(fast, slow, strength));

  // Once it closes, nothing more.
  kick.Close();
  EXPECT_FALSE(bass.ReadRemoteSnapshot(fast, slow, strength));
  EXPECT_EQ(fast + slow + strength, 0.0f);

  // A newcomer in the freed slot carries a new id and never matches the old peer.
  PulsetideSHM newcomer(mSegment.CName());
  newcomer.Open();
  ASSERT_EQ(newcomer.SlotIndex(), 0);
  newcomer.PublishEnvelope(points, 3, 0.9f, 0.1f, 0.8f);
  EXPECT_FALSE(bass.ReadRemoteSnapshot(fast, slow, strength));
}

TEST_F(PeerTest, SnapshotListsOtherMembersAndCopiesScopes) {
  auto m = OpenMembers({"Kick", "Bass", "Snare"});
  PulsetideSHM& kick = *m[0];
  PulsetideSHM& bass = *m[1];
  PulsetideSHM& snare = *m[2];
  snare.SetRole(1);

  // Just after the claim the own ring reads as zeros.
  std::vector<float> local(6000, -1.0f);
  std::vector<float> peer(6000, -1.0f);
  PulsetideSHM::UISnapshot out;
  ASSERT_TRUE(bass.SnapshotForUI(out, "Kick", local.data(), 6000, peer.data(), 6000));
  EXPECT_EQ(out.peerId, kick.MemberId());  // bound by name during the refresh
  EXPECT_EQ(bass.PeerId(), kick.MemberId());
  ASSERT_EQ(out.memberCount, 2);
  EXPECT_EQ(out.members[0].memberId, kick.MemberId());
  EXPECT_STREQ(out.members[0].name, "Kick");
  EXPECT_EQ(out.members[0].role, 2);
  EXPECT_EQ(out.members[1].memberId, snare.MemberId());
  EXPECT_STREQ(out.members[1].name, "Snare");
  EXPECT_EQ(out.members[1].role, 1);
  EXPECT_TRUE(out.hasLocalScope);
  EXPECT_TRUE(out.hasPeerScope);
  for (float v : local) ASSERT_EQ(v, 0.0f);

  // After 100 own points and 300 of the peer's.
  std::vector<float> own(100), theirs(300);
  for (int i = 0; i < 100; ++i) own[static_cast<std::size_t>(i)] = 1.0f + static_cast<float>(i);
  for (int i = 0; i < 300; ++i) theirs[static_cast<std::size_t>(i)] = 0.5f * static_cast<float>(i);
  bass.PublishEnvelope(own.data(), 100, 0, 0, 0);
  kick.PublishEnvelope(theirs.data(), 256, 0, 0, 0);
  kick.PublishEnvelope(theirs.data() + 256, 44, 0, 0, 0);
  out = {};
  ASSERT_TRUE(bass.SnapshotForUI(out, "Kick", local.data(), 6000, peer.data(), 6000));
  for (int j = 0; j < 5900; ++j) ASSERT_EQ(local[static_cast<std::size_t>(j)], 0.0f);
  EXPECT_TRUE(std::equal(own.begin(), own.end(), local.begin() + 5900));
  EXPECT_TRUE(std::equal(theirs.begin(), theirs.end(), peer.begin() + 5700));

  // Counts of zero or below copy nothing; a null buffer is never written.
  out = {};
  std::vector<float> untouched(8, -3.0f);
  ASSERT_TRUE(bass.SnapshotForUI(out, nullptr, untouched.data(), 0, untouched.data(), -4));
  EXPECT_FALSE(out.hasLocalScope);
  EXPECT_FALSE(out.hasPeerScope);
  for (float v : untouched) EXPECT_EQ(v, -3.0f);
  out = {};
  ASSERT_TRUE(bass.SnapshotForUI(out, nullptr, nullptr, 6000, nullptr, 6000));
  EXPECT_FALSE(out.hasLocalScope);
  EXPECT_FALSE(out.hasPeerScope);

  // A peer without an active slot: the id is still reported, its scope is not.
  const uint64_t kickId = kick.MemberId();
  kick.Close();
  out = {};
  ASSERT_TRUE(bass.SnapshotForUI(out, "Kick", local.data(), 6000, peer.data(), 6000));
  EXPECT_EQ(out.peerId, kickId);
  EXPECT_FALSE(out.hasPeerScope);
  EXPECT_TRUE(out.hasLocalScope);
  ASSERT_EQ(out.memberCount, 1);
  EXPECT_EQ(out.members[0].memberId, snare.MemberId());
}

// One read for a block: the peer's values and its ring points since the last read.
TEST_F(PeerTest, PeerPointsAreReadSinceTheLastReadWithOneTry) {
  auto m = OpenMembers({"Kick", "Bass"});
  PulsetideSHM& kick = *m[0];
  PulsetideSHM& bass = *m[1];
  constexpr uint32_t kLength = 1024;
  std::vector<float> ring(kLength, -1.0f);
  PulsetideSHM::PeerPoints got;
  EXPECT_EQ(bass.ReadPeerPoints(0, 0, ring.data(), kLength, got), PulsetideSHM::PeerRead::kNoPeer);

  bass.BindPeer("Kick");
  std::vector<float> points(300);
  for (std::size_t k = 0; k < points.size(); ++k) points[k] = static_cast<float>(k);
  kick.PublishEnvelope(points.data(), 256, 0.8f, 0.3f, 0.5f);
  kick.PublishEnvelope(points.data() + 256, 44, 0.9f, 0.2f, 0.7f);

  // A peer not followed before: the newest kLength points (here all 300, and zeros before).
  ASSERT_EQ(bass.ReadPeerPoints(0, 0, ring.data(), kLength, got), PulsetideSHM::PeerRead::kRead);
  EXPECT_EQ(got.memberId, kick.MemberId());
  EXPECT_EQ(got.writeCount, 300u);
  EXPECT_EQ(got.copied, kLength);
  EXPECT_EQ(got.fast, 0.9f);
  EXPECT_EQ(got.strength, 0.7f);
  for (uint32_t k = 0; k < 300; ++k) ASSERT_EQ(ring[k], static_cast<float>(k));
  EXPECT_EQ(ring[kLength - 1], 0.0f);  // number -1, never written

  // The same peer: only what it wrote since.
  std::fill(ring.begin(), ring.end(), -1.0f);
  kick.PublishEnvelope(points.data(), 5, 0.1f, 0.1f, 0.0f);
  ASSERT_EQ(bass.ReadPeerPoints(kick.MemberId(), 300, ring.data(), kLength, got),
            PulsetideSHM::PeerRead::kRead);
  EXPECT_EQ(got.writeCount, 305u);
  EXPECT_EQ(got.copied, 5u);
  EXPECT_EQ(std::count(ring.begin(), ring.end(), -1.0f), static_cast<long>(kLength - 5));
  for (uint32_t k = 0; k < 5; ++k) EXPECT_EQ(ring[300 + k], static_cast<float>(k));

  // A busy lock: one try, nothing read, nothing waited for.
  {
    RawSegment raw = Raw();
    LockHolder holder(raw);
    ASSERT_TRUE(holder.Held());
    EXPECT_EQ(bass.ReadPeerPoints(kick.MemberId(), 305, ring.data(), kLength, got),
              PulsetideSHM::PeerRead::kBusy);
    EXPECT_EQ(got.copied, 0u);
  }

  // A ring length that is not a power of two copies nothing, but the values still come.
  ASSERT_EQ(bass.ReadPeerPoints(0, 0, ring.data(), 1000, got), PulsetideSHM::PeerRead::kRead);
  EXPECT_EQ(got.copied, 0u);
  EXPECT_EQ(got.writeCount, 305u);

  kick.Close();
  EXPECT_EQ(bass.ReadPeerPoints(kick.MemberId(), 305, ring.data(), kLength, got),
            PulsetideSHM::PeerRead::kNoPeer);
}

}  // namespace
}  // namespace pulsetide::test
