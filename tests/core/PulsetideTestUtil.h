#pragma once
// Helpers for tests that drive whole instances.

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "Pulsetide.h"
#include "SharedRegistry.h"
#include "TestRegistry.h"

namespace pulsetide::test {

inline std::unique_ptr<Pulsetide> MakeInstance(const char* registryName,
                                               double sampleRate = 48000.0) {
  iplug::InstanceInfo info;
  info.registryName = registryName;
  auto p = std::make_unique<Pulsetide>(info);
  p->SetSampleRate(sampleRate);
  // The heartbeat ticks once at start and then every 3 s. A tick holds the registry lock for a
  // moment, and an envelope publication that meets it is dropped by design; waiting for the
  // first tick keeps the tests' publications clear of it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (p->Shm().IsOpen() && p->Shm().HeartbeatTicks() == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return p;
}

inline void SetParam(Pulsetide& p, int index, double value) {
  p.GetParam(index)->Set(value);
  p.OnParamChange(index);
}

// A stereo block of constant level, processed separately or in place.
struct Block {
  explicit Block(int frames, double level = 0.0)
      : inL(static_cast<size_t>(frames), level),
        inR(static_cast<size_t>(frames), level),
        outL(static_cast<size_t>(frames)),
        outR(static_cast<size_t>(frames)) {}
  void Process(Pulsetide& p) {
    double* in[2] = {inL.data(), inR.data()};
    double* out[2] = {outL.data(), outR.data()};
    p.ProcessBlock(in, out, static_cast<int>(inL.size()));
  }
  double LastGain() const { return outL.back() / inL.back(); }
  std::vector<double> inL, inR, outL, outR;
};

// A read-write view of a test's registry segment, for inspecting and staging slot contents.
class RawRegistry {
 public:
  explicit RawRegistry(const char* name)
      : mObject(boost::interprocess::open_only, name, boost::interprocess::read_write),
        mRegion(mObject, boost::interprocess::read_write) {}
  SharedRegistry& Get() { return *static_cast<SharedRegistry*>(mRegion.get_address()); }
  RegistrySlot& Slot(int i) { return Get().slots[i]; }

 private:
  boost::interprocess::shared_memory_object mObject;
  boost::interprocess::mapped_region mRegion;
};

}  // namespace pulsetide::test
