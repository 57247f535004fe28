#include "RegistryProbe.h"

#include <boost/interprocess/exceptions.hpp>

namespace pulsetide::render {

namespace bip = boost::interprocess;

bool RegistryProbe::Open(const std::string& segmentName, std::string& error) {
  try {
    bip::shared_memory_object segment(bip::open_only, segmentName.c_str(), bip::read_only);
    bip::offset_t size = 0;
    if (!segment.get_size(size) || static_cast<std::size_t>(size) < sizeof(SharedRegistry)) {
      error = "registry '" + segmentName + "' has the wrong size";
      return false;
    }
    bip::mapped_region region(segment, bip::read_only, 0, sizeof(SharedRegistry));
    const auto* registry = static_cast<const SharedRegistry*>(region.get_address());
    if (LoadMagic(*registry) != kRegistryMagic || LoadVersion(*registry) != kRegistryVersion) {
      error = "registry '" + segmentName + "' is not of this format";
      return false;
    }
    mSegment.swap(segment);
    mRegion.swap(region);
    mRegistry = registry;
    return true;
  } catch (const bip::interprocess_exception& e) {
    error = "cannot open registry '" + segmentName + "': " + e.what();
    return false;
  }
}

int RegistryProbe::FindByName(const std::string& name, int& matches) const {
  matches = 0;
  if (!mRegistry) return -1;
  char wanted[kNameSize];
  CopyCallerName(wanted, name.c_str());
  int found = -1;
  for (int i = 0; i < kSlotCount; ++i) {
    const RegistrySlot& slot = mRegistry->slots[i];
    if (LoadActive(slot) != 1) continue;
    char have[kNameSize];
    CopyName(have, slot.displayName);
    if (std::memcmp(have, wanted, kNameSize) == 0) {
      if (found < 0) found = i;
      ++matches;
    }
  }
  return found;
}

bool RegistryProbe::Read(int slot, uint64_t memberId, SlotView& out) const {
  if (!mRegistry || slot < 0 || slot >= kSlotCount) return false;
  const RegistrySlot& s = mRegistry->slots[slot];
  if (LoadActive(s) != 1 || (memberId != 0 && s.memberId != memberId)) return false;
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
