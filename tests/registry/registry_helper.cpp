// A registry member in a process of its own, driven by the registry tests.
//
//   registry_helper SEGMENT MODE [NAME]
//
// It opens the registry SEGMENT, sets its display name to NAME when given, and prints one line
// "slot <index> <member id in hex>" (index -1 when it got no slot). Then, by MODE:
//   member        waits until its standard input ends, closes the slot, prints "closed".
//   crash         ends at once without closing, like a host that crashed.
//   crash-locked  takes the registry lock word and then ends without closing or releasing it.

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "PulsetideSHM.h"

namespace {

void TakeLockWord(const char* segment) {
  namespace bip = boost::interprocess;
  bip::shared_memory_object shm(bip::open_only, segment, bip::read_write);
  bip::mapped_region region(shm, bip::read_write);
  pulsetide::TryLockOnce(*static_cast<pulsetide::SharedRegistry*>(region.get_address()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: registry_helper SEGMENT member|crash|crash-locked [NAME]\n");
    return 2;
  }
  const char* segment = argv[1];
  const char* mode = argv[2];
  auto* shm = new pulsetide::PulsetideSHM(segment);  // leaked on purpose by the crash modes
  shm->Open();
  if (argc > 3) shm->SetDisplayName(argv[3]);
  std::printf("slot %d %" PRIx64 "\n", static_cast<int>(shm->SlotIndex()), shm->MemberId());
  std::fflush(stdout);

  if (std::strcmp(mode, "crash") == 0) std::_Exit(0);
  if (std::strcmp(mode, "crash-locked") == 0) {
    TakeLockWord(segment);
    std::_Exit(0);
  }
  char buffer[64];
  while (std::fread(buffer, 1, sizeof(buffer), stdin) > 0) {
  }
  shm->Close();
  delete shm;
  std::printf("closed\n");
  return 0;
}
