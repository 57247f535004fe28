// The module's two exports: the CLAP entry record and the plug-in factory, with the one plug-in
// descriptor they hand out.

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "ClapAbi.h"
#include "IPlugCLAP.h"
#include "PulsetideConfig.h"

#if defined(_WIN32)
#define PT_CLAP_EXPORT __declspec(dllexport)
#else
#define PT_CLAP_EXPORT __attribute__((visibility("default")))
#endif

namespace iplug {

namespace {

const char* const clap_features[] = {"audio-effect", "modulation", "envelope", nullptr};

// The descriptor's storage lives as long as the module, so that a descriptor pointer a host or
// an instance holds stays valid whatever init and deinit calls follow.
const clap_plugin_descriptor_t kPluginDescStorage = {
    CLAP_VERSION_INIT,
    "com.Velloran.Pulsetide",
    "Pulsetide",
    "Velloran",
    "",
    "",
    "",
    pulsetide::kVersionString,
    "Inter-plugin transient envelope modulator",
    clap_features,
};

std::mutex sEntryMutex;  // serialises clap_init and clap_deinit
int sInitCount = 0;      // clap_init calls not yet matched by clap_deinit

}  // namespace

// The descriptor while the module is initialised, null outside init/deinit.
std::atomic<const clap_plugin_descriptor_t*> gPluginDesc{nullptr};
// The path the host passed to the latest clap_init.
std::string gPluginPath;

#if defined(_WIN32)
void* gHINSTANCE = nullptr;
#endif

namespace {

// [any, never concurrently with another entry call] A second init keeps one descriptor, made
// afresh, and counts the call so that the matching deinits balance.
bool CLAP_ABI clap_init(const char* path) {
  std::lock_guard<std::mutex> lock(sEntryMutex);
  try {
    gPluginPath = path ? path : "";
  } catch (...) {
    return false;
  }
  gPluginDesc.store(&kPluginDescStorage);
  ++sInitCount;
  return true;
}

// [any, never concurrently with another entry call] The last deinit forgets path and descriptor.
void CLAP_ABI clap_deinit() {
  std::lock_guard<std::mutex> lock(sEntryMutex);
  if (sInitCount > 0) --sInitCount;
  if (sInitCount > 0) return;
  gPluginPath.clear();
  gPluginDesc.store(nullptr);
}

// [any]
uint32_t CLAP_ABI clap_get_plugin_count(const clap_plugin_factory_t*) {
  return gPluginDesc.load() ? 1u : 0u;
}

// [any]
const clap_plugin_descriptor_t* CLAP_ABI clap_get_plugin_descriptor(const clap_plugin_factory_t*,
                                                                    uint32_t index) {
  return index == 0 ? gPluginDesc.load() : nullptr;
}

// [main] Makes the wrapper only; the plug-in itself is made when the host calls init.
const clap_plugin_t* CLAP_ABI clap_create_plugin(const clap_plugin_factory_t*,
                                                 const clap_host_t* host, const char* id) {
  const clap_plugin_descriptor_t* desc = gPluginDesc.load();
  if (!desc || !id || std::strcmp(id, desc->id) != 0) return nullptr;
  if (!host) return nullptr;
  auto* wrapper = new (std::nothrow) IPlugCLAP(desc, host);
  return wrapper ? wrapper->ClapPlugin() : nullptr;
}

}  // namespace

}  // namespace iplug

extern "C" {

PT_CLAP_EXPORT extern const clap_plugin_factory_t clap_factory;
PT_CLAP_EXPORT extern const clap_plugin_entry_t clap_entry;

const clap_plugin_factory_t clap_factory = {
    iplug::clap_get_plugin_count,
    iplug::clap_get_plugin_descriptor,
    iplug::clap_create_plugin,
};

// [any]
static const void* CLAP_ABI clap_get_factory(const char* id) {
  return (id && std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) == 0) ? &clap_factory : nullptr;
}

const clap_plugin_entry_t clap_entry = {
    CLAP_VERSION_INIT,
    iplug::clap_init,
    iplug::clap_deinit,
    clap_get_factory,
};

}  // extern "C"

#if defined(_WIN32)
extern "C" int __stdcall DllMain(void* instance, unsigned long reason, void* reserved) {
  (void)reason;
  (void)reserved;
  iplug::gHINSTANCE = instance;
  return 1;
}
#endif
