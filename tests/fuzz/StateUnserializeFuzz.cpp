// Pulsetide::UnserializeState over arbitrary bytes. Whatever the input, the reader must stay
// inside the chunk, a refused state must change nothing, and the instance must afterwards save a
// well-formed current chunk that reads back whole.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "FuzzRegistry.h"
#include "IByteChunk.h"
#include "Pulsetide.h"

namespace {

struct Fixture {
  pulsetide::fuzz::FuzzRegistry registry{"state"};
  std::unique_ptr<iplug::IPluginBase> plug;
  Fixture() {
    iplug::InstanceInfo info;
    info.registryName = registry.Name();
    plug = iplug::MakePlug(info);
  }
  ~Fixture() { plug.reset(); }  // before the segment is removed
};

Fixture& Get() {
  static Fixture sFixture;
  return sFixture;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  iplug::IPluginBase* plug = Get().plug.get();
  if (!plug) __builtin_trap();
  iplug::IByteChunk chunk;
  if (chunk.PutBytes(data, static_cast<int>(size)) < 0) return 0;
  iplug::IByteChunk before;
  if (!plug->SerializeState(before)) __builtin_trap();
  const int pos = plug->UnserializeState(chunk, 0);
  if (pos > chunk.Size()) __builtin_trap();
  if (pos < 0) {
    iplug::IByteChunk after;
    if (!plug->SerializeState(after) || after.Size() != before.Size() ||
        std::memcmp(after.GetData(), before.GetData(), static_cast<size_t>(before.Size())) != 0)
      __builtin_trap();
  }

  for (int i = 0; i < plug->NParams(); ++i) {
    const iplug::IParam* p = plug->GetParam(i);
    const double v = p->Value();
    if (!std::isfinite(v) || v < p->GetMin() || v > p->GetMax()) __builtin_trap();
  }

  iplug::IByteChunk saved;
  if (!plug->SerializeState(saved) || saved.Size() != pulsetide::Pulsetide::kStateSize)
    __builtin_trap();
  if (plug->UnserializeState(saved, 0) != pulsetide::Pulsetide::kStateSize) __builtin_trap();
  return 0;
}
