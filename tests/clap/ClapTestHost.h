/*
 * Loads a built CLAP module, creates plug-in instances from its factory and plays the host side
 * for them. TestHost puts a pointer to itself in host_data and in the probe's ctx, so each static
 * callback reaches one object that counts notices, appends hook reports to calls and records
 * resize requests. Instance fetches the plug-in's extensions once, right after init, so tests
 * reach state, params, gui and the rest through plain fields. The stream, event and buffer classes
 * hand out CLAP structs whose ctx or pointers lead back into the object, so each must stay in
 * place while the plug-in uses that struct.
 */
#pragma once
// A small CLAP host of the tests' own: loads a built module with dlopen and drives it through
// the CLAP ABI only. It answers the private registry extension with a segment of the test's
// own, records the probe plug-in's hook reports and the editor's resize requests, and offers
// memory streams and event lists with the failure modes the tests need.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ClapAbi.h"
#include "ClapTestSeam.h"
#include "ProbeSeam.h"
#include "TestPlatform.h"

namespace pulsetide::test {

inline constexpr const char* kPluginId = "com.Velloran.Pulsetide";

// One loaded module, initialised once; it stays loaded for the whole test program.
class ClapModule {
 public:
  // A failed load keeps the loader's message in mError and leaves entry and factory null; a
  // missing clap_entry or a failed init also leaves the factory null but with mError empty, so
  // callers check Factory() and only print Error().
  explicit ClapModule(const char* path) : mPath(path), mModule(path) {
    if (!mModule.Handle()) {
      mError = mModule.Error();
      return;
    }
    mEntry = static_cast<const clap_plugin_entry_t*>(mModule.Symbol("clap_entry"));
    // init receives the module path and runs once per ClapModule; this class never calls deinit on
    // the entry.
    if (mEntry && mEntry->init(path))
      mFactory =
          static_cast<const clap_plugin_factory_t*>(mEntry->get_factory(CLAP_PLUGIN_FACTORY_ID));
  }
  const clap_plugin_entry_t* Entry() const { return mEntry; }
  const clap_plugin_factory_t* Factory() const { return mFactory; }
  const std::string& Path() const { return mPath; }
  const std::string& Error() const { return mError; }
  void* Handle() const { return mModule.Handle(); }
  void* Symbol(const char* name) const { return mModule.Symbol(name); }

 private:
  std::string mPath;
  std::string mError;
  LoadedModule mModule;
  const clap_plugin_entry_t* mEntry = nullptr;
  const clap_plugin_factory_t* mFactory = nullptr;
};

struct HookCall {
  std::string hook;
  double a = 0.0;
  double b = 0.0;
};

class TestHost {
 public:
  // An empty registryName makes GetExtension deny the registry extension, giving a host that names
  // no registry segment.
  explicit TestHost(std::string registryName = {}) : mRegistryName(std::move(registryName)) {
    mHost.clap_version = CLAP_VERSION_INIT;
    // Every callback recovers this object from host_data, so the TestHost must not move while a
    // plug-in holds its clap_host_t; copying is deleted below to keep that.
    mHost.host_data = this;
    mHost.name = "Pulsetide test host";
    mHost.vendor = "Velloran";
    mHost.url = "";
    mHost.version = "1.0";
    mHost.get_extension = &GetExtension;
    mHost.request_restart = [](const clap_host_t* h) {
      ++static_cast<TestHost*>(h->host_data)->restartRequests;
    };
    mLatency.changed = [](const clap_host_t* h) {
      ++static_cast<TestHost*>(h->host_data)->latencyChanges;
    };
    mHost.request_process = [](const clap_host_t*) {};
    mHost.request_callback = [](const clap_host_t* h) {
      ++static_cast<TestHost*>(h->host_data)->callbackRequests;
    };
    // segment_name points into mRegistryName's buffer, which stays valid because the string is
    // never changed after construction.
    mSeam.segment_name = mRegistryName.c_str();
    mProbe.ctx = this;
    // The hook name is copied into a std::string at once, so the plug-in's pointer need not
    // outlive the call.
    mProbe.record = [](void* ctx, const char* hook, double a, double b) {
      static_cast<TestHost*>(ctx)->calls.push_back({hook, a, b});
    };
    mGui.resize_hints_changed = [](const clap_host_t*) {};
    // Every request is logged, even one the host then refuses; acceptResize decides the answer, so
    // a test can make the host turn a size down.
    mGui.request_resize = [](const clap_host_t* h, uint32_t w, uint32_t hgt) {
      auto* self = static_cast<TestHost*>(h->host_data);
      self->resizeRequests.push_back({w, hgt});
      return self->acceptResize;
    };
    mGui.request_show = [](const clap_host_t*) { return false; };
    mGui.request_hide = [](const clap_host_t*) { return false; };
    mGui.closed = [](const clap_host_t*, bool) {};
  }
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  const clap_host_t* Host() const { return &mHost; }

  // Probe hook reports in arrival order; a and b hold whatever numbers the probe sent with each
  // hook, and tests slice it from a mark taken before the call under test.
  std::vector<HookCall> calls;
  std::vector<std::pair<uint32_t, uint32_t>> resizeRequests;
  bool acceptResize = true;
  int callbackRequests = 0;
  int restartRequests = 0;
  int latencyChanges = 0;
  // Read on every get_extension call, so changing it affects only later queries for the GUI
  // extension.
  bool offerGui = true;

  std::vector<std::string> Hooks() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.hook);
    return out;
  }

 private:
  // Ids are matched exactly with strcmp; any other id, and the registry id when no name was given,
  // yields null.
  static const void* GetExtension(const clap_host_t* host, const char* id) {
    auto* self = static_cast<TestHost*>(host->host_data);
    if (!std::strcmp(id, PT_CLAP_EXT_TEST_REGISTRY))
      return self->mRegistryName.empty() ? nullptr : &self->mSeam;
    if (!std::strcmp(id, PT_CLAP_EXT_TEST_PROBE)) return &self->mProbe;
    if (!std::strcmp(id, CLAP_EXT_GUI)) return self->offerGui ? &self->mGui : nullptr;
    if (!std::strcmp(id, CLAP_EXT_LATENCY)) return &self->mLatency;
    return nullptr;
  }

  std::string mRegistryName;
  clap_host_t mHost{};
  pt_clap_test_registry_t mSeam{};
  pt_clap_test_probe_t mProbe{};
  clap_host_gui_t mGui{};
  clap_host_latency_t mLatency{};
};

// One plug-in instance with its extensions, destroyed with the object.
class Instance {
 public:
  // Leaves plugin null when the module has no factory or creation fails, and initialised false
  // when init fails; extensions are still queried after a failed init. One the plug-in does not
  // offer stays null, and Value and Text use params without a check, so they need a plug-in that
  // offers parameters.
  Instance(const ClapModule& module, const TestHost& host, const char* id = kPluginId) {
    if (!module.Factory()) return;
    plugin = module.Factory()->create_plugin(module.Factory(), host.Host(), id);
    if (!plugin) return;
    initialised = plugin->init(plugin);
    ports = Ext<clap_plugin_audio_ports_t>(CLAP_EXT_AUDIO_PORTS);
    configs = Ext<clap_plugin_audio_ports_config_t>(CLAP_EXT_AUDIO_PORTS_CONFIG);
    params = Ext<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    state = Ext<clap_plugin_state_t>(CLAP_EXT_STATE);
    latency = Ext<clap_plugin_latency_t>(CLAP_EXT_LATENCY);
    tail = Ext<clap_plugin_tail_t>(CLAP_EXT_TAIL);
    render = Ext<clap_plugin_render_t>(CLAP_EXT_RENDER);
    gui = Ext<clap_plugin_gui_t>(CLAP_EXT_GUI);
  }
  ~Instance() {
    if (plugin) plugin->destroy(plugin);
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  template <class T>
  const T* Ext(const char* id) const {
    return static_cast<const T*>(plugin->get_extension(plugin, id));
  }

  // v starts at -1, so a get_value that fails without writing shows up as -1 beside the failed
  // expectation.
  double Value(clap_id id) const {
    double v = -1.0;
    EXPECT_TRUE(params->get_value(plugin, id, &v));
    return v;
  }
  // The zeroed buffer, with its full size given as capacity, yields an empty string when the call
  // writes nothing.
  std::string Text(clap_id id, double value) const {
    char buf[256] = {};
    EXPECT_TRUE(params->value_to_text(plugin, id, value, buf, sizeof(buf)));
    return buf;
  }

  const clap_plugin_t* plugin = nullptr;
  bool initialised = false;
  const clap_plugin_audio_ports_t* ports = nullptr;
  const clap_plugin_audio_ports_config_t* configs = nullptr;
  const clap_plugin_params_t* params = nullptr;
  const clap_plugin_state_t* state = nullptr;
  const clap_plugin_latency_t* latency = nullptr;
  const clap_plugin_tail_t* tail = nullptr;
  const clap_plugin_render_t* render = nullptr;
  const clap_plugin_gui_t* gui = nullptr;
};

// An output stream into memory that accepts at most maxPerWrite bytes per call, and fails with
// -1 (or returns 0) once failAfter bytes have been accepted.
class MemoryOStream {
 public:
  // Worked case: with maxPerWrite 16 and failAfter 32 the first write stores 16 bytes, the second
  // 16, and the third gets failResult and stores nothing.
  MemoryOStream() {
    mStream.ctx = this;
    mStream.write = [](const clap_ostream_t* s, const void* buffer, uint64_t size) -> int64_t {
      auto* self = static_cast<MemoryOStream*>(s->ctx);
      ++self->writes;
      if (self->bytes.size() >= self->failAfter) return self->failResult;
      uint64_t n = std::min<uint64_t>(size, self->maxPerWrite);
      // Clamping to the room left before failAfter keeps the stored total from passing it, so a
      // chunk that straddles the limit is stored only in part.
      n = std::min<uint64_t>(n, self->failAfter - self->bytes.size());
      const auto* p = static_cast<const uint8_t*>(buffer);
      self->bytes.insert(self->bytes.end(), p, p + n);
      return static_cast<int64_t>(n);
    };
  }
  const clap_ostream_t* Stream() const { return &mStream; }
  std::vector<uint8_t> bytes;
  uint64_t maxPerWrite = UINT64_MAX;
  uint64_t failAfter = UINT64_MAX;
  int64_t failResult = -1;
  int writes = 0;

 private:
  clap_ostream_t mStream{};
};

// An input stream over bytes that hands out at most maxPerRead bytes per call and ends with 0,
// or with -1 when errorAtEnd is set.
class MemoryIStream {
 public:
  // With 40 bytes and maxPerRead 3, thirteen reads return 3 bytes, the fourteenth returns the last
  // 1, and the next returns 0, or -1 when errorAtEnd is set.
  explicit MemoryIStream(std::vector<uint8_t> data) : bytes(std::move(data)) {
    mStream.ctx = this;
    mStream.read = [](const clap_istream_t* s, void* buffer, uint64_t size) -> int64_t {
      auto* self = static_cast<MemoryIStream*>(s->ctx);
      ++self->reads;
      const uint64_t left = self->bytes.size() - self->pos;
      // The end result comes only once every byte has been handed out, so errorAtEnd gives a
      // failure that follows a complete payload.
      if (left == 0) return self->errorAtEnd ? -1 : 0;
      const uint64_t n = std::min({size, left, self->maxPerRead});
      std::memcpy(buffer, self->bytes.data() + self->pos, n);
      self->pos += n;
      return static_cast<int64_t>(n);
    };
  }
  const clap_istream_t* Stream() const { return &mStream; }
  std::vector<uint8_t> bytes;
  uint64_t pos = 0;
  uint64_t maxPerRead = UINT64_MAX;
  bool errorAtEnd = false;
  int reads = 0;

 private:
  clap_istream_t mStream{};
};

// Parameter-value events (and anything else a test wants to slip in) for process and flush.
class EventList {
 public:
  EventList() {
    mList.ctx = this;
    mList.size = [](const clap_input_events_t* l) {
      return static_cast<uint32_t>(static_cast<const EventList*>(l->ctx)->mEvents.size());
    };
    mList.get = [](const clap_input_events_t* l, uint32_t i) -> const clap_event_header_t* {
      const auto* self = static_cast<const EventList*>(l->ctx);
      // An index past the end gives null rather than a read outside the vector.
      return i < self->mEvents.size() ? &self->mEvents[i].header : nullptr;
    };
    mOut.ctx = this;
    // Every output event is accepted and dropped, so nothing the plug-in sends out is kept.
    mOut.try_push = [](const clap_output_events_t*, const clap_event_header_t*) { return true; };
  }
  // type and space can be overridden to send a non-value event, or one from another event space,
  // in the same layout; the -1 fields stand for any note, port, channel and key, as in CLAP.
  void AddParam(clap_id id, double value, uint16_t type = CLAP_EVENT_PARAM_VALUE,
                uint16_t space = CLAP_CORE_EVENT_SPACE_ID) {
    clap_event_param_value_t e{};
    e.header.size = sizeof(e);
    e.header.space_id = space;
    e.header.type = type;
    e.param_id = id;
    e.note_id = -1;
    e.port_index = -1;
    e.channel = -1;
    e.key = -1;
    e.value = value;
    mEvents.push_back(e);
  }
  const clap_input_events_t* In() const { return &mList; }
  const clap_output_events_t* Out() const { return &mOut; }

 private:
  // Headers handed out by get point into this vector, so adding events after giving the list to
  // the plug-in can invalidate them.
  std::vector<clap_event_param_value_t> mEvents;
  clap_input_events_t mList{};
  clap_output_events_t mOut{};
};

// Stereo ports for one process call, 64-bit or 32-bit.
class StereoBuffers {
 public:
  // Four input channels and two input ports are always built; inputPorts only sets how many ports
  // the process struct announces. Only the width chosen by use64 gets data pointers, and those
  // point into the vectors' storage, so the vectors must keep their size.
  StereoBuffers(uint32_t frames, bool use64, uint32_t inputPorts = 1) : mFrames(frames) {
    for (auto& v : in64) v.assign(frames, 0.0);
    for (auto& v : out64) v.assign(frames, 0.0);
    for (auto& v : in32) v.assign(frames, 0.0f);
    for (auto& v : out32) v.assign(frames, 0.0f);
    for (int c = 0; c < 4; ++c) {
      mIn64Ptr[c] = in64[c].data();
      mIn32Ptr[c] = in32[c].data();
    }
    for (int c = 0; c < 2; ++c) {
      mOut64Ptr[c] = out64[c].data();
      mOut32Ptr[c] = out32[c].data();
    }
    for (uint32_t p = 0; p < 2; ++p) {
      inputs[p].channel_count = 2;
      // Port p reads channels 2p and 2p+1: port 0 is the main pair, port 1 the auxiliary pair.
      inputs[p].data64 = use64 ? &mIn64Ptr[p * 2] : nullptr;
      inputs[p].data32 = use64 ? nullptr : &mIn32Ptr[p * 2];
    }
    output.channel_count = 2;
    output.data64 = use64 ? mOut64Ptr : nullptr;
    output.data32 = use64 ? nullptr : mOut32Ptr;
    process.steady_time = -1;
    process.frames_count = frames;
    process.audio_inputs = inputs;
    process.audio_inputs_count = inputPorts;
    process.audio_outputs = &output;
    process.audio_outputs_count = 1;
    // Processing starts with an empty event list; a test swaps in its own EventList through
    // process.in_events.
    process.in_events = mNoEvents.In();
    process.out_events = mNoEvents.Out();
  }
  // Sets one sample of input channel ch (0, 1 main; 2, 3 auxiliary) in both widths.
  void SetInput(int ch, uint32_t i, double v) {
    in64[ch][i] = v;
    in32[ch][i] = static_cast<float>(v);
  }
  // Reads this object's own vectors, picking the width by whether output.data64 is set, so a test
  // that repoints the output at arrays of its own reads those arrays directly.
  double Out(int ch, uint32_t i) const {
    return output.data64 ? out64[ch][i] : static_cast<double>(out32[ch][i]);
  }
  uint32_t Frames() const { return mFrames; }

  std::vector<double> in64[4], out64[2];
  std::vector<float> in32[4], out32[2];
  clap_audio_buffer_t inputs[2]{};
  clap_audio_buffer_t output{};
  clap_process_t process{};

 private:
  uint32_t mFrames;
  double* mIn64Ptr[4]{};
  float* mIn32Ptr[4]{};
  double* mOut64Ptr[2]{};
  float* mOut32Ptr[2]{};
  EventList mNoEvents;
};

}  // namespace pulsetide::test
