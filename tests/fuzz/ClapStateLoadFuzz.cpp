// state.load of the CLAP module through its ABI, with a stream over arbitrary bytes handed out
// in pieces of varying size. Whatever the input, a load that fails must change nothing, the
// instance must afterwards save exactly one current chunk, and its parameters must stay finite
// and in range.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ClapAbi.h"
#include "ClapTestSeam.h"
#include "FuzzRegistry.h"

extern "C" const clap_plugin_entry_t clap_entry;

namespace {

struct Fixture {
  pulsetide::fuzz::FuzzRegistry registry{"clap"};
  pt_clap_test_registry_t seam{};
  clap_host_t host{};
  const clap_plugin_t* plugin = nullptr;
  const clap_plugin_state_t* state = nullptr;
  const clap_plugin_params_t* params = nullptr;

  Fixture() {
    seam.segment_name = registry.Name();
    host.clap_version = CLAP_VERSION_INIT;
    host.host_data = this;
    host.name = "fuzz";
    host.vendor = host.url = host.version = "";
    host.get_extension = [](const clap_host_t* h, const char* id) -> const void* {
      auto* self = static_cast<Fixture*>(h->host_data);
      return std::strcmp(id, PT_CLAP_EXT_TEST_REGISTRY) == 0 ? &self->seam : nullptr;
    };
    host.request_restart = host.request_process = host.request_callback = [](const clap_host_t*) {};
    if (!clap_entry.init("fuzz")) return;
    const auto* factory =
        static_cast<const clap_plugin_factory_t*>(clap_entry.get_factory(CLAP_PLUGIN_FACTORY_ID));
    plugin = factory->create_plugin(factory, &host, "com.Velloran.Pulsetide");
    if (!plugin || !plugin->init(plugin)) return;
    state = static_cast<const clap_plugin_state_t*>(plugin->get_extension(plugin, CLAP_EXT_STATE));
    params =
        static_cast<const clap_plugin_params_t*>(plugin->get_extension(plugin, CLAP_EXT_PARAMS));
  }
  ~Fixture() {
    if (plugin) plugin->destroy(plugin);  // before the segment is removed
    clap_entry.deinit();
  }
};

Fixture& Get() {
  static Fixture sFixture;
  return sFixture;
}

struct Stream {
  const uint8_t* data;
  size_t size;
  size_t pos;
  size_t piece;
  bool failAtEnd;
};

int64_t Read(const clap_istream_t* s, void* buffer, uint64_t size) {
  auto* st = static_cast<Stream*>(s->ctx);
  if (st->pos == st->size) return st->failAtEnd ? -1 : 0;
  const size_t n = std::min<size_t>({static_cast<size_t>(size), st->size - st->pos, st->piece});
  std::memcpy(buffer, st->data + st->pos, n);
  st->pos += n;
  return static_cast<int64_t>(n);
}

int64_t Write(const clap_ostream_t* s, const void* buffer, uint64_t size) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  auto* sink = static_cast<std::vector<uint8_t>*>(s->ctx);
  sink->insert(sink->end(), bytes, bytes + size);
  return static_cast<int64_t>(size);
}

// A saved state: the 184-byte chunk, then the 16-byte extension that carries the Timing.
constexpr size_t kSavedStateSize = 184 + 16;

std::vector<uint8_t> Save(const Fixture& f) {
  std::vector<uint8_t> saved;
  const clap_ostream_t out{&saved, Write};
  if (!f.state->save(f.plugin, &out) || saved.size() != kSavedStateSize) __builtin_trap();
  return saved;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = Get();
  if (!f.state || !f.params) __builtin_trap();
  // The first byte shapes the stream: the piece size per read and whether it ends in an error.
  const uint8_t shape = size ? data[0] : 0;
  Stream st{size ? data + 1 : data, size ? size - 1 : 0, 0, static_cast<size_t>(shape & 0x7F) + 1,
            (shape & 0x80) != 0};
  const clap_istream_t in{&st, Read};
  const std::vector<uint8_t> before = Save(f);
  if (!f.state->load(f.plugin, &in) && Save(f) != before) __builtin_trap();

  for (uint32_t i = 0; i < f.params->count(f.plugin); ++i) {
    clap_param_info_t info;
    double v = 0.0;
    if (!f.params->get_info(f.plugin, i, &info) || !f.params->get_value(f.plugin, i, &v))
      __builtin_trap();
    if (!std::isfinite(v) || v < info.min_value || v > info.max_value) __builtin_trap();
  }

  Save(f);
  return 0;
}
