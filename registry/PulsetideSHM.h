#pragma once
// Each instance's client of the groove registry: membership (open, claim, heartbeat, release,
// stale cleanup), its own display name, role and parameters, peer binding and the envelope
// exchange. Every operation absorbs its failures; a client that is not a member does nothing.

#include <atomic>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <chrono>
#include <cstdint>

#include "SharedRegistry.h"
#include "StopFlag.h"

namespace pulsetide {

// One other member as the editor sees it.
struct PTInstanceInfo {
  uint64_t memberId = 0;
  char name[kNameSize] = {};
  int32_t role = 0;
};

class PulsetideSHM {
 public:
  struct UISnapshot {
    uint64_t peerId = 0;
    int32_t memberCount = 0;
    PTInstanceInfo members[kSlotCount];
    bool hasLocalScope = false;
    bool hasPeerScope = false;
  };

  // One read of the bound peer for a block (ReadPeerPoints).
  struct PeerPoints {
    uint64_t memberId = 0;    // the peer read
    uint32_t writeCount = 0;  // its writeCount at the read
    uint32_t copied = 0;      // points copied: the newest this many before writeCount
    float fast = 0.0f;        // its latest follower values, as ReadRemoteSnapshot gives them
    float slow = 0.0f;
    float strength = 0.0f;
  };
  enum class PeerRead { kNoPeer, kBusy, kRead };

  // segmentName selects the shared segment; tests pass a name of their own. The name is copied.
  explicit PulsetideSHM(const char* segmentName = kRegistryName);
  ~PulsetideSHM();
  PulsetideSHM(const PulsetideSHM&) = delete;
  PulsetideSHM& operator=(const PulsetideSHM&) = delete;

  // ---- Membership [host thread] ----
  void Open();
  void Close();
  // [host, ui] May wait up to about 0.5 s for the registry lock.
  void SetDisplayName(const char* name);
  // [any] Single try; the role is remembered whatever happens and the heartbeat catches up.
  void SetRole(int role);
  // [any] Single try.
  void PublishParams(float sensitivity, float attackMs, float releaseMs, float mixDb);
  // [any] Single try.
  void ClearResetWord();
  // [heartbeat thread] Runs until stop is set; ticks at once and then about every 3 s, and
  // returns as soon as stop is set.
  void HeartbeatLoop(const StopFlag& stop);
  // [ui] Deactivates other members silent for more than kStaleSeconds.
  void SweepStale();
  // [host] Removes the segment named segmentName when no member of it is alive.
  static void ForceCleanIfStale(int maxAgeSeconds, const char* segmentName = kRegistryName);

  // ---- Peer binding and envelope exchange ----
  // [audio] Single tries only.
  void BindPeer(const char* wantedPeerName);
  void PublishEnvelope(const float* points, int count, float fast, float slow, float strength);
  bool ReadRemoteSnapshot(float& fast, float& slow, float& strength) const;
  // The bound peer's follower values and its ring points numbered from `since` up to its
  // writeCount (all of the newest `length` when the peer is not knownPeer), copied into points
  // at their numbers masked by length - 1 (a power of two of at most kRingLength). kBusy when
  // the single lock try failed, kNoPeer when there is no bound peer among the active slots.
  PeerRead ReadPeerPoints(uint64_t knownPeer, uint32_t since, float* points, uint32_t length,
                          PeerPoints& out) const;
  // [ui] May wait for the lock.
  void SetPeer(uint64_t memberId);
  bool SnapshotForUI(UISnapshot& out, const char* wantedPeerName, float* localScope, int localCount,
                     float* peerScope, int peerCount);

  // ---- Observers ----
  bool IsOpen() const { return mOpen; }
  int32_t SlotIndex() const { return mSlotIndex; }
  uint64_t MemberId() const { return mMemberId; }
  uint64_t PeerId() const { return mPeerId.load(); }
  int32_t PublishedRole() const { return mPublishedRole.load(std::memory_order_relaxed); }
  const char* SegmentName() const { return mSegmentName; }
  // Heartbeat ticks run so far (attempted, whether or not the lock was free); each is counted
  // after the lock was released.
  uint32_t HeartbeatTicks() const { return mHeartbeatTicks.load(); }

 private:
  bool TryAcquireLock(int retries, std::chrono::microseconds wait) const;
  void ReleaseLock() const;
  bool Usable() const { return mOpen && mRegistry != nullptr && mSlotIndex >= 0; }
  void LinkStep(uint64_t target);
  void NameMatch(const char* wantedName);
  // Steps of Open after taking the init mutex: stale check, create or join, map, claim.
  void JoinRegistry();
  // The own slot while this client still owns it (its memberId unchanged); null otherwise.
  // Caller holds the lock.
  RegistrySlot* OwnSlot() const;

  bool mOpen = false;
  int32_t mSlotIndex = -1;
  uint64_t mMemberId = 0;
  std::atomic<int32_t> mPublishedRole{2};
  std::atomic<uint64_t> mPeerId{0};
  std::atomic<uint32_t> mHeartbeatTicks{0};
  mutable std::atomic<int> mPeerSlotHint{-1};  // where ReadRemoteSnapshot found the peer last
  boost::interprocess::shared_memory_object mSharedMemory;
  boost::interprocess::mapped_region mRegion;
  SharedRegistry* mRegistry = nullptr;
  char mSegmentName[kNameSize] = {};
};

}  // namespace pulsetide
