// The parts of the registry's platform layer that every system shares.

#include "RegistryPlatform.h"

namespace pulsetide::platform {

// Turns an ObjectStatus into the reason the tools print after a refused object; kError leaves the
// switch and shares the final "it cannot be opened" text with any value outside the listed cases,
// so every input gets a non-null string.
const char* Describe(ObjectStatus status) {
  switch (status) {
    case ObjectStatus::kOk:
      return "";
    case ObjectStatus::kMissing:
      return "no object carries the name";
    case ObjectStatus::kExists:
      return "the name is taken";
    case ObjectStatus::kNotRegular:
      return "the name is taken by something that is not a shared memory object";
    case ObjectStatus::kForeign:
      return "it belongs to another user";
    case ObjectStatus::kExposed:
      return "other users have access to it";
    case ObjectStatus::kBroken:
      return "it is not a valid registry, and members still use it";
    case ObjectStatus::kError:
      break;
  }
  return "it cannot be opened";
}

}  // namespace pulsetide::platform
