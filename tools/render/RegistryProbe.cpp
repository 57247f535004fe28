/*
 * Maps the groove registry read-only and reads slots out of it. Open tries the given segment name
 * and falls back to the per-user name when that open fails for a reason other than the segment
 * being missing. It then checks the size and maps the segment. Last it checks the magic and
 * version words, and only after all of that does it keep the mapping. Until Open succeeds,
 * FindByName returns -1, Read returns false and ReadRing does nothing.
 */
#include "RegistryProbe.h"

#include <cstring>

namespace pulsetide::render {

bool RegistryProbe::Open(const std::string& segmentName, std::string& error) {
  std::string name = segmentName;
  platform::ObjectHandle object;
  platform::ObjectStatus status = platform::OpenObject(name.c_str(), false, object);
  // A missing segment is not retried under the per-user name, so that error is reported under the
  // name the caller gave.
  if (status != platform::ObjectStatus::kOk && status != platform::ObjectStatus::kMissing) {
    char perUser[platform::kPathSize];
    platform::PerUserName(segmentName.c_str(), perUser);
    name = perUser;
    status = platform::OpenObject(name.c_str(), false, object);
  }
  if (status != platform::ObjectStatus::kOk) {
    error = "cannot open registry '" + name + "': " + platform::Describe(status);
    return false;
  }
  uint64_t size = 0;
  // A segment smaller than SharedRegistry would let slot reads run past the end of the mapping.
  if (!platform::ObjectSize(object, size) || size < sizeof(SharedRegistry)) {
    error = "registry '" + name + "' has the wrong size";
    return false;
  }
  platform::Mapping region;
  if (!region.Map(object, sizeof(SharedRegistry), false)) {
    error = "cannot map registry '" + name + "'";
    return false;
  }
  const auto* registry = static_cast<const SharedRegistry*>(region.Address());
  if (LoadMagic(*registry) != kRegistryMagic || LoadVersion(*registry) != kRegistryVersion) {
    error = "registry '" + name + "' is not of this format";
    return false;
  }
  // The members are set only once every check has passed, so a failed Open leaves them as they
  // were.
  mRegion = std::move(region);
  mRegistry = registry;
  return true;
}

int RegistryProbe::FindByName(const std::string& name, int& matches) const {
  matches = 0;
  if (!mRegistry) return -1;
  char wanted[kNameSize];
  // Both names are copied into full kNameSize buffers the same way, so the whole buffers can be
  // compared byte for byte.
  CopyCallerName(wanted, name.c_str());
  int found = -1;
  for (int i = 0; i < kSlotCount; ++i) {
    const RegistrySlot& slot = mRegistry->slots[i];
    if (LoadActive(slot) == 0) continue;
    char have[kNameSize];
    CopyName(have, slot.displayName);
    if (std::memcmp(have, wanted, kNameSize) == 0) {
      // Keeps the lowest matching index but counts every match: active slots 3 and 7 with the name
      // give 3, with matches 2.
      if (found < 0) found = i;
      ++matches;
    }
  }
  return found;
}

bool RegistryProbe::Read(int slot, uint64_t memberId, SlotView& out) const {
  if (!mRegistry || slot < 0 || slot >= kSlotCount) return false;
  const RegistrySlot& s = mRegistry->slots[slot];
  // A memberId of 0 accepts any owner. A nonzero one rejects a slot that has since been taken by
  // another member.
  if (LoadActive(s) == 0 || (memberId != 0 && s.memberId != memberId)) return false;
  out.memberId = s.memberId;
  out.linkedId = s.linkedId;
  out.writeCount = s.writeCount;
  out.strength = s.strength;
  return true;
}

void RegistryProbe::ReadRing(int slot, uint32_t writeCount, float* out, int count) const {
  if (!mRegistry || slot < 0 || slot >= kSlotCount) return;
  if (count > kRingLength) count = kRingLength;
  RingRead(mRegistry->slots[slot].ring, writeCount, out, count);
}

}  // namespace pulsetide::render
