// The CLAP side of pulsetide-render: loads a .clap module through its exported clap_entry, finds
// the Pulsetide plug-in in its factory, and drives instances through the CLAP lifecycle (init,
// state, activate, start_processing, process, stop_processing, deactivate, destroy) as an
// offline host would.

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ClapAbi.h"
#include "ClapTestSeam.h"
#include "RenderHost.h"
#include "SharedLibrary.h"
#include "StateChunk.h"

namespace pulsetide::render {

namespace {

// The descriptor with this id is the one Open looks for in the factory.
constexpr char kPluginId[] = "com.Velloran.Pulsetide";

// A loaded module with its entry initialised. Shared by the host object and every instance, so
// that deinit and unloading come after the last instance is destroyed.
class ClapModule {
 public:
  // Open checks the path, loads the library, validates and initialises clap_entry, then finds the
  // factory and descriptor. Every early return drops the only shared_ptr, so the destructor undoes
  // whatever step was already reached.
  static std::shared_ptr<ClapModule> Open(const std::string& path, const HostSettings&,
                                          std::string& error) {
    std::error_code ec;
    // The error_code form keeps filesystem errors from throwing; a missing path gets its own
    // message.
    if (!std::filesystem::is_regular_file(path, ec)) {
      error = "module '" + path + "' not found";
      return nullptr;
    }
    // The absolute path goes to clap_init, as hosts pass it.
    const std::string full = std::filesystem::absolute(path, ec).string();
    // The constructor is private, so make_shared cannot reach it.
    auto module = std::shared_ptr<ClapModule>(new ClapModule());
    std::string loadError;
    module->mHandle = LoadSharedLibrary(path, loadError);
    if (!module->mHandle) {
      error = "cannot load '" + path + "': " + loadError;
      return nullptr;
    }
    const auto* entry =
        static_cast<const clap_plugin_entry_t*>(SharedLibrarySymbol(module->mHandle, "clap_entry"));
    if (!entry) {
      error = "'" + path + "' is not a CLAP module (it exports no clap_entry)";
      return nullptr;
    }
    // All three entry functions are required before any of them is called.
    if (entry->clap_version.major < 1 || !entry->init || !entry->deinit || !entry->get_factory) {
      error = "'" + path + "' has an unusable clap_entry (CLAP version " +
              std::to_string(entry->clap_version.major) + "." +
              std::to_string(entry->clap_version.minor) + ")";
      return nullptr;
    }
    if (!entry->init(full.c_str())) {
      error = "the module '" + path + "' refused to initialise";
      return nullptr;
    }
    // mEntry is set only after init succeeded, so the destructor calls deinit only for an
    // initialised entry.
    module->mEntry = entry;
    module->mFactory =
        static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    if (!module->mFactory || !module->mFactory->get_plugin_count ||
        !module->mFactory->get_plugin_descriptor || !module->mFactory->create_plugin) {
      error = "the module '" + path + "' offers no CLAP plug-in factory";
      return nullptr;
    }
    const uint32_t count = module->mFactory->get_plugin_count(module->mFactory);
    // The first descriptor whose id matches wins; the loop stops once mDesc is set.
    for (uint32_t i = 0; i < count && !module->mDesc; ++i) {
      const clap_plugin_descriptor_t* desc =
          module->mFactory->get_plugin_descriptor(module->mFactory, i);
      if (desc && desc->id && std::strcmp(desc->id, kPluginId) == 0) module->mDesc = desc;
    }
    if (!module->mDesc) {
      error = "the module '" + path + "' does not hold the plug-in " + kPluginId;
      return nullptr;
    }
    return module;
  }

  // Runs when the last holder lets go; instances keep a shared_ptr, so deinit and unloading wait
  // for them.
  ~ClapModule() {
    if (mEntry) mEntry->deinit();
    CloseSharedLibrary(mHandle);
  }
  ClapModule(const ClapModule&) = delete;
  ClapModule& operator=(const ClapModule&) = delete;

  const clap_plugin_factory_t* Factory() const { return mFactory; }
  const clap_plugin_descriptor_t* Descriptor() const { return mDesc; }

 private:
  ClapModule() = default;

  void* mHandle = nullptr;
  const clap_plugin_entry_t* mEntry = nullptr;
  const clap_plugin_factory_t* mFactory = nullptr;
  const clap_plugin_descriptor_t* mDesc = nullptr;
};

// ---- Host callbacks ----

const void* CLAP_ABI HostGetExtension(const clap_host_t* host, const char* id);
// Restart, process and callback requests are ignored; the offline render drives every call itself.
void CLAP_ABI HostRequestNothing(const clap_host_t*) {}

// ---- Event lists: nothing goes in, whatever comes out is dropped ----

uint32_t CLAP_ABI NoEventsSize(const clap_input_events_t*) {
  return 0;
}
const clap_event_header_t* CLAP_ABI NoEventsGet(const clap_input_events_t*, uint32_t) {
  return nullptr;
}
bool CLAP_ABI DropEvent(const clap_output_events_t*, const clap_event_header_t*) {
  return true;
}

// The input list reports zero events, and the output list accepts and discards each one it is
// given.
const clap_input_events_t kNoInputEvents = {nullptr, NoEventsSize, NoEventsGet};
const clap_output_events_t kDroppedOutputEvents = {nullptr, DropEvent};

// ---- State stream over a byte buffer ----

struct ByteReader {
  const std::vector<uint8_t>* bytes;
  std::size_t pos;
};

// Copies at most `size` bytes and returns the count. With 10 bytes left, a request for 64 returns
// 10 and the next returns 0, which ends the stream.
int64_t CLAP_ABI ReadBytes(const clap_istream_t* stream, void* buffer, uint64_t size) {
  auto* reader = static_cast<ByteReader*>(stream->ctx);
  const std::size_t left = reader->bytes->size() - reader->pos;
  const std::size_t n = size < left ? static_cast<std::size_t>(size) : left;
  if (n > 0) std::memcpy(buffer, reader->bytes->data() + reader->pos, n);
  reader->pos += n;
  return static_cast<int64_t>(n);
}

// One plug-in instance. mHost.host_data points at this object, so it must not be copied or moved
// while the plug-in lives.
class ClapInstance final : public RenderInstance {
 public:
  ClapInstance(std::shared_ptr<ClapModule> module, const HostSettings& settings)
      : mModule(std::move(module)), mSettings(settings) {
    // mHost is complete before create_plugin receives it in Start.
    mHost.clap_version = CLAP_VERSION_INIT;
    mHost.host_data = this;
    mHost.name = "pulsetide-render";
    mHost.vendor = "Velloran";
    mHost.url = "";
    mHost.version = "1.1.0";
    mHost.get_extension = HostGetExtension;
    mHost.request_restart = HostRequestNothing;
    mHost.request_process = HostRequestNothing;
    mHost.request_callback = HostRequestNothing;
    // The seam points into mSettings' string, so it stays valid for the instance's lifetime.
    mSeam.segment_name = mSettings.registryName.c_str();
  }

  // Teardown runs in reverse lifecycle order; the flags skip stages that were never reached, so a
  // Start that fails partway leaves the cleanup here.
  ~ClapInstance() override {
    if (!mPlugin) return;
    if (mProcessing) mPlugin->stop_processing(mPlugin);
    if (mActive) mPlugin->deactivate(mPlugin);
    mPlugin->destroy(mPlugin);
  }
  ClapInstance(const ClapInstance&) = delete;
  ClapInstance& operator=(const ClapInstance&) = delete;

  bool Start(const InstanceSetup& setup, std::string& error) {
    const clap_plugin_factory_t* factory = mModule->Factory();
    mPlugin = factory->create_plugin(factory, &mHost, mModule->Descriptor()->id);
    if (!mPlugin) {
      error = "the module did not create the plug-in";
      return false;
    }
    if (!mPlugin->init(mPlugin)) {
      error = "the plug-in failed to initialise";
      // After a failed init the plug-in is destroyed here and nulled, so the destructor does
      // nothing.
      mPlugin->destroy(mPlugin);
      mPlugin = nullptr;
      return false;
    }
    // Ports are checked and state is loaded while the plug-in is still inactive.
    if (!CheckPorts(error) || !LoadState(setup, error)) return false;

    // Offline mode is requested only when the plug-in offers the render extension.
    if (const auto* render = static_cast<const clap_plugin_render_t*>(
            mPlugin->get_extension(mPlugin, CLAP_EXT_RENDER));
        render && render->set)
      render->set(mPlugin, CLAP_RENDER_OFFLINE);

    // Activation fixes block sizes from 1 to maxBlockFrames, so each Process call must stay within
    // that range.
    if (!mPlugin->activate(mPlugin, mSettings.sampleRate, 1, mSettings.maxBlockFrames)) {
      error = "the plug-in refused to activate at " + std::to_string(mSettings.sampleRate) + " Hz";
      return false;
    }
    // Each flag is set right after its step succeeds, so the destructor undoes exactly the steps
    // taken.
    mActive = true;
    if (!mPlugin->start_processing(mPlugin)) {
      error = "the plug-in refused to start processing";
      return false;
    }
    mProcessing = true;
    return true;
  }

  // Asked anew on each call; 0 when the extension or its getter is absent. It needs a plug-in that
  // Start created.
  uint32_t Latency() const override {
    const auto* latency = static_cast<const clap_plugin_latency_t*>(
        mPlugin->get_extension(mPlugin, CLAP_EXT_LATENCY));
    return latency && latency->get ? latency->get(mPlugin) : 0;
  }

  bool Process(const double* const in[2], double* const out[2], uint32_t frames,
               int64_t position) override {
    // The plug-in only reads its inputs; the ABI's pointer type has no const.
    double* inputs[2] = {const_cast<double*>(in[0]), const_cast<double*>(in[1])};
    double* outputs[2] = {out[0], out[1]};
    // data32 is null and data64 holds the channels, so the plug-in processes in double precision;
    // the latency and constant-mask fields are 0.
    const clap_audio_buffer_t input = {nullptr, inputs, 2, 0, 0};
    clap_audio_buffer_t output = {nullptr, outputs, 2, 0, 0};
    clap_process_t process{};
    // steady_time counts frames since the first call, advanced after each block.
    process.steady_time = mSteadyTime;
    process.frames_count = frames;
    // The transport plays from the start of the render, on a timeline in seconds.
    clap_event_transport_t transport{};
    transport.header.size = sizeof(transport);
    transport.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
    transport.header.type = CLAP_EVENT_TRANSPORT;
    transport.flags = CLAP_TRANSPORT_IS_PLAYING | CLAP_TRANSPORT_HAS_SECONDS_TIMELINE;
    // The frame position becomes CLAP fixed-point seconds: frame 48000 at 48000 Hz is 1 ×
    // CLAP_SECTIME_FACTOR.
    transport.song_pos_seconds = static_cast<clap_sectime>(
        std::llround(static_cast<double>(position) / mSettings.sampleRate *
                     static_cast<double>(CLAP_SECTIME_FACTOR)));
    process.transport = &transport;
    process.audio_inputs = &input;
    process.audio_outputs = &output;
    process.audio_inputs_count = 1;
    process.audio_outputs_count = 1;
    process.in_events = &kNoInputEvents;
    process.out_events = &kDroppedOutputEvents;
    const clap_process_status status = mPlugin->process(mPlugin, &process);
    mSteadyTime += frames;
    // Every status except CLAP_PROCESS_ERROR counts as success.
    return status != CLAP_PROCESS_ERROR;
  }

  // Only the test-registry extension is answered, and only when a registry name is set; every
  // other id gets null.
  const void* Extension(const char* id) const {
    if (id && !mSettings.registryName.empty() && std::strcmp(id, PT_CLAP_EXT_TEST_REGISTRY) == 0)
      return &mSeam;
    return nullptr;
  }

 private:
  // The render feeds one stereo input and reads one stereo output.
  bool CheckPorts(std::string& error) const {
    const auto* ports = static_cast<const clap_plugin_audio_ports_t*>(
        mPlugin->get_extension(mPlugin, CLAP_EXT_AUDIO_PORTS));
    if (!ports || !ports->count || !ports->get) {
      error = "the plug-in offers no audio ports";
      return false;
    }
    // Port 0 is checked once for inputs and once for outputs, and each must have exactly two
    // channels.
    for (bool isInput : {true, false}) {
      clap_audio_port_info_t info{};
      if (ports->count(mPlugin, isInput) < 1 || !ports->get(mPlugin, 0, isInput, &info) ||
          info.channel_count != 2) {
        error = std::string("the plug-in has no stereo main ") + (isInput ? "input" : "output");
        return false;
      }
    }
    return true;
  }

  bool LoadState(const InstanceSetup& setup, std::string& error) const {
    const auto* state =
        static_cast<const clap_plugin_state_t*>(mPlugin->get_extension(mPlugin, CLAP_EXT_STATE));
    if (!state || !state->load) {
      error = "the plug-in offers no state extension";
      return false;
    }
    // The extension bytes follow the chunk, and the plug-in reads both from one stream in a single
    // load call.
    std::vector<uint8_t> chunk = BuildStateChunk(setup);
    const std::vector<uint8_t> extension = BuildStateExtension(setup);
    chunk.insert(chunk.end(), extension.begin(), extension.end());
    // The reader lives on the stack and is used only during the load call.
    ByteReader reader{&chunk, 0};
    const clap_istream_t stream = {&reader, ReadBytes};
    if (!state->load(mPlugin, &stream)) {
      error = "the plug-in refused its state";
      return false;
    }
    return true;
  }

  std::shared_ptr<ClapModule> mModule;
  HostSettings mSettings;
  clap_host_t mHost{};
  pt_clap_test_registry_t mSeam{};
  const clap_plugin_t* mPlugin = nullptr;
  bool mActive = false;
  bool mProcessing = false;
  int64_t mSteadyTime = 0;
};

// Recovers the instance from host_data, so each plug-in sees its own instance's extensions.
const void* CLAP_ABI HostGetExtension(const clap_host_t* host, const char* id) {
  if (!host || !host->host_data) return nullptr;
  return static_cast<const ClapInstance*>(host->host_data)->Extension(id);
}

}  // namespace

// The generic module host is given the CLAP module and instance types; it creates them.
std::unique_ptr<RenderHost> MakeClapRenderHost(const HostSettings& settings) {
  return std::make_unique<ModuleRenderHost<ClapModule, ClapInstance>>(settings);
}

}  // namespace pulsetide::render
