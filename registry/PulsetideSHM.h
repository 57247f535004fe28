#pragma once
// Each instance's client of the groove registry: membership (open, claim, heartbeat, release,
// stale cleanup), its own display name, role and parameters, peer binding and the envelope
// exchange. Every operation absorbs its failures; a client that is not a member does nothing.

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>
#include <string>

#include "RegistryPlatform.h"
#include "SharedRegistry.h"
#include "StopFlag.h"

namespace pulsetide {

// Milliseconds without a publication after which a peer contributes no modulation.
inline constexpr int64_t kPublishTimeoutMs = 1000;
// Milliseconds a lock must be seen held, without a break, by a holder whose process is gone
// before the heartbeat takes it over.
inline constexpr int64_t kLockBreakMs = 300;
// Milliseconds a lock must be seen held, without a break, by the same holder that cannot be
// checked (a build that records no holder, another process id space, a word no build writes)
// before the heartbeat takes it over. Holders keep the lock for microseconds: one held this long
// is taken for one that died inside it. A holder that is stopped (a debugger) for longer than
// this loses its lock, and its writes may then mix with the next holder's in the slots.
inline constexpr int64_t kStuckLockMs = 2000;
// Longest wait for the registry lock of an audio-thread step in an offline render.
inline constexpr int64_t kOfflineLockWaitMs = 2000;
// Seconds between two sweeps of the heartbeat.
inline constexpr int64_t kHeartbeatSweepSeconds = 5;

// One other member as the editor sees it.
struct PTInstanceInfo {
  uint64_t memberId = 0;
  char name[kNameSize] = {};
  int32_t role = 0;

  bool operator==(const PTInstanceInfo&) const = default;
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
    // Where its points lie on its host's timeline; never valid for a peer in another process
    // (PeerStamp).
    EnvelopeStamp stamp;
  };
  enum class PeerRead { kNoPeer, kBusy, kRead };

  // What the client is to the registry.
  enum class Membership {
    kAlone,   // not a member: never opened, closed, or the registry could not be joined
    kMember,  // holds a slot
    kFull,    // opened, but every slot was in use; the heartbeat asks again every tick
  };

  // segmentName selects the shared segment; tests pass a name of their own. The name is copied.
  // When that name is taken by an object this user may not use (another user's, one that other
  // users can access, one that is not a shared memory object, or a broken registry that members
  // still use), the client meets this user's other instances in the per-user registry
  // (platform::PerUserName).
  explicit PulsetideSHM(const char* segmentName = kRegistryName);
  ~PulsetideSHM();
  PulsetideSHM(const PulsetideSHM&) = delete;
  PulsetideSHM& operator=(const PulsetideSHM&) = delete;

  // ---- Membership [host thread] ----
  // Joins the registry. A client that got no slot joins later from its heartbeat, which tries
  // again on every tick until it gets one. With defaultNamePrefix, a claim made before any
  // display name was set also names the member: the lowest "<prefix>N" (N >= 1) that no other
  // live member carries, chosen and written into the slot under the lock of the claim
  // (DefaultName); without one, the slot shows "Pulsetide" until SetDisplayName.
  void Open(const char* defaultNamePrefix = nullptr);
  void Close();
  // [host, ui] May wait up to about 0.5 s for the registry lock; stops waiting once *cancel is
  // set (an editor that is closing), without writing.
  void SetDisplayName(const char* name, const std::atomic<bool>* cancel = nullptr);
  // The name is remembered: a slot claimed later gets it, and every heartbeat writes it again.
  // [any] Single try; the role is remembered whatever happens, and a missed try is caught up by
  // the next envelope publication or heartbeat.
  void SetRole(int role);
  // [any] Single try; values that miss it are remembered and caught up like the role.
  void PublishParams(float sensitivity, float attackMs, float releaseMs, float mixDb);
  // [any] Single try.
  void ClearResetWord();
  // [heartbeat thread] Runs until stop is set; ticks at once and then about every 3 s, and
  // returns as soon as stop is set. A tick refreshes the own slot, claims a slot again when the
  // own one was taken or changed, and joins when the client opened but got no slot. Between
  // ticks it watches the lock word and takes over a lock held by a holder that is gone
  // (kLockBreakMs) or stuck (kStuckLockMs).
  void HeartbeatLoop(const StopFlag& stop);
  // [ui] Deactivates other members silent for more than kStaleSeconds, with a heartbeat from the
  // future, or whose process is gone (ids of this build name it). The heartbeat and a claim that
  // finds no free slot sweep too. Waits for the lock like SetDisplayName.
  void SweepStale(const std::atomic<bool>* cancel = nullptr);
  // [host] Removes the segment named segmentName when no member of it is alive.
  static void ForceCleanIfStale(int maxAgeSeconds, const char* segmentName = kRegistryName);

  // ---- Peer binding and envelope exchange ----
  // [audio] Single tries only. A caller that processes blocks calls BeginBlock first in each:
  // it reads the clock once, and the calls of that block use its reading. Without BeginBlock
  // each call reads the clock itself. A peer whose slot is no longer in use, or whose heartbeat is
  // more than kStaleSeconds old, is dropped and binding by name resumes; binding by name skips
  // such members. A peer that stopped publishing gives way to another member that carries the
  // wanted name.
  //
  // In an offline render (BeginBlock with offline set) nothing runs against the clock: the steps
  // of the block wait for the lock (bounded by kOfflineLockWaitMs) instead of trying once, and a
  // peer's silence is judged by audioMs, the caller's own audio time in milliseconds, instead of
  // the clock. So a render gives the same result however fast it runs and whatever else holds
  // the lock meanwhile.
  //
  // timelinePoint: the timeline point (EnvelopeStamp) the block starts at when the host gives a
  // timeline, else kNoTimeline. A peer whose stamped points reach it or beyond is not silent,
  // however long its ring has not moved (one that ran ahead, or finished, in a render).
  static constexpr int64_t kNoTimeline = INT64_MIN;
  void BeginBlock(bool offline = false, int64_t audioMs = -1, int64_t timelinePoint = kNoTimeline);
  void BindPeer(const char* wantedPeerName);
  // True when the points were written; false when they were not (not a member, or the lock was
  // busy), and the caller may offer them again with its next batch.
  // stamp: where the points lie on the host's timeline (null or invalid: no timeline).
  bool PublishEnvelope(const float* points, int count, float fast, float slow, float strength,
                       const EnvelopeStamp* stamp = nullptr);
  // [audio] The bound peer's write count and stamp, without copying points; false when there is
  // no peer or the lock was not obtained. Used by offline renders waiting for the peer.
  bool PeekPeer(uint32_t& writeCount, EnvelopeStamp& stamp) const;
  // False (and zeros) without a peer, and while the peer has published nothing for
  // kPublishTimeoutMs: a peer that stopped publishing contributes no modulation.
  bool ReadRemoteSnapshot(float& fast, float& slow, float& strength) const;
  // The bound peer's follower values and its ring points numbered from `since` up to its
  // writeCount (all of the newest `length` when the peer is not knownPeer), copied into points
  // at their numbers masked by length - 1 (a power of two of at most kRingLength). kBusy when
  // the single lock try failed; kNoPeer without a peer, and while the peer has published
  // nothing for kPublishTimeoutMs, as for ReadRemoteSnapshot.
  PeerRead ReadPeerPoints(uint64_t knownPeer, uint32_t since, float* points, uint32_t length,
                          PeerPoints& out) const;
  // [ui] May wait for the lock like SetDisplayName; mPeerId changes in every case.
  void SetPeer(uint64_t memberId, const std::atomic<bool>* cancel = nullptr);
  // [ui] May wait for the lock, unless singleTry (an editor frame never waits).
  bool SnapshotForUI(UISnapshot& out, const char* wantedPeerName, float* localScope, int localCount,
                     float* peerScope, int peerCount, bool singleTry = false);

  // ---- Observers ----
  bool IsOpen() const { return mOpen.load(); }
  int32_t SlotIndex() const { return mSlotIndex.load(); }
  uint64_t MemberId() const { return mMemberId.load(); }
  Membership State() const { return mMembership.load(); }
  // Opened, but every slot was in use when it last asked: it waits for a slot.
  bool RegistryFull() const { return State() == Membership::kFull; }
  uint64_t PeerId() const { return mPeerId.load(); }
  int32_t PublishedRole() const { return mPublishedRole.load(std::memory_order_relaxed); }
  // The default name the last claim chose; empty when none was chosen.
  const char* DefaultName() const { return mDefaultName; }
  // The name of the registry joined (the per-user name when the first one was refused).
  std::string SegmentName() const {
    std::lock_guard<std::mutex> guard(mNameMutex);
    return mSegmentName;
  }
  // The name asked for at construction.
  const char* RequestedName() const { return mRequestedName; }
  // Why the requested name was refused, kOk when it was not.
  platform::ObjectStatus RequestedNameStatus() const { return mRequestedStatus.load(); }
  // Heartbeat ticks run so far (attempted, whether or not the lock was free); each is counted
  // after the lock was released.
  uint32_t HeartbeatTicks() const { return mHeartbeatTicks.load(); }

 private:
  enum class JoinResult { kJoined, kFailed, kUnusable };

  // Single tries (retries = 0) or retries with sleeps between them; the registry locked, or
  // null. Release with ReleaseLock on the registry returned.
  SharedRegistry* TryAcquireLock(int retries, std::chrono::microseconds wait) const;
  void ReleaseLock(SharedRegistry* registry) const;
  // The long wait of the operations a closing editor must not be held up by: single tries,
  // kLongWait apart, at most kLongRetries more, given up as soon as *cancel is set.
  SharedRegistry* TryAcquireLockUnlessCancelled(const std::atomic<bool>* cancel) const;
  // Watches a busy lock word while it keeps the same holder, and takes the lock over when that
  // holder is gone (after kLockBreakMs) or cannot be checked (after kStuckLockMs). A running
  // holder is never taken over. True when this client now holds the lock. [heartbeat]
  bool TakeOverStuckLock(SharedRegistry& registry, const StopFlag& stop) const;
  int32_t Stamp() const { return static_cast<int32_t>(mStamp); }
  bool Usable() const {
    return mOpen.load() && mRegistry.load() != nullptr && mSlotIndex.load() >= 0;
  }
  void LinkStep(SharedRegistry& registry, uint64_t target);
  void NameMatch(SharedRegistry& registry, const char* wantedName, int64_t nowSeconds);
  // The first other member that carries wantedName, is not exclude and was alive within
  // maxSilentSeconds (and, with skipKnownSilent, was not seen silent where its ring stands now);
  // 0 when there is none. Caller holds the lock; skipKnownSilent only on the audio thread.
  uint64_t FindByName(const SharedRegistry& registry, const char* wantedName, int64_t nowSeconds,
                      uint64_t exclude, int64_t maxSilentSeconds, bool skipKnownSilent) const;
  // Peers seen silent, with the ring position where they stopped: a peer is not taken for
  // publishing again, nor as a successor, until its ring moves. [audio]
  bool KnownSilent(uint64_t peer, uint32_t writeCount) const;
  void RememberSilent(uint64_t peer, uint32_t writeCount) const;
  // Whether the peer's ring, as ReadRemoteSnapshot watches it, has not moved for
  // kPublishTimeoutMs. [audio]
  bool PeerSilent(uint64_t peer, int64_t judgeMs) const;
  // The members (by slot) whose process is gone, as their ids tell; 0 where it is not known to
  // be. Read without the lock, before a sweep; the sweep only clears a slot that still carries
  // the id found here.
  struct GoneOwners {
    uint64_t ids[kSlotCount] = {};
  };
  void FindGoneOwners(const SharedRegistry& registry, GoneOwners& out) const;
  // Deactivates other members that are stale (silent for more than kStaleSeconds, or with a
  // heartbeat from the future) or whose process is gone; returns how many. Caller holds the
  // lock.
  int SweepLocked(SharedRegistry& registry, int64_t nowSeconds, const GoneOwners& gone);
  // Whether memberId has a slot in use with a fresh heartbeat. Caller holds the lock.
  bool PeerPresent(const SharedRegistry& registry, uint64_t memberId, int64_t nowSeconds) const;
  // Whether the peer's ring moved within kPublishTimeoutMs of nowMs, tracking what it saw.
  // [audio]
  // judgeMs is the clock silence is judged by (JudgeNowMs).
  bool PeerPublishing(uint64_t peer, uint32_t writeCount, int64_t lastAlive, int64_t nowMs,
                      int64_t judgeMs, bool ahead) const;
  // The slot of the bound peer when it is in use and publishing (PeerPublishing); null
  // otherwise. Caller holds the lock. [audio]
  const RegistrySlot* PublishingPeerSlot(const SharedRegistry& registry, uint64_t peer,
                                         int64_t nowMs) const;
  // A peer slot's timeline stamp as this member may use it. Timeline positions compare only
  // within one host: a peer whose member id names another process, or none (another build),
  // plays on a timeline that has nothing to do with ours, so its stamp counts as absent.
  EnvelopeStamp PeerStamp(const RegistrySlot& slot) const;
  // Joins the requested registry, or this user's one when the requested one cannot be used.
  // With stop (the heartbeat), waits end when it is set and a stuck lock may be taken over.
  void Join(const StopFlag* stop);
  // Steps of a join after taking the init mutex: stale check, create or join, reserve, map,
  // claim.
  JoinResult JoinRegistry(const char* name, const StopFlag* stop);
  // Claims the lowest free slot (sweeping when none is free) and makes this client its member;
  // false (and Membership::kFull) when every slot stays in use. Caller holds the lock.
  bool ClaimLocked(SharedRegistry& registry, int64_t nowSeconds, const GoneOwners& gone);
  // The own slot while this client still owns it (its memberId unchanged); null otherwise.
  // Caller holds the lock.
  RegistrySlot* OwnSlot(SharedRegistry& registry) const;
  // One heartbeat tick of a member. [heartbeat]
  void Tick(const StopFlag& stop, int64_t& lastSweepSeconds);
  // The remembered display name and its version (0: none set yet).
  uint32_t WantedName(char (&out)[kNameSize]) const;
  // Caller holds the lock and has just claimed slot: names it as Open describes.
  void ClaimDefaultName(const SharedRegistry& registry, RegistrySlot& slot, int64_t nowSeconds);
  char mDefaultNamePrefix[kNameSize] = {};  // empty: claims choose no name
  char mDefaultName[kNameSize] = {};

  std::atomic<bool> mOpen{false};
  std::atomic<int32_t> mSlotIndex{-1};
  std::atomic<uint64_t> mMemberId{0};
  std::atomic<Membership> mMembership{Membership::kAlone};
  // Set by Open, cleared by Close: the heartbeat joins while it is set and no slot is held.
  std::atomic<bool> mWantMember{false};
  std::atomic<int32_t> mPublishedRole{2};
  // Parameters to publish: the values, then a serial bumped after they are stored. The lock
  // holder writes them into the slot when the serial moved and stayed put while it read them.
  std::atomic<float> mWantedParams[4] = {};
  std::atomic<uint32_t> mWantedParamsSerial{0};
  uint32_t mWrittenParamsSerial = 0;  // guarded by the registry lock
  // Caller holds the lock: writes the remembered role and any parameters not yet written.
  void CatchUpLocked(RegistrySlot& slot);
  // The display name last set, and how many times one was set; and the registry's name.
  mutable std::mutex mNameMutex;
  char mWantedName[kNameSize] = {};
  std::atomic<uint32_t> mNameVersion{0};
  std::atomic<uint64_t> mPeerId{0};
  std::atomic<uint32_t> mHeartbeatTicks{0};
  mutable std::atomic<int> mPeerSlotHint{-1};  // where ReadRemoteSnapshot found the peer last
  platform::ObjectHandle mObject;
  platform::Mapping mMapping;
  // Mappings of registries left when joining another one: other threads may still hold their
  // address for a moment, so they are unmapped only with the client, or after kRetiredMappings
  // more were left.
  static constexpr int kRetiredMappings = 4;
  platform::Mapping mRetired[kRetiredMappings];
  int mRetiredNext = 0;
  std::atomic<SharedRegistry*> mRegistry{nullptr};
  char mSegmentName[platform::kPathSize] = {};  // guarded by mNameMutex
  char mRequestedName[kNameSize] = {};
  std::atomic<platform::ObjectStatus> mRequestedStatus{platform::ObjectStatus::kOk};
  uint32_t mStamp = 0;

  // The clock as the audio thread reads it: BeginBlock's reading, or the clock itself.
  int64_t AudioNowMs() const;
  // The clock a peer's silence is judged by: the block's audio time in an offline render, else
  // AudioNowMs.
  int64_t JudgeNowMs() const;
  // [audio] The lock as the block's steps take it: one try, or a bounded wait offline.
  SharedRegistry* TryAcquireAudioLock() const;
  // [audio] The block's clock reading (BeginBlock; -1 before the first), and the peer's ring
  // as last seen.
  std::atomic<int64_t> mBlockNowMs{-1};
  std::atomic<int64_t> mBlockAudioMs{-1};  // -1: not an offline block
  std::atomic<int64_t> mBlockTimelinePoint{kNoTimeline};
  bool mOfflineBlocks = false;
  mutable uint64_t mWatchedPeer = 0;
  mutable uint32_t mWatchedCount = 0;
  mutable int64_t mWatchedSinceMs = 0;
  struct SilentPeer {
    uint64_t memberId = 0;
    uint32_t writeCount = 0;
  };
  static constexpr int kSilentMemory = 4;
  mutable SilentPeer mSilent[kSilentMemory];
  mutable int mSilentNext = 0;
};

}  // namespace pulsetide
