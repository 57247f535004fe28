#pragma once
// Byte layout of the groove registry, the shared-memory segment that every instance on the
// machine maps, and the ring arithmetic of its envelope rings.
//
// The layout is a binary format shared with other processes and other builds of both modules:
// every size and offset below is pinned by a static_assert. All fields other than `lock` are
// plain memory, read and written only while holding the lock word (the creator's
// initialisation and the unlocked validity probes are the documented exceptions).
//
// Nothing read from the segment is trusted: any process of the user can write it. Indices into
// the slot array are compile-time bounded, ring positions are always masked and names are
// copied into local, terminated buffers (see CopyName) before use.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace pulsetide {

inline constexpr char kRegistryName[] = "vl_groove_registry";
inline constexpr std::size_t kRegistrySize = 526744;
inline constexpr int kSlotCount = 16;
inline constexpr std::size_t kSlotSize = 32920;
inline constexpr int kRingLength = 8192;
inline constexpr uint32_t kRingMask = 0x1FFF;
inline constexpr uint32_t kRegistryVersion = 2;
inline constexpr uint32_t kRegistryMagic = 0x50545247;  // 'P' 'T' 'R' 'G', 'P' most significant
inline constexpr float kEnvelopeRate = 4000.0f;         // envelope points per second
inline constexpr int kNameSize = 64;                    // text fields: 63 bytes + NUL
inline constexpr int kStaleSeconds = 10;                // silence after which a member is stale
inline constexpr int kParamCount = 4;                   // Sensitivity, Attack, Release, Mix

static_assert(kRingMask == static_cast<uint32_t>(kRingLength - 1));
static_assert((kRingLength & (kRingLength - 1)) == 0, "ring length must be a power of two");
// 2^32 is a multiple of the ring length, so ring positions stay continuous when writeCount wraps.
static_assert((uint64_t{1} << 32) % static_cast<uint64_t>(kRingLength) == 0);

// One member's slot.
struct RegistrySlot {
  uint64_t memberId;            // owner's member id; 0 = none
  uint64_t linkedId;            // member the owner follows; 0 = none
  char displayName[kNameSize];  // NUL-terminated when written by a well-behaved member
  uint8_t active;               // 1 while owned, 0 when free
  // The timeline stamp of the ring (bytes older builds keep zero, see EnvelopeStamp): flags
  // (kStampValid), and how many of the newest points lie back to back on the timeline.
  uint8_t stampFlags;
  uint16_t stampRun;
  uint32_t resetWord;         // set to zero by the owner on every processing reset
  int32_t role;               // 0 Sender, 1 Receiver, 2 Both
  uint32_t stampNextLow;      // low half of the timeline point index of point number writeCount
  int64_t lastAlive;          // seconds since 1970 of the last heartbeat or publication
  float ring[kRingLength];    // last kRingLength envelope points
  uint32_t writeCount;        // points ever written, modulo 2^32
  float envelopeRate;         // kEnvelopeRate, written at the claim
  float fast;                 // latest fast follower value
  float slow;                 // latest slow follower value
  float strength;             // latest max(fast - slow, 0)
  float params[kParamCount];  // Sensitivity, Attack (ms), Release (ms), Mix (dB)
  uint32_t stampNextHigh;     // high half of that index
  uint64_t paramSerial;       // parameter publications since the claim
};

// The whole segment.
struct SharedRegistry {
  uint32_t version;       // kRegistryVersion
  int32_t lock;           // 0 free; held: 1, or the holder's stamp. Only via LockWord()
  int32_t slotHighWater;  // one more than the highest slot in use; informative only
  uint32_t lockHolder;    // process id of a holder that holds the lock as 1; 0 = none
  RegistrySlot slots[kSlotCount];
  uint32_t magic;  // kRegistryMagic once initialised; stored last
  uint32_t reserved1;
};

static_assert(std::is_standard_layout_v<RegistrySlot> &&
              std::is_trivially_copyable_v<RegistrySlot>);
static_assert(std::is_standard_layout_v<SharedRegistry> &&
              std::is_trivially_copyable_v<SharedRegistry>);
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

static_assert(sizeof(RegistrySlot) == kSlotSize);
static_assert(alignof(RegistrySlot) == 8);
static_assert(offsetof(RegistrySlot, memberId) == 0);
static_assert(offsetof(RegistrySlot, linkedId) == 8);
static_assert(offsetof(RegistrySlot, displayName) == 16);
static_assert(offsetof(RegistrySlot, active) == 80);
static_assert(offsetof(RegistrySlot, stampFlags) == 81);
static_assert(offsetof(RegistrySlot, stampRun) == 82);
static_assert(offsetof(RegistrySlot, resetWord) == 84);
static_assert(offsetof(RegistrySlot, role) == 88);
static_assert(offsetof(RegistrySlot, stampNextLow) == 92);
static_assert(offsetof(RegistrySlot, lastAlive) == 96);
static_assert(offsetof(RegistrySlot, ring) == 104);
static_assert(offsetof(RegistrySlot, writeCount) == 32872);
static_assert(offsetof(RegistrySlot, envelopeRate) == 32876);
static_assert(offsetof(RegistrySlot, fast) == 32880);
static_assert(offsetof(RegistrySlot, slow) == 32884);
static_assert(offsetof(RegistrySlot, strength) == 32888);
static_assert(offsetof(RegistrySlot, params) == 32892);
static_assert(offsetof(RegistrySlot, stampNextHigh) == 32908);
static_assert(offsetof(RegistrySlot, paramSerial) == 32912);

static_assert(sizeof(SharedRegistry) == kRegistrySize);
static_assert(alignof(SharedRegistry) == 8);
static_assert(offsetof(SharedRegistry, version) == 0);
static_assert(offsetof(SharedRegistry, lock) == 4);
static_assert(offsetof(SharedRegistry, slotHighWater) == 8);
static_assert(offsetof(SharedRegistry, lockHolder) == 12);
static_assert(offsetof(SharedRegistry, slots) == 16);
static_assert(offsetof(SharedRegistry, magic) == 526736);
static_assert(offsetof(SharedRegistry, reserved1) == 526740);
static_assert(16 + kSlotSize * kSlotCount + 8 == kRegistrySize);

// Segment offset of a field of slot i.
constexpr std::size_t SlotFieldOffset(int slot, std::size_t fieldOffset) {
  return offsetof(SharedRegistry, slots) + kSlotSize * static_cast<std::size_t>(slot) + fieldOffset;
}
static_assert(SlotFieldOffset(0, offsetof(RegistrySlot, memberId)) == 16);
static_assert(SlotFieldOffset(1, offsetof(RegistrySlot, memberId)) == 16 + 32920);
static_assert(SlotFieldOffset(1, offsetof(RegistrySlot, linkedId)) == 24 + 32920);
static_assert(SlotFieldOffset(1, offsetof(RegistrySlot, displayName)) == 32 + 32920);
static_assert(SlotFieldOffset(1, offsetof(RegistrySlot, active)) == 96 + 32920);
static_assert(SlotFieldOffset(1, offsetof(RegistrySlot, role)) == 104 + 32920);
static_assert(SlotFieldOffset(1, offsetof(RegistrySlot, lastAlive)) == 112 + 32920);
static_assert(SlotFieldOffset(1, offsetof(RegistrySlot, ring)) == 120 + 32920);
static_assert(SlotFieldOffset(1, offsetof(RegistrySlot, writeCount)) == 32888 + 32920);
static_assert(SlotFieldOffset(1, offsetof(RegistrySlot, fast)) == 32896 + 32920);
static_assert(SlotFieldOffset(1, offsetof(RegistrySlot, slow)) == 32900 + 32920);
static_assert(SlotFieldOffset(1, offsetof(RegistrySlot, strength)) == 32904 + 32920);
static_assert(SlotFieldOffset(1, offsetof(RegistrySlot, params)) == 32908 + 32920);
static_assert(SlotFieldOffset(1, offsetof(RegistrySlot, paramSerial)) == 32928 + 32920);
static_assert(SlotFieldOffset(3, 0) == 98776);
static_assert(SlotFieldOffset(3, offsetof(RegistrySlot, envelopeRate)) == 98776 + 32876);
static_assert(SlotFieldOffset(15, offsetof(RegistrySlot, active)) == 493896);
static_assert(SlotFieldOffset(16, 0) == 526736);

// ---- Lock word and the fields read without it ----

using LockRef = std::atomic_ref<int32_t>;
static_assert(LockRef::is_always_lock_free, "the lock word must be address-free across processes");
static_assert(sizeof(int32_t) == 4 && LockRef::required_alignment <= alignof(int32_t));
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);
static_assert(std::atomic_ref<int64_t>::is_always_lock_free);

// The lock word of a mapped segment. Every access to `lock` goes through this.
inline LockRef LockWord(SharedRegistry& registry) {
  return LockRef(registry.lock);
}

// The lock-holder record of builds that hold the lock as 1: they store their process id here
// right after taking the lock and clear it right before releasing it; builds older still leave
// it 0. It is only ever non-zero while its process holds the lock. This build never writes it
// except to clear the record of a holder whose lock it took over.
using HolderRef = std::atomic_ref<uint32_t>;
static_assert(HolderRef::is_always_lock_free);
inline HolderRef LockHolderWord(SharedRegistry& registry) {
  return HolderRef(registry.lockHolder);
}

// This build takes the lock with one compare-and-swap from 0 to the holder's stamp
// (platform::ProcessStamp: its process, never 0 or 1), so the lock is never held without its
// holder being known. Other builds swap 0 to 1 and read any other value as held, so they wait
// for a stamped holder as for one of their own.
inline constexpr int32_t kUnstampedHolder = 1;

// Single compare-and-swap 0 -> 1, as builds that record no holder take the lock; true when taken.
inline bool TryLockOnce(SharedRegistry& registry) {
  int32_t expected = 0;
  return LockWord(registry).compare_exchange_strong(
      expected, kUnstampedHolder, std::memory_order_acquire, std::memory_order_relaxed);
}

// Compare-and-swap 1 -> 0.
inline void UnlockWord(SharedRegistry& registry) {
  int32_t expected = kUnstampedHolder;
  LockWord(registry).compare_exchange_strong(expected, 0, std::memory_order_release,
                                             std::memory_order_relaxed);
}

// The lock as builds take it that hold it as 1 and record their process id (for tests and
// tools that stand in for such a build).
inline bool TryLockRecorded(SharedRegistry& registry, uint32_t holder) {
  if (!TryLockOnce(registry)) return false;
  LockHolderWord(registry).store(holder, std::memory_order_relaxed);
  return true;
}
inline void UnlockRecorded(SharedRegistry& registry) {
  LockHolderWord(registry).store(0, std::memory_order_relaxed);
  UnlockWord(registry);
}

// Takes the lock with a single compare-and-swap 0 -> stamp; true when the caller now holds it.
inline bool TryLockStamped(SharedRegistry& registry, int32_t stamp) {
  int32_t expected = 0;
  return LockWord(registry).compare_exchange_strong(expected, stamp, std::memory_order_acquire,
                                                    std::memory_order_relaxed);
}

// Releases a lock taken with stamp: compare-and-swap stamp -> 0. A lock that is no longer the
// caller's (taken over meanwhile) is left alone.
inline void UnlockStamped(SharedRegistry& registry, int32_t stamp) {
  int32_t expected = stamp;
  LockWord(registry).compare_exchange_strong(expected, 0, std::memory_order_release,
                                             std::memory_order_relaxed);
}

// Takes over a lock seen held as `seen` by a holder that is gone or stuck: the one
// compare-and-swap of the word from seen to stamp that succeeds makes its caller the holder;
// every other waiter finds the word changed and fails. A lock held as 1 with a recorded holder
// (`record`) is first claimed in the record, as the builds that record holders take such a lock
// over, so that one of them and this build never both take it. The record is cleared after.
// True when the caller now holds the lock.
inline bool TryTakeOverLock(SharedRegistry& registry, int32_t seen, uint32_t record, int32_t stamp,
                            uint32_t selfPid) {
  if (seen == 0 || seen == stamp) return false;
  const bool recorded = seen == kUnstampedHolder && record != 0;
  if (recorded) {
    uint32_t expected = record;
    if (!LockHolderWord(registry).compare_exchange_strong(
            expected, selfPid, std::memory_order_acquire, std::memory_order_relaxed))
      return false;
  }
  int32_t expected = seen;
  const bool taken = LockWord(registry).compare_exchange_strong(
      expected, stamp, std::memory_order_acquire, std::memory_order_relaxed);
  if (recorded || (taken && seen == kUnstampedHolder))
    LockHolderWord(registry).store(0, std::memory_order_relaxed);
  return taken;
}

// ---- Member ids ----
//
// This build's member ids carry their owner's process stamp: bit 63 set, the stamp (31 bits) in
// bits 32..62, and in bits 0..31 a value that differs between the members one process opens and
// between processes (a per-process random value mixed with a per-process count). Ids of other
// builds, (process id << 32) XOR an address, never have bit 63 set: their owner is not known.
inline constexpr uint64_t kStampedIdBit = uint64_t{1} << 63;

inline constexpr uint64_t MakeMemberId(uint32_t stamp, uint32_t unique) {
  return kStampedIdBit | (static_cast<uint64_t>(stamp & 0x7FFFFFFFu) << 32) | unique;
}

// The owner's stamp of a member id of this build; 0 for ids whose owner is not known.
inline constexpr uint32_t MemberIdStamp(uint64_t memberId) {
  return (memberId & kStampedIdBit) != 0 ? static_cast<uint32_t>(memberId >> 32) & 0x7FFFFFFFu : 0;
}
static_assert(MemberIdStamp(MakeMemberId(0x12345, 7)) == 0x12345);
static_assert(MemberIdStamp((uint64_t{4000000} << 32) ^ uint64_t{0x00007F0012345678}) == 0);

// Heartbeats are whole seconds of wall-clock time. One later than now plus this slack was not
// written by a member on this machine's clock: it counts as stale, never as alive. (The slack
// covers a member that wrote its heartbeat after the reader read the clock.)
inline constexpr int64_t kFutureSlackSeconds = 2;

// Whether a heartbeat is at most maxAgeSeconds old and not in the future. Written without
// subtractions that a hostile lastAlive could overflow.
inline bool HeartbeatFresh(int64_t lastAlive, int64_t nowSeconds, int64_t maxAgeSeconds) {
  return lastAlive >= nowSeconds - maxAgeSeconds && lastAlive <= nowSeconds + kFutureSlackSeconds;
}

// Loads of fields that are read without the lock (validity probes, stale checks). The mapping may
// be read-only; an atomic load of these widths is a plain load and never writes.
inline uint32_t LoadMagic(const SharedRegistry& registry) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(registry.magic))
      .load(std::memory_order_acquire);
}
inline uint32_t LoadVersion(const SharedRegistry& registry) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(registry.version))
      .load(std::memory_order_relaxed);
}
inline int64_t LoadLastAlive(const RegistrySlot& slot) {
  return std::atomic_ref<int64_t>(const_cast<int64_t&>(slot.lastAlive))
      .load(std::memory_order_relaxed);
}
inline uint32_t LoadLockHolder(const SharedRegistry& registry) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(registry.lockHolder))
      .load(std::memory_order_relaxed);
}
inline uint64_t LoadMemberId(const RegistrySlot& slot) {
  return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(slot.memberId))
      .load(std::memory_order_relaxed);
}
inline uint8_t LoadActive(const RegistrySlot& slot) {
  return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(slot.active))
      .load(std::memory_order_relaxed);
}

// Initialises a freshly created, sized segment: zero everything, version and a free lock, and
// the magic as the very last store, so that an opener that sees the magic sees the rest too.
inline void InitialiseRegistry(SharedRegistry& registry) {
  std::memset(static_cast<void*>(&registry), 0, sizeof(SharedRegistry));
  registry.version = kRegistryVersion;
  LockWord(registry).store(0, std::memory_order_relaxed);
  std::atomic_ref<uint32_t> magic(registry.magic);
  magic.store(0, std::memory_order_relaxed);
  magic.store(kRegistryMagic, std::memory_order_release);
}

// A slot is in use while its active byte is non-zero, whatever the value (members write 1); only
// 0 is free.
inline bool SlotInUse(const RegistrySlot& slot) {
  return slot.active != 0;
}

// ---- Ring arithmetic (caller holds the lock) ----

// Appends count points after position writeCount & kRingMask and advances writeCount by count,
// modulo 2^32. Only the newest kRingLength points can survive, so older ones are not stored.
inline void RingWrite(float* ring, uint32_t& writeCount, const float* points, int count) {
  if (count <= 0 || points == nullptr) return;
  const uint32_t w = writeCount;
  // Only the newest kRingLength points can survive; copy them in at most two contiguous runs.
  int k = count > kRingLength ? count - kRingLength : 0;
  uint32_t pos = (w + static_cast<uint32_t>(k)) & kRingMask;
  while (k < count) {
    const int run = std::min(count - k, kRingLength - static_cast<int>(pos));
    std::memcpy(ring + pos, points + k, sizeof(float) * static_cast<std::size_t>(run));
    k += run;
    pos = 0;
  }
  writeCount = w + static_cast<uint32_t>(count);
}

// Copies the newest count points into out[0..count-1], oldest first; out[count-1] is the newest.
// Positions never written read as whatever the ring holds (zero after a claim); a count above
// kRingLength repeats positions. Writes exactly count entries of out.
inline void RingRead(const float* ring, uint32_t writeCount, float* out, int count) {
  if (count <= 0 || out == nullptr) return;
  // Contiguous runs of the ring, so the copy under the registry lock stays short.
  uint32_t pos = (writeCount - static_cast<uint32_t>(count)) & kRingMask;
  int j = 0;
  while (j < count) {
    const int run = std::min(count - j, kRingLength - static_cast<int>(pos));
    std::memcpy(out + j, ring + pos, sizeof(float) * static_cast<std::size_t>(run));
    j += run;
    pos = 0;
  }
}

// Copies the points numbered from `from` up to `to` (numbers as writeCount counts them, modulo
// 2^32), at most the newest dstLength of them, into dst at their numbers masked by dstLength - 1.
// dstLength is a power of two of at most kRingLength. Returns how many points were copied.
inline uint32_t RingCopyRange(const float* ring, uint32_t from, uint32_t to, float* dst,
                              uint32_t dstLength) {
  if (dst == nullptr || dstLength == 0) return 0;
  uint32_t count = to - from;
  if (count > dstLength) {
    count = dstLength;
    from = to - dstLength;
  }
  const uint32_t dstMask = dstLength - 1;
  uint32_t k = 0;
  while (k < count) {
    const uint32_t src = (from + k) & kRingMask;
    const uint32_t at = (from + k) & dstMask;
    const uint32_t run =
        std::min({count - k, static_cast<uint32_t>(kRingLength) - src, dstLength - at});
    std::memcpy(dst + at, ring + src, sizeof(float) * run);
    k += run;
  }
  return count;
}

inline void RingWrite(RegistrySlot& slot, const float* points, int count) {
  RingWrite(slot.ring, slot.writeCount, points, count);
}
inline void RingRead(const RegistrySlot& slot, float* out, int count) {
  RingRead(slot.ring, slot.writeCount, out, count);
}

// ---- Timeline stamps ----

// Where a Sender's envelope points lie on its host's timeline. Envelope points are numbered on
// the timeline too: point k covers the timeline from k / kEnvelopeRate s on (the sample
// position times kEnvelopeRate over the sample rate, rounded down). A valid stamp says that the
// point numbered writeCount will be timeline point `next`, and that the newest `run` points
// (numbered writeCount - run up to writeCount - 1) are timeline points next - run up to
// next - 1. Written with every publication, in bytes that older builds keep zero: a slot of an
// older build, or of a Sender whose host gives no timeline, carries no valid stamp.
struct EnvelopeStamp {
  bool valid = false;
  int64_t next = 0;
  uint32_t run = 0;
};
inline constexpr uint8_t kStampValid = 1;
inline constexpr uint32_t kMaxStampRun = 0xFFFF;

// Caller holds the lock.
inline void WriteStamp(RegistrySlot& slot, const EnvelopeStamp& stamp) {
  slot.stampFlags = stamp.valid ? kStampValid : 0;
  slot.stampRun = static_cast<uint16_t>(stamp.valid ? std::min(stamp.run, kMaxStampRun) : 0);
  const auto next = static_cast<uint64_t>(stamp.valid ? stamp.next : 0);
  slot.stampNextLow = static_cast<uint32_t>(next);
  slot.stampNextHigh = static_cast<uint32_t>(next >> 32);
}
inline EnvelopeStamp ReadStamp(const RegistrySlot& slot) {
  EnvelopeStamp stamp;
  stamp.valid = (slot.stampFlags & kStampValid) != 0;
  if (!stamp.valid) return stamp;
  stamp.run = slot.stampRun;
  stamp.next =
      static_cast<int64_t>((static_cast<uint64_t>(slot.stampNextHigh) << 32) | slot.stampNextLow);
  return stamp;
}

// ---- Names ----

// Copies a name field of the segment (or any 64-byte name) into a local buffer, bounded to
// kNameSize bytes and always terminated: byte kNameSize-1 is forced to 0.
inline void CopyName(char (&out)[kNameSize], const char* field) {
  std::memcpy(out, field, kNameSize);
  out[kNameSize - 1] = '\0';
}

// Copies at most kNameSize-1 bytes of a caller's string, zero-filling the rest.
inline void CopyCallerName(char (&out)[kNameSize], const char* name) {
  std::memset(out, 0, kNameSize);
  if (name == nullptr) return;
  std::size_t n = 0;
  while (n < static_cast<std::size_t>(kNameSize - 1) && name[n] != '\0') ++n;
  std::memcpy(out, name, n);
}

}  // namespace pulsetide
