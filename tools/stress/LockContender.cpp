// pulsetide-contend: holds the registry lock of a named registry segment again and again for a
// while, as a busy member of another process would, so that renders can be checked against a
// contended lock. Usage: pulsetide-contend REGISTRY SECONDS [SEED]. Waits up to 5 s for the
// segment to appear; exit status 0 after the time is up, 1 when the segment never appeared.

#include <unistd.h>

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "SharedRegistry.h"

namespace bip = boost::interprocess;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: pulsetide-contend REGISTRY SECONDS [SEED]\n");
    return 2;
  }
  const char* name = argv[1];
  const double seconds = std::atof(argv[2]);
  std::mt19937 rng(argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 1u);
  const auto appear = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    try {
      bip::shared_memory_object object(bip::open_only, name, bip::read_write);
      bip::mapped_region region(object, bip::read_write);
      if (region.get_size() < pulsetide::kRegistrySize) throw bip::interprocess_exception("size");
      auto& registry = *static_cast<pulsetide::SharedRegistry*>(region.get_address());
      const auto pid = static_cast<uint32_t>(getpid());
      std::uniform_int_distribution<int> hold(20, 200);  // microseconds
      std::uniform_int_distribution<int> gap(0, 1000);
      const auto end = Clock::now() + std::chrono::duration<double>(seconds);
      long taken = 0;
      while (Clock::now() < end) {
        if (pulsetide::TryLockRecorded(registry, pid)) {
          // Busy while holding, as a member copying a scope would be: never asleep with it.
          const auto release = Clock::now() + std::chrono::microseconds(hold(rng));
          while (Clock::now() < release) {
          }
          pulsetide::UnlockRecorded(registry);
          ++taken;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(gap(rng)));
      }
      std::printf("%ld\n", taken);
      return 0;
    } catch (const bip::interprocess_exception&) {
      if (Clock::now() > appear) return 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}
