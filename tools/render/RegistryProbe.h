#pragma once
// A read-only view of the groove registry, the segment where instances meet, through which
// pulsetide-render watches what its Sender publishes and whom its Receiver follows. It maps the
// segment read-only and never takes the lock word: it only reads fields of its own instances
// that are written by their audio path, which runs on the render's own thread, between blocks.

#include <cstdint>
#include <string>

#include "RegistryPlatform.h"
#include "SharedRegistry.h"

namespace pulsetide::render {

class RegistryProbe {
 public:
  struct SlotView {
    uint64_t memberId = 0;
    uint64_t linkedId = 0;
    uint32_t writeCount = 0;
    float strength = 0.0f;
  };

  // Maps the segment named segmentName, or the per-user registry that instances meet under when
  // that name is taken by an object they refuse; false, with a reason, when there is none or it
  // is not a registry of this format. Never waits.
  bool Open(const std::string& segmentName, std::string& error);
  bool IsOpen() const { return mRegistry != nullptr; }

  // Index of the active slot whose display name is name, or -1; matches receives the number of
  // active slots carrying that name.
  int FindByName(const std::string& name, int& matches) const;
  // The slot's fields, if it is still active and owned by memberId (any owner for memberId 0).
  bool Read(int slot, uint64_t memberId, SlotView& out) const;
  // The newest count points of the slot's ring before writeCount, oldest first.
  void ReadRing(int slot, uint32_t writeCount, float* out, int count) const;

 private:
  platform::Mapping mRegion;
  const SharedRegistry* mRegistry = nullptr;
};

}  // namespace pulsetide::render
