/*
 * Adapts one plug-in instance to the CLAP plug-in ABI: each C function in the anonymous namespace
 * recovers its IPlugCLAP through From and forwards to a member, and GetExtension hands out static
 * tables of those functions. Init creates the plug-in and caches the host's extensions. Activate
 * sizes the scratch buffers and must come before Process, which applies incoming parameter events
 * and cuts the host block into parts no longer than the activated size. Editor messages are
 * handled on the main thread, and parameter edits wait in mEditorEvents until Process or
 * ParamFlush pushes them to the host.
 */
#include "IPlugCLAP.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <numeric>

#include "ClapTestSeam.h"

namespace iplug {

namespace {

// Width goes in the high 32 bits and height in the low 32, so one atomic value holds both and one
// compare tests both; 800 by 600 packs to (800 << 32) | 600.
uint64_t PackSize(uint32_t width, uint32_t height) {
  return (static_cast<uint64_t>(width) << 32) | height;
}

// Host sizes are unsigned; values above INT_MAX are clamped rather than wrapped, so 0xFFFFFFFF
// becomes 2147483647 instead of a negative int.
int ToInt(uint32_t v) {
  return static_cast<int>(std::min<uint32_t>(v, INT_MAX));
}

// Continuous parameters travel as 0..1; enumerations in their own range.
bool ExposedPlain(const IParam& param) {
  // Every other parameter type is reported in 0..1, so each host-facing value crossing this
  // wrapper converts with SetNormalized, GetNormalized, ToNormalized or FromNormalized.
  return param.Type() == IParam::EParamType::kTypeEnum;
}

// Any count other than 1 or 2 gets a null port type, which leaves the port untyped for the host.
const char* PortType(int channels) {
  if (channels == 1) return CLAP_PORT_MONO;
  if (channels == 2) return CLAP_PORT_STEREO;
  return nullptr;
}

// snprintf truncates to size and terminates the result, and a null source is written as an empty
// name.
void CopyName(char* dst, size_t size, const char* src) {
  std::snprintf(dst, size, "%s", src ? src : "");
}

// ---- C entry points: each finds its wrapper and absorbs a foreign or null record ----

// [main]
bool CLAP_ABI PluginInit(const clap_plugin_t* plugin) {
  // A null or foreign record yields a null self, and the call reports failure instead of
  // dereferencing it.
  IPlugCLAP* self = IPlugCLAP::From(plugin);
  return self && self->Init();
}

// [main]
void CLAP_ABI PluginDestroy(const clap_plugin_t* plugin) {
  // From returns null for a foreign record, and deleting null does nothing.
  delete IPlugCLAP::From(plugin);
}

// [main]
bool CLAP_ABI PluginActivate(const clap_plugin_t* plugin, double sampleRate, uint32_t minFrames,
                             uint32_t maxFrames) {
  IPlugCLAP* self = IPlugCLAP::From(plugin);
  return self && self->Activate(sampleRate, minFrames, maxFrames);
}

// [main]
void CLAP_ABI PluginDeactivate(const clap_plugin_t* plugin) {
  if (IPlugCLAP* self = IPlugCLAP::From(plugin)) self->Deactivate();
}

// [audio] Nothing of the plug-in runs here.
bool CLAP_ABI PluginStartProcessing(const clap_plugin_t*) {
  // Reports success unconditionally, so the host may start processing whenever the instance is
  // active.
  return true;
}

// [audio] Nothing of the plug-in runs here.
void CLAP_ABI PluginStopProcessing(const clap_plugin_t*) {}

// [audio]
void CLAP_ABI PluginReset(const clap_plugin_t* plugin) {
  if (IPlugCLAP* self = IPlugCLAP::From(plugin)) self->Reset();
}

// [audio]
clap_process_status CLAP_ABI PluginProcess(const clap_plugin_t* plugin,
                                           const clap_process_t* process) {
  IPlugCLAP* self = IPlugCLAP::From(plugin);
  return self ? self->Process(process) : CLAP_PROCESS_ERROR;
}

// [any]
const void* CLAP_ABI PluginGetExtension(const clap_plugin_t* plugin, const char* id) {
  const IPlugCLAP* self = IPlugCLAP::From(plugin);
  return self ? self->GetExtension(id) : nullptr;
}

// [main]
void CLAP_ABI PluginOnMainThread(const clap_plugin_t* plugin) {
  if (IPlugCLAP* self = IPlugCLAP::From(plugin)) self->OnMainThread();
}

// [main]
void CLAP_ABI TimerSupportOnTimer(const clap_plugin_t* plugin, clap_id timerId) {
  if (IPlugCLAP* self = IPlugCLAP::From(plugin)) self->OnTimer(timerId);
}

// Shares the GUI table's build condition: GetExtension offers it only when PT_WITH_EDITOR is set.
[[maybe_unused]] const clap_plugin_timer_support_t kTimerSupport = {TimerSupportOnTimer};

// ---- audio-ports ----

// [main]
uint32_t CLAP_ABI AudioPortsCount(const clap_plugin_t* plugin, bool isInput) {
  const IPlugCLAP* self = IPlugCLAP::From(plugin);
  return self ? self->AudioPortCount(isInput) : 0;
}

// [main]
bool CLAP_ABI AudioPortsGet(const clap_plugin_t* plugin, uint32_t index, bool isInput,
                            clap_audio_port_info_t* info) {
  const IPlugCLAP* self = IPlugCLAP::From(plugin);
  return self && self->AudioPortInfo(index, isInput, info);
}

const clap_plugin_audio_ports_t kAudioPorts = {AudioPortsCount, AudioPortsGet};

// ---- audio-ports-config ----

// [main]
uint32_t CLAP_ABI ConfigsCount(const clap_plugin_t* plugin) {
  const IPlugCLAP* self = IPlugCLAP::From(plugin);
  return self ? self->ConfigCount() : 0;
}

// [main]
bool CLAP_ABI ConfigsGet(const clap_plugin_t* plugin, uint32_t index,
                         clap_audio_ports_config_t* config) {
  const IPlugCLAP* self = IPlugCLAP::From(plugin);
  return self && self->ConfigInfo(index, config);
}

// [main, plug-in inactive]
bool CLAP_ABI ConfigsSelect(const clap_plugin_t* plugin, clap_id configId) {
  IPlugCLAP* self = IPlugCLAP::From(plugin);
  return self && self->SelectConfig(configId);
}

const clap_plugin_audio_ports_config_t kAudioPortsConfig = {ConfigsCount, ConfigsGet,
                                                            ConfigsSelect};

// ---- params ----

// [main]
uint32_t CLAP_ABI ParamsCount(const clap_plugin_t* plugin) {
  const IPlugCLAP* self = IPlugCLAP::From(plugin);
  return self ? self->ParamCount() : 0;
}

// [main]
bool CLAP_ABI ParamsGetInfo(const clap_plugin_t* plugin, uint32_t index, clap_param_info_t* info) {
  const IPlugCLAP* self = IPlugCLAP::From(plugin);
  return self && self->ParamInfo(index, info);
}

// [main]
bool CLAP_ABI ParamsGetValue(const clap_plugin_t* plugin, clap_id id, double* out) {
  const IPlugCLAP* self = IPlugCLAP::From(plugin);
  return self && self->ParamValue(id, out);
}

// [main]
bool CLAP_ABI ParamsValueToText(const clap_plugin_t* plugin, clap_id id, double value, char* out,
                                uint32_t capacity) {
  const IPlugCLAP* self = IPlugCLAP::From(plugin);
  return self && self->ParamValueToText(id, value, out, capacity);
}

// [main]
bool CLAP_ABI ParamsTextToValue(const clap_plugin_t* plugin, clap_id id, const char* text,
                                double* out) {
  const IPlugCLAP* self = IPlugCLAP::From(plugin);
  return self && self->ParamTextToValue(id, text, out);
}

// [audio while active and not processing; main while inactive]
void CLAP_ABI ParamsFlush(const clap_plugin_t* plugin, const clap_input_events_t* in,
                          const clap_output_events_t* out) {
  if (IPlugCLAP* self = IPlugCLAP::From(plugin)) self->ParamFlush(in, out);
}

const clap_plugin_params_t kParams = {ParamsCount,       ParamsGetInfo,     ParamsGetValue,
                                      ParamsValueToText, ParamsTextToValue, ParamsFlush};

// ---- state ----

// [main]
bool CLAP_ABI StateSave(const clap_plugin_t* plugin, const clap_ostream_t* stream) {
  const IPlugCLAP* self = IPlugCLAP::From(plugin);
  return self && self->SaveState(stream);
}

// [main]
bool CLAP_ABI StateLoad(const clap_plugin_t* plugin, const clap_istream_t* stream) {
  IPlugCLAP* self = IPlugCLAP::From(plugin);
  return self && self->LoadState(stream);
}

const clap_plugin_state_t kState = {StateSave, StateLoad};

// ---- latency, tail, render ----

// [main]
uint32_t CLAP_ABI LatencyGet(const clap_plugin_t* plugin) {
  const IPlugCLAP* self = IPlugCLAP::From(plugin);
  return self ? self->Latency() : 0;
}

const clap_plugin_latency_t kLatency = {LatencyGet};

// [main, audio]
uint32_t CLAP_ABI TailGet(const clap_plugin_t* plugin) {
  const IPlugCLAP* self = IPlugCLAP::From(plugin);
  return self ? self->Tail() : 0;
}

const clap_plugin_tail_t kTail = {TailGet};

// [main]
bool CLAP_ABI RenderHasHardRealtimeRequirement(const clap_plugin_t*) {
  return false;
}

// [main]
bool CLAP_ABI RenderSet(const clap_plugin_t* plugin, clap_plugin_render_mode mode) {
  IPlugCLAP* self = IPlugCLAP::From(plugin);
  return self && self->SetRenderMode(mode);
}

const clap_plugin_render_t kRender = {RenderHasHardRealtimeRequirement, RenderSet};

// ---- gui ----

// [main]
bool CLAP_ABI GuiIsApiSupported(const clap_plugin_t*, const char* api, bool isFloating) {
  return IPlugCLAP::IsGuiApiSupported(api, isFloating);
}

// [main]
bool CLAP_ABI GuiGetPreferredApi(const clap_plugin_t*, const char** api, bool* isFloating) {
  if (!api || !isFloating) return false;
  *api = IPlugCLAP::WindowApi();
  *isFloating = false;
  return true;
}

// [main]
bool CLAP_ABI GuiCreate(const clap_plugin_t* plugin, const char* api, bool isFloating) {
  IPlugCLAP* self = IPlugCLAP::From(plugin);
  return self && self->GuiCreate(api, isFloating);
}

// [main]
void CLAP_ABI GuiDestroy(const clap_plugin_t* plugin) {
  if (IPlugCLAP* self = IPlugCLAP::From(plugin)) self->GuiDestroy();
}

// [main]
bool CLAP_ABI GuiSetScale(const clap_plugin_t* plugin, double scale) {
  IPlugCLAP* self = IPlugCLAP::From(plugin);
  return self && self->GuiSetScale(scale);
}

// [main]
bool CLAP_ABI GuiGetSize(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height) {
  const IPlugCLAP* self = IPlugCLAP::From(plugin);
  return self && self->GuiGetSize(width, height);
}

// [main]
bool CLAP_ABI GuiCanResize(const clap_plugin_t* plugin) {
  return IPlugCLAP::From(plugin) != nullptr;
}

// [main]
bool CLAP_ABI GuiGetResizeHints(const clap_plugin_t* plugin, clap_gui_resize_hints_t* hints) {
  const IPlugCLAP* self = IPlugCLAP::From(plugin);
  return self && self->GuiGetResizeHints(hints);
}

// [main]
bool CLAP_ABI GuiAdjustSize(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height) {
  const IPlugCLAP* self = IPlugCLAP::From(plugin);
  return self && self->GuiAdjustSize(width, height);
}

// [main]
bool CLAP_ABI GuiSetSize(const clap_plugin_t* plugin, uint32_t width, uint32_t height) {
  IPlugCLAP* self = IPlugCLAP::From(plugin);
  return self && self->GuiSetSize(width, height);
}

// [main]
bool CLAP_ABI GuiSetParent(const clap_plugin_t* plugin, const clap_window_t* window) {
  IPlugCLAP* self = IPlugCLAP::From(plugin);
  return self && self->GuiSetParent(window);
}

// [main] Floating windows are not offered.
bool CLAP_ABI GuiSetTransient(const clap_plugin_t*, const clap_window_t*) {
  return false;
}

// [main] Floating windows are not offered.
void CLAP_ABI GuiSuggestTitle(const clap_plugin_t*, const char*) {}

// [main]
bool CLAP_ABI GuiShow(const clap_plugin_t* plugin) {
  IPlugCLAP* self = IPlugCLAP::From(plugin);
  return self && self->GuiShow();
}

// [main]
bool CLAP_ABI GuiHide(const clap_plugin_t* plugin) {
  IPlugCLAP* self = IPlugCLAP::From(plugin);
  return self && self->GuiHide();
}

// Offered only by builds with the editor; the others compile it unused.
[[maybe_unused]] const clap_plugin_gui_t kGui = {
    GuiIsApiSupported, GuiGetPreferredApi, GuiCreate,         GuiDestroy,    GuiSetScale,
    GuiGetSize,        GuiCanResize,       GuiGetResizeHints, GuiAdjustSize, GuiSetSize,
    GuiSetParent,      GuiSetTransient,    GuiSuggestTitle,   GuiShow,       GuiHide};

}  // namespace

// ---- IPlugCLAP ----

IPlugCLAP::IPlugCLAP(const clap_plugin_descriptor_t* desc, const clap_host_t* host) : mHost(host) {
  // plugin_data points back at this wrapper; From casts it back, after checking that init is
  // PluginInit.
  mClap.desc = desc;
  mClap.plugin_data = this;
  mClap.init = PluginInit;
  mClap.destroy = PluginDestroy;
  mClap.activate = PluginActivate;
  mClap.deactivate = PluginDeactivate;
  mClap.start_processing = PluginStartProcessing;
  mClap.stop_processing = PluginStopProcessing;
  mClap.reset = PluginReset;
  mClap.process = PluginProcess;
  mClap.get_extension = PluginGetExtension;
  mClap.on_main_thread = PluginOnMainThread;
}

// Set first so that the RunEditorMessages call inside CloseEditor neither requests a restart nor
// asks the host to flush.
IPlugCLAP::~IPlugCLAP() {
  mDestroying = true;
  // The editor goes first, while the plug-in it draws still exists; the plug-in before the
  // wrapper, whose resize handler the editor may call until it is closed.
  CloseEditor();
  mPlug.reset();
}

IPlugCLAP* IPlugCLAP::From(const clap_plugin_t* plugin) {
  // The init pointer marks a record as built by this constructor; a null record, or one whose init
  // is another function, is refused before plugin_data is trusted.
  if (!plugin || plugin->init != PluginInit) return nullptr;
  return static_cast<IPlugCLAP*>(plugin->plugin_data);
}

bool IPlugCLAP::Init() {
  // A second init on an instance that already has its plug-in succeeds without rebuilding
  // anything.
  if (mPlug) return true;
  try {
    InstanceInfo info;
    info.formatContext = mHost;
    std::string registryName;
    // The host's extensions are fetched once here, and later calls use these cached pointers; any
    // may be null if the host does not offer it.
    if (mHost && mHost->get_extension) {
      const auto* seam = static_cast<const pt_clap_test_registry_t*>(
          mHost->get_extension(mHost, PT_CLAP_EXT_TEST_REGISTRY));
      // A test host answering the seam with a non-empty segment name redirects the registry; a
      // null record, a null name or an empty name keep the default.
      if (seam && seam->segment_name && seam->segment_name[0]) registryName = seam->segment_name;
      mHostGui = static_cast<const clap_host_gui_t*>(mHost->get_extension(mHost, CLAP_EXT_GUI));
      mHostParams =
          static_cast<const clap_host_params_t*>(mHost->get_extension(mHost, CLAP_EXT_PARAMS));
      mHostState =
          static_cast<const clap_host_state_t*>(mHost->get_extension(mHost, CLAP_EXT_STATE));
      mHostTimers = static_cast<const clap_host_timer_support_t*>(
          mHost->get_extension(mHost, CLAP_EXT_TIMER_SUPPORT));
      mHostLatency =
          static_cast<const clap_host_latency_t*>(mHost->get_extension(mHost, CLAP_EXT_LATENCY));
    }
    // info.registryName points into the local string, which outlives MakePlug below; null selects
    // the default registry.
    info.registryName = registryName.empty() ? nullptr : registryName.c_str();
    mPlug = MakePlug(info);
    if (!mPlug) return false;
    if (mHost && mHost->name) mPlug->SetHostName(mHost->name);
    // Configuration 0 ("2-2"): the stereo configuration with the fewest ports.
    mConfigIdx.store(0);
    mPlug->SetEditorResizeHandler(&IPlugCLAP::OnEditorResizeRequest, this);
    // What the editor asks of the host reaches it from on_main_thread, which the host calls on
    // its main thread after request_callback (callable from any thread).
    mPlug->SetMainThreadWaker(&IPlugCLAP::WakeMainThread, this);
    // A new latency takes effect at the next activation: the host is asked for one.
    mPlug->SetRestartRequester(&IPlugCLAP::RequestRestart, this);
    // Records the latency the host starts out with, so that Activate signals latency->changed only
    // for a later difference.
    mReportedLatency = Latency();
    return true;
  } catch (...) {
    // Any exception leaves the instance without a plug-in, so a later init starts over.
    mPlug.reset();
    return false;
  }
}

bool IPlugCLAP::Activate(double sampleRate, uint32_t minFrames, uint32_t maxFrames) {
  // Activating twice without a deactivate fails, as does activating before a successful init.
  if (!mPlug || mActive) return false;
  if (!std::isfinite(sampleRate) || sampleRate <= 0.0) return false;
  // The larger of the two bounds, clamped to 1..kMaxChunkFrames, sizes every scratch row; min 32
  // and max 512 give 512 when kMaxChunkFrames is at least 512, while 0 and 0 give 1.
  const uint32_t frames = std::clamp(std::max(minFrames, maxFrames), 1u, kMaxChunkFrames);
  try {
    const size_t n = frames;
    // One zeroed block holds kMaxInputChannels input rows, kOutputChannels output rows and one
    // final row that stays zero as silence, each row frames long.
    std::vector<double> scratch((kMaxInputChannels + kOutputChannels + 1) * n, 0.0);
    std::vector<float> scratch32((kOutputChannels + 1) * n, 0.0f);
    // Swapping in only after both allocations succeed keeps the previous buffers if either one
    // throws.
    mScratch.swap(scratch);
    mScratch32.swap(scratch32);
  } catch (const std::bad_alloc&) {
    return false;
  }
  double* p = mScratch.data();
  // Carves the double block in order: input rows, then output rows, then the silence row that p
  // points to once both loops end.
  for (double*& in : mInScratch) in = p, p += frames;
  for (double*& out : mOutScratch) out = p, p += frames;
  mSilence = p;
  float* p32 = mScratch32.data();
  for (float*& out : mOutScratch32) out = p32, p32 += frames;
  mSilence32 = p32;
  mMaxFrames = frames;

  // The plug-in learns rate and block size, then resets parameters and state, before mActive lets
  // Process run.
  mPlug->SetSampleRate(sampleRate);
  mPlug->SetBlockSize(static_cast<int>(frames));
  mPlug->OnMaxBlockSizeChanged();
  mPlug->OnParamReset();
  mPlug->OnReset();
  mActive = true;
  // The latency may change only here, and the host is told so here.
  const uint32_t latency = Latency();
  // Compared against the value last reported to the host; the host is told only when it differs.
  if (latency != mReportedLatency) {
    mReportedLatency = latency;
    if (mHostLatency && mHostLatency->changed) mHostLatency->changed(mHost);
  }
  return true;
}

// Called by the plug-in through the requester set in Init, and may run on the editor's thread.
void IPlugCLAP::RequestRestart(void* context) {
  auto* self = static_cast<IPlugCLAP*>(context);
  if (!self || !self->mHost || !self->mHost->request_restart) return;
  // While the editor runs, the restart is deferred to the main thread: the flag is set and the
  // host is woken so RunEditorMessages makes the request.
  if (self->mEditorRunning.load()) {
    self->mRestartPending.store(true);
    WakeMainThread(self);
    // The editor may have closed meanwhile, and its queue run for the last time: then at once.
    if (self->mEditorRunning.load() || !self->mRestartPending.exchange(false)) return;
  }
  self->mHost->request_restart(self->mHost);
}

void IPlugCLAP::Deactivate() {
  // The scratch buffers stay allocated; only Process and SelectConfig consult this flag.
  mActive = false;
}

void IPlugCLAP::Reset() {
  if (mPlug) mPlug->OnReset();
}

const void* IPlugCLAP::GetExtension(const char* id) const {
  // A null id is answered with null rather than passed to strcmp.
  if (!id) return nullptr;
  if (!std::strcmp(id, CLAP_EXT_AUDIO_PORTS)) return &kAudioPorts;
  if (!std::strcmp(id, CLAP_EXT_AUDIO_PORTS_CONFIG)) return &kAudioPortsConfig;
  if (!std::strcmp(id, CLAP_EXT_PARAMS)) return &kParams;
  if (!std::strcmp(id, CLAP_EXT_STATE)) return &kState;
  if (!std::strcmp(id, CLAP_EXT_LATENCY)) return &kLatency;
  if (!std::strcmp(id, CLAP_EXT_TAIL)) return &kTail;
  if (!std::strcmp(id, CLAP_EXT_RENDER)) return &kRender;
#if PT_WITH_EDITOR
  // The GUI and timer tables exist in every build but are handed out only when the editor is
  // compiled in.
  if (!std::strcmp(id, CLAP_EXT_GUI)) return &kGui;
  if (!std::strcmp(id, CLAP_EXT_TIMER_SUPPORT)) return &kTimerSupport;
#endif
  return nullptr;
}

// ---- Processing ----

void IPlugCLAP::ApplyParamEvents(const clap_input_events_t* in) {
  // Missing plug-in, list or list functions mean there is nothing to apply.
  if (!mPlug || !in || !in->size || !in->get) return;
  const uint32_t n = in->size(in);
  for (uint32_t i = 0; i < n; ++i) {
    const clap_event_header_t* header = in->get(in, i);
    // Skips events from other spaces, other types, and any whose declared size is smaller than a
    // parameter-value event, so the cast below never reads past the record.
    if (!header || header->space_id != CLAP_CORE_EVENT_SPACE_ID ||
        header->type != CLAP_EVENT_PARAM_VALUE || header->size < sizeof(clap_event_param_value_t))
      continue;
    const auto* event = reinterpret_cast<const clap_event_param_value_t*>(header);
    // The plug-in is told only of changes that SetParamFromHost accepted.
    if (SetParamFromHost(event->param_id, event->value))
      mPlug->OnParamChange(static_cast<int>(event->param_id));
  }
}

bool IPlugCLAP::SetParamFromHost(clap_id id, double value) {
  // Rejects ids at or beyond the parameter count and non-finite values, so NaN or infinity never
  // reach the parameter.
  if (!mPlug || id >= ParamCount() || !std::isfinite(value)) return false;
  IParam* param = mPlug->GetParam(static_cast<int>(id));
  if (!param) return false;
  if (ExposedPlain(*param))
    param->Set(value);
  else
    param->SetNormalized(value);
  return true;
}

clap_process_status IPlugCLAP::Process(const clap_process_t* process) {
  // Fails unless Init and Activate have both succeeded.
  if (!mPlug || !mActive || !process) return CLAP_PROCESS_ERROR;
  // Host events are applied before any audio of this call, so the whole block uses the new values;
  // queued editor edits go out on the same call.
  ApplyParamEvents(process->in_events);
  PushEditorEvents(process->out_events);

  // The timeline position while the transport plays, in samples.
  IPluginBase::Transport transport;
  // The position is used only when the host says it is playing and gives a seconds timeline, and
  // only if the record is as large as the expected structure.
  if (const clap_event_transport_t* t = process->transport;
      t && t->header.size >= sizeof(clap_event_transport_t) &&
      (t->flags & CLAP_TRANSPORT_IS_PLAYING) && (t->flags & CLAP_TRANSPORT_HAS_SECONDS_TIMELINE)) {
    // song_pos_seconds is fixed point scaled by CLAP_SECTIME_FACTOR; 2.5 seconds at 48000 Hz
    // rounds to sample 120000.
    const double seconds =
        static_cast<double>(t->song_pos_seconds) / static_cast<double>(CLAP_SECTIME_FACTOR);
    const double pos = std::round(seconds * mPlug->GetSampleRate());
    // Keeps the rounded value below 9e15, under 2^53, so it converts to int64 exactly; otherwise
    // the transport is reported as not playing.
    if (std::isfinite(pos) && std::fabs(pos) < 9e15) {
      transport.playing = true;
      transport.samplePos = static_cast<int64_t>(pos);
    }
  }

  const uint32_t total = process->frames_count;
  // An empty block still runs one zero-length part, so the plug-in sees the transport and the
  // call.
  if (total == 0) {
    mPlug->SetTransport(transport);
    ProcessPart(process, 0, 0);
  } else {
    // Splits the block into parts of at most mMaxFrames; 1000 frames with mMaxFrames 256 run as
    // 256, 256, 256 and 232, each part's sample position advanced by the frames before it.
    for (uint32_t done = 0; done < total;) {
      const uint32_t frames = std::min(total - done, mMaxFrames);
      IPluginBase::Transport part = transport;
      part.samplePos += done;
      mPlug->SetTransport(part);
      ProcessPart(process, done, frames);
      done += frames;
    }
  }

  // Output channels beyond the stereo pair carry silence; nothing is constant.
  if (process->audio_outputs) {
    for (uint32_t port = 0; port < process->audio_outputs_count; ++port) {
      clap_audio_buffer_t& out = process->audio_outputs[port];
      out.constant_mask = 0;
      for (uint32_t c = (port == 0 ? kOutputChannels : 0); c < out.channel_count; ++c) {
        if (out.data64 && out.data64[c])
          std::fill_n(out.data64[c], total, 0.0);
        else if (out.data32 && out.data32[c])
          std::fill_n(out.data32[c], total, 0.0f);
      }
    }
  }
  return CLAP_PROCESS_CONTINUE;
}

// Returns false to send the part down the 64-bit path: when there is no output port, when the main
// output has 64-bit data, or when it has no 32-bit data.
bool IPlugCLAP::ProcessPart32(const clap_process_t* process, uint32_t offset, uint32_t frames) {
  // 32-bit when the main output pair is (all ports share one sample size).
  if (!process->audio_outputs || process->audio_outputs_count == 0) return false;
  const clap_audio_buffer_t& main = process->audio_outputs[0];
  if (main.data64 || !main.data32) return false;

  float* inputs[kMaxInputChannels];
  float* outputs[kOutputChannels];
  const IOConfig* config = mPlug->GetIOConfig(mConfigIdx.load(std::memory_order_relaxed));
  // The selected configuration decides how many input buses are read, clamped to
  // 0..kMaxInputChannels/2; without a configuration one bus is read.
  const int inputBuses = config ? std::clamp(config->nInputBuses, 0, kMaxInputChannels / 2) : 1;
  for (int ch = 0; ch < kMaxInputChannels; ++ch) {
    // Silence is only ever read; the plug-in writes its outputs alone.
    inputs[ch] = const_cast<float*>(mSilence32);
    // Input channels map two per port: plug-in channel 3 reads port 1, channel 1.
    const uint32_t port = static_cast<uint32_t>(ch / 2);
    const uint32_t c = static_cast<uint32_t>(ch % 2);
    if (ch / 2 >= inputBuses || !process->audio_inputs || port >= process->audio_inputs_count)
      continue;
    const clap_audio_buffer_t& in = process->audio_inputs[port];
    // Only a 32-bit channel present in the port is used in place; anything else stays silence.
    if (c < in.channel_count && !in.data64 && in.data32 && in.data32[c])
      inputs[ch] = in.data32[c] + offset;
  }
  for (int ch = 0; ch < kOutputChannels; ++ch) {
    const uint32_t c = static_cast<uint32_t>(ch);
    // Output channels the host lacks are written to scratch and discarded.
    outputs[ch] =
        c < main.channel_count && main.data32[c] ? main.data32[c] + offset : mOutScratch32[ch];
  }
  // A false result from the plug-in sends this same part through the 64-bit path as well.
  return mPlug->ProcessBlock32(inputs, outputs, static_cast<int>(frames));
}

void IPlugCLAP::ProcessPart(const clap_process_t* process, uint32_t offset, uint32_t frames) {
  if (ProcessPart32(process, offset, frames)) return;
  double* inputs[kMaxInputChannels];
  double* outputs[kOutputChannels];
  float* outputs32[kOutputChannels] = {};

  const IOConfig* config = mPlug->GetIOConfig(mConfigIdx.load(std::memory_order_relaxed));
  const int inputBuses = config ? std::clamp(config->nInputBuses, 0, kMaxInputChannels / 2) : 1;

  for (int ch = 0; ch < kMaxInputChannels; ++ch) {
    // Silence is only ever read; the plug-in writes its outputs alone.
    inputs[ch] = const_cast<double*>(mSilence);
    const uint32_t port = static_cast<uint32_t>(ch / 2);
    const uint32_t c = static_cast<uint32_t>(ch % 2);
    if (ch / 2 >= inputBuses || !process->audio_inputs || port >= process->audio_inputs_count)
      continue;
    const clap_audio_buffer_t& in = process->audio_inputs[port];
    if (c >= in.channel_count) continue;
    // 64-bit host data is used in place at the part's offset; 32-bit data is widened into the
    // channel's scratch row, which Activate sized to at least this part.
    if (in.data64 && in.data64[c]) {
      inputs[ch] = in.data64[c] + offset;
    } else if (in.data32 && in.data32[c]) {
      const float* src = in.data32[c] + offset;
      for (uint32_t i = 0; i < frames; ++i) mInScratch[ch][i] = static_cast<double>(src[i]);
      inputs[ch] = mInScratch[ch];
    }
  }

  for (int ch = 0; ch < kOutputChannels; ++ch) {
    // Outputs start on scratch; 64-bit host buffers replace them, while 32-bit buffers are
    // remembered in outputs32 and filled after processing.
    outputs[ch] = mOutScratch[ch];
    const uint32_t c = static_cast<uint32_t>(ch);
    if (!process->audio_outputs || process->audio_outputs_count == 0) continue;
    const clap_audio_buffer_t& out = process->audio_outputs[0];
    if (c >= out.channel_count) continue;
    if (out.data64 && out.data64[c])
      outputs[ch] = out.data64[c] + offset;
    else if (out.data32 && out.data32[c])
      outputs32[ch] = out.data32[c] + offset;
  }

  // The plug-in always writes doubles; for 32-bit host outputs it writes into mOutScratch.
  mPlug->ProcessBlock(inputs, outputs, static_cast<int>(frames));

  // Narrows the scratch result into each 32-bit host output; channels written in place have no
  // outputs32 entry and are skipped.
  for (int ch = 0; ch < kOutputChannels; ++ch) {
    if (!outputs32[ch]) continue;
    for (uint32_t i = 0; i < frames; ++i) outputs32[ch][i] = static_cast<float>(mOutScratch[ch][i]);
  }
}

// ---- Audio ports ----

uint32_t IPlugCLAP::AudioPortCount(bool isInput) const {
  if (!mPlug) return 0;
  // Ports follow the configuration last chosen through SelectConfig, 0 after Init.
  const IOConfig* config = mPlug->GetIOConfig(mConfigIdx.load());
  if (!config) return 0;
  return static_cast<uint32_t>(isInput ? config->nInputBuses : config->nOutputBuses);
}

bool IPlugCLAP::AudioPortInfo(uint32_t index, bool isInput, clap_audio_port_info_t* info) const {
  // AudioPortCount returns 0 without a plug-in, so the mPlug use below is reached only when it
  // exists.
  if (!info || index >= AudioPortCount(isInput)) return false;
  const IOConfig* config = mPlug->GetIOConfig(mConfigIdx.load());
  if (!config) return false;
  const int buses = isInput ? config->nInputBuses : config->nOutputBuses;
  const int channels = (isInput ? config->inputChannels : config->outputChannels)[index];
  std::memset(info, 0, sizeof(*info));
  info->id = index;
  IPluginBase::GetBusName(isInput ? EBusDirection::kInput : EBusDirection::kOutput,
                          static_cast<int>(index), buses, info->name, CLAP_NAME_SIZE);
  // Every port advertises 64-bit support and preference and requires all ports to share one sample
  // size, which is what lets ProcessPart32 decide from the main output alone.
  info->flags = CLAP_AUDIO_PORT_SUPPORTS_64BITS | CLAP_AUDIO_PORT_PREFERS_64BITS |
                CLAP_AUDIO_PORT_REQUIRES_COMMON_SAMPLE_SIZE;
  if (index == 0) info->flags |= CLAP_AUDIO_PORT_IS_MAIN;
  // A negative channel count is reported as 0 channels.
  info->channel_count = static_cast<uint32_t>(std::max(channels, 0));
  info->port_type = PortType(channels);
  info->in_place_pair = CLAP_INVALID_ID;
  return true;
}

uint32_t IPlugCLAP::ConfigCount() const {
  return mPlug ? static_cast<uint32_t>(mPlug->NIOConfigs()) : 0;
}

// Configuration ids are plain indices, the same numbers SelectConfig accepts.
bool IPlugCLAP::ConfigInfo(uint32_t index, clap_audio_ports_config_t* out) const {
  if (!out || index >= ConfigCount()) return false;
  const IOConfig* config = mPlug->GetIOConfig(static_cast<int>(index));
  if (!config) return false;
  std::memset(out, 0, sizeof(*out));
  out->id = index;
  // "2.2-2": the inputs' channel counts joined by '.', then '-', then the outputs'.
  std::string name;
  // Two input buses of 2 channels and one output bus of 2 give "2.2-2"; a configuration with no
  // input buses gives "-2".
  for (int i = 0; i < config->nInputBuses; ++i) {
    if (i) name += '.';
    name += std::to_string(config->inputChannels[static_cast<size_t>(i)]);
  }
  name += '-';
  for (int i = 0; i < config->nOutputBuses; ++i) {
    if (i) name += '.';
    name += std::to_string(config->outputChannels[static_cast<size_t>(i)]);
  }
  CopyName(out->name, sizeof(out->name), name.c_str());
  out->input_port_count = static_cast<uint32_t>(config->nInputBuses);
  out->output_port_count = static_cast<uint32_t>(config->nOutputBuses);
  // The first bus of each direction is the main one, matching the IS_MAIN flag AudioPortInfo sets
  // on index 0.
  out->has_main_input = config->nInputBuses > 0;
  if (out->has_main_input) {
    out->main_input_channel_count = static_cast<uint32_t>(config->inputChannels[0]);
    out->main_input_port_type = PortType(config->inputChannels[0]);
  }
  out->has_main_output = config->nOutputBuses > 0;
  if (out->has_main_output) {
    out->main_output_channel_count = static_cast<uint32_t>(config->outputChannels[0]);
    out->main_output_port_type = PortType(config->outputChannels[0]);
  }
  return true;
}

bool IPlugCLAP::SelectConfig(clap_id configId) {
  // Refused while active, so the port layout Process reads never changes under an activation.
  if (!mPlug || mActive || configId >= ConfigCount()) return false;
  mConfigIdx.store(static_cast<int>(configId));
  return true;
}

// ---- Params ----

uint32_t IPlugCLAP::ParamCount() const {
  return mPlug ? static_cast<uint32_t>(mPlug->NParams()) : 0;
}

const IParam* IPlugCLAP::Param(clap_id id) const {
  // Ids are indices into the plug-in's parameter list; an id at or beyond the count yields null.
  return id < ParamCount() ? mPlug->GetParam(static_cast<int>(id)) : nullptr;
}

bool IPlugCLAP::ParamInfo(uint32_t index, clap_param_info_t* info) const {
  const IParam* param = Param(index);
  if (!info || !param) return false;
  std::memset(info, 0, sizeof(*info));
  info->id = index;
  // Every parameter is automatable and needs process to apply a change.
  info->flags = CLAP_PARAM_IS_AUTOMATABLE | CLAP_PARAM_REQUIRES_PROCESS;
  if (param->IsStepped()) info->flags |= CLAP_PARAM_IS_STEPPED;
  info->cookie = nullptr;
  CopyName(info->name, sizeof(info->name), param->GetName());
  if (ExposedPlain(*param)) {
    info->min_value = param->GetMin();
    info->max_value = param->GetMax();
    info->default_value = param->GetDefault();
  } else {
    info->min_value = 0.0;
    info->max_value = 1.0;
    // For normalized parameters the default is reported in 0..1 through GetDefault(true).
    info->default_value = param->GetDefault(true);
  }
  return true;
}

bool IPlugCLAP::ParamValue(clap_id id, double* out) const {
  const IParam* param = Param(id);
  if (!out || !param) return false;
  *out = ExposedPlain(*param) ? param->Value() : param->GetNormalized();
  return true;
}

bool IPlugCLAP::ParamValueToText(clap_id id, double value, char* out, uint32_t capacity) const {
  const IParam* param = Param(id);
  // Refuses a zero capacity, a missing parameter and non-finite values before anything is
  // formatted.
  if (!out || capacity == 0 || !param || !std::isfinite(value)) return false;
  // The host's value is brought to plain form first: enumerations are constrained to their range,
  // others mapped from 0..1.
  const double plain =
      ExposedPlain(*param) ? param->Constrain(value) : param->FromNormalized(value);
  char text[64];
  param->GetDisplay(plain, text, sizeof(text));
  const char* label = param->GetLabel();
  // A non-empty label follows after one space, so display "0.50" with label "ms" gives "0.50 ms";
  // snprintf truncates to capacity.
  if (label && label[0])
    std::snprintf(out, capacity, "%s %s", text, label);
  else
    std::snprintf(out, capacity, "%s", text);
  return true;
}

bool IPlugCLAP::ParamTextToValue(clap_id id, const char* text, double* out) const {
  const IParam* param = Param(id);
  if (!text || !out || !param) return false;
  double plain = 0.0;
  // Text the parameter cannot parse, or that parses to a non-finite number, fails.
  if (!param->StringToValue(text, plain) || !std::isfinite(plain)) return false;
  *out = ExposedPlain(*param) ? plain : param->ToNormalized(plain);
  return true;
}

void IPlugCLAP::ParamFlush(const clap_input_events_t* in, const clap_output_events_t* out) {
  // Same order as Process: host changes in first, then pending editor edits out.
  ApplyParamEvents(in);
  PushEditorEvents(out);
}

void IPlugCLAP::PushEditorEvents(const clap_output_events_t* out) {
  // Without a plug-in or an output list, edits stay queued for a later call.
  if (!mPlug || !out || !out->try_push) return;
  for (;;) {
    // At most one popped edit is held back: if the host's list was full it is retried first next
    // time, so edits keep their order.
    if (!mHasUnsentEvent) {
      if (!mEditorEvents.Pop(mUnsentEvent)) return;
      mHasUnsentEvent = true;
    }
    const MainThreadMessage& m = mUnsentEvent;
    const IParam* param = Param(static_cast<clap_id>(m.a));
    // An edit naming an id outside the parameter list is dropped.
    if (param) {
      if (m.kind == MainThreadMessage::Kind::kParamValue) {
        clap_event_param_value_t event{};
        event.header.size = sizeof(event);
        event.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
        event.header.type = CLAP_EVENT_PARAM_VALUE;
        event.param_id = static_cast<clap_id>(m.a);
        // -1 in these fields addresses the parameter as a whole rather than one note, port,
        // channel or key.
        event.note_id = -1;
        event.port_index = -1;
        event.channel = -1;
        event.key = -1;
        // The editor's value is plain; it is normalized for parameters the host sees in 0..1.
        event.value = ExposedPlain(*param) ? m.value : param->ToNormalized(m.value);
        if (!out->try_push(out, &event.header)) return;  // the list is full: next time
      } else {
        clap_event_param_gesture_t event{};
        event.header.size = sizeof(event);
        event.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
        // Any message kind other than a value or a begin gesture is sent as a gesture end.
        event.header.type = m.kind == MainThreadMessage::Kind::kBeginGesture
                                ? CLAP_EVENT_PARAM_GESTURE_BEGIN
                                : CLAP_EVENT_PARAM_GESTURE_END;
        event.param_id = static_cast<clap_id>(m.a);
        if (!out->try_push(out, &event.header)) return;
      }
    }
    mHasUnsentEvent = false;
  }
}

// ---- State ----

bool IPlugCLAP::SaveState(const clap_ostream_t* stream) const {
  if (!mPlug || !stream || !stream->write) return false;
  try {
    IByteChunk chunk;
    // Writes the state and then its extension into one chunk; either failing fails the save.
    if (!mPlug->SerializeState(chunk) || !mPlug->SerializeStateExtension(chunk)) return false;
    const uint8_t* data = chunk.GetData();
    const uint64_t size = static_cast<uint64_t>(chunk.Size());
    uint64_t written = 0;
    // Loops because a stream may accept fewer bytes than offered.
    while (written < size) {
      const int64_t n = stream->write(stream, data + written, size - written);
      // An error, no progress (which would never end) or an impossible count fails the save.
      if (n <= 0 || static_cast<uint64_t>(n) > size - written) return false;
      written += static_cast<uint64_t>(n);
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool IPlugCLAP::LoadState(const clap_istream_t* stream) {
  if (!mPlug || !stream || !stream->read) return false;
  try {
    IByteChunk chunk;
    uint8_t block[256];
    int64_t n = 0;
    for (;;) {
      // Reads in 256-byte blocks until the stream reports 0 for end or a negative error.
      n = stream->read(stream, block, sizeof(block));
      if (n <= 0) break;
      // A count larger than asked for, or a stream longer than any state, is an error.
      if (static_cast<uint64_t>(n) > sizeof(block) || chunk.Size() + n > kMaxStateBytes ||
          chunk.PutBytes(block, static_cast<int>(n)) < 0) {
        n = -1;
        break;
      }
    }
    // The chunk is only read after the whole stream arrived, so a failed read leaves the plug-in's
    // state untouched.
    if (n < 0) return false;  // nothing applied
    // UnserializeState returns the position where the core state ends, or a negative value on
    // failure.
    const int end = mPlug->UnserializeState(chunk, 0);
    if (end < 0) return false;
    // What older builds do not know follows the chunk.
    mPlug->UnserializeStateExtension(chunk, end);
    // Runs only after both parts have been read.
    mPlug->OnRestoreState();
    return true;
  } catch (...) {
    return false;
  }
}

// ---- Latency, tail, render ----

uint32_t IPlugCLAP::Latency() const {
  // A negative plug-in latency is reported as 0.
  return mPlug ? static_cast<uint32_t>(std::max(mPlug->GetLatency(), 0)) : 0;
}

uint32_t IPlugCLAP::Tail() const {
  // The plug-in declares no tail.
  return 0;
}

bool IPlugCLAP::SetRenderMode(clap_plugin_render_mode mode) {
  // Any mode other than realtime and offline is refused and changes nothing.
  if (mode != CLAP_RENDER_REALTIME && mode != CLAP_RENDER_OFFLINE) return false;
  mOffline.store(mode == CLAP_RENDER_OFFLINE, std::memory_order_relaxed);
  if (mPlug) mPlug->SetRenderingOffline(mode == CLAP_RENDER_OFFLINE);
  return true;
}

// ---- GUI ----

const char* IPlugCLAP::WindowApi() {
#if defined(_WIN32)
  return CLAP_WINDOW_API_WIN32;
#else
  return CLAP_WINDOW_API_X11;
#endif
}

bool IPlugCLAP::IsGuiApiSupported(const char* api, bool isFloating) {
  // Only embedded windows of the platform's own API are accepted: win32 on Windows, X11 elsewhere.
  return api && !isFloating && std::strcmp(api, WindowApi()) == 0;
}

bool IPlugCLAP::GuiCreate(const char* api, bool isFloating) {
  if (!mPlug || !IsGuiApiSupported(api, isFloating)) return false;
  // No display to open a window on: no editor, said now rather than at set_parent.
  if (!mPlug->EditorAvailable()) return false;
  // Creating again while created closes the earlier editor first; the parent is forgotten and must
  // be set again.
  if (mGuiCreated) CloseEditor();
  mGuiCreated = true;
  mHasParent = false;
  mParent = nullptr;
  // Seeds the last frame size with the editor's size, so an editor request for that same size is
  // answered without asking the host.
  mLastFrameSize.store(PackSize(static_cast<uint32_t>(std::max(mPlug->GetEditorWidth(), 0)),
                                static_cast<uint32_t>(std::max(mPlug->GetEditorHeight(), 0))));
  return true;
}

void IPlugCLAP::GuiDestroy() {
  CloseEditor();
  mGuiCreated = false;
  mHasParent = false;
  mParent = nullptr;
}

bool IPlugCLAP::GuiSetScale(double scale) {
  if (!mPlug || !std::isfinite(scale) || scale <= 0.0) return false;
  // Any finite positive scale reaches the plug-in as a float.
  mPlug->SetScreenScale(static_cast<float>(scale));
  return true;
}

bool IPlugCLAP::GuiGetSize(uint32_t* width, uint32_t* height) const {
  if (!mPlug || !width || !height) return false;
  int w = 0;
  int h = 0;
  mPlug->GetEditorOpenSize(w, h);
  *width = static_cast<uint32_t>(std::max(w, 0));
  *height = static_cast<uint32_t>(std::max(h, 0));
  return true;
}

bool IPlugCLAP::GuiGetResizeHints(clap_gui_resize_hints_t* hints) const {
  if (!mPlug || !hints) return false;
  const Config& config = mPlug->GetConfig();
  // Reduces the configured size to its smallest ratio: 600 by 400 has divisor 200 and gives 3:2.
  const int divisor = std::gcd(std::max(config.plugWidth, 1), std::max(config.plugHeight, 1));
  hints->can_resize_horizontally = true;
  hints->can_resize_vertically = true;
  // The ratio is kept only when both configured dimensions are positive; otherwise 1:1 is reported
  // with preserve off.
  hints->preserve_aspect_ratio = config.plugWidth > 0 && config.plugHeight > 0;
  hints->aspect_ratio_width = static_cast<uint32_t>(std::max(config.plugWidth, 1) / divisor);
  hints->aspect_ratio_height = static_cast<uint32_t>(std::max(config.plugHeight, 1) / divisor);
  return true;
}

bool IPlugCLAP::GuiAdjustSize(uint32_t* width, uint32_t* height) const {
  if (!mPlug || !width || !height) return false;
  int w = ToInt(*width);
  int h = ToInt(*height);
  // The plug-in adjusts the proposed size in place; the result is written back, with negatives
  // raised to 0.
  mPlug->ConstrainEditorResize(w, h);
  *width = static_cast<uint32_t>(std::max(w, 0));
  *height = static_cast<uint32_t>(std::max(h, 0));
  return true;
}

bool IPlugCLAP::GuiSetSize(uint32_t width, uint32_t height) {
  if (!mPlug) return false;
  mPlug->OnParentWindowResize(ToInt(width), ToInt(height));
  // Recorded so that the editor asking for the size the host just set is answered without a
  // request_resize.
  mLastFrameSize.store(PackSize(width, height));
  return true;
}

bool IPlugCLAP::GuiSetParent(const clap_window_t* window) {
  if (!mPlug || !mGuiCreated || !window || !window->api ||
      std::strcmp(window->api, WindowApi()) != 0)
    return false;
  // Setting a parent again closes the editor opened under the previous one.
  CloseEditor();
#if defined(_WIN32)
  mParent = window->win32;
#else
  // The X11 window id is carried as a pointer-sized value, the form OpenWindow takes on every
  // platform.
  mParent = reinterpret_cast<void*>(static_cast<uintptr_t>(window->x11));
#endif
  mHasParent = true;
  return OpenEditor();
}

bool IPlugCLAP::GuiShow() {
  if (!mPlug || !mGuiCreated) return false;
  // After a hide, which closes the editor, show reopens it under the known parent; without a
  // parent it reports false.
  if (!mEditorOpen && mHasParent) OpenEditor();
  return mEditorOpen;
}

bool IPlugCLAP::GuiHide() {
  if (!mPlug || !mGuiCreated) return false;
  // Hiding closes the editor window outright, and a later show opens a new one.
  CloseEditor();
  return true;
}

bool IPlugCLAP::OpenEditor() {
  // Opening an open editor does nothing and reports it open.
  if (!mPlug || mEditorOpen) return mEditorOpen;
  // Set before OpenWindow, so a restart request from the editor's thread as it starts is already
  // routed to the main thread.
  mEditorRunning.store(true);  // before its UI thread starts
  mEditorOpen = mPlug->OpenWindow(mParent) != nullptr;
  if (!mEditorOpen) mEditorRunning.store(false);
  // Some hosts never answer request_callback (an empty stub) but serve timers: while the editor
  // is open, a timer drains its queue as well, so that nothing waits for the editor to close.
  if (mEditorOpen && mHostTimers && mHostTimers->register_timer &&
      !mHostTimers->register_timer(mHost, kMainThreadTimerMs, &mTimerId))
    mTimerId = CLAP_INVALID_ID;
  return mEditorOpen;
}

void IPlugCLAP::CloseEditor() {
  if (!mPlug || !mEditorOpen) return;
  mPlug->CloseWindow();
  mEditorOpen = false;
  mEditorRunning.store(false);  // its UI thread has ended
  // A valid timer id exists only if registration through mHostTimers succeeded.
  if (mTimerId != CLAP_INVALID_ID && mHostTimers->unregister_timer)
    mHostTimers->unregister_timer(mHost, mTimerId);
  mTimerId = CLAP_INVALID_ID;
  // Size requests of the editor that is gone are not passed on to the host; its edits (a
  // gesture's end, a rename) are.
  RunEditorMessages(false);
}

void IPlugCLAP::WakeMainThread(void* context) {
  auto* self = static_cast<IPlugCLAP*>(context);
  // Asks the host to call on_main_thread soon; this may be called from any thread.
  if (self && self->mHost && self->mHost->request_callback)
    self->mHost->request_callback(self->mHost);
}

void IPlugCLAP::OnMainThread() {
  RunEditorMessages(true);
}

void IPlugCLAP::OnTimer(clap_id timerId) {
  // Only this instance's own timer, and only while the editor is open, drains the queue.
  if (mEditorOpen && timerId != CLAP_INVALID_ID && timerId == mTimerId) RunEditorMessages(true);
}

void IPlugCLAP::RunEditorMessages(bool withResizes) {
  if (!mPlug) return;
  // Cleared before the run so that the flag reports only edits queued by this run.
  mQueuedEditorEvents = false;
  mPlug->RunMainThreadMessages(&IPlugCLAP::OnEditorMessage, this, withResizes);
  // Claims a restart deferred by RequestRestart; exchange ensures it is requested only once.
  if (mRestartPending.exchange(false) && !mDestroying && mHost->request_restart)
    mHost->request_restart(mHost);
  // The host calls process or params.flush next, and the events go out there (not when the
  // instance is being destroyed: nothing is flushed any more).
  if (mQueuedEditorEvents && !mDestroying && mHostParams && mHostParams->request_flush)
    mHostParams->request_flush(mHost);
}

void IPlugCLAP::OnEditorMessage(void* context, const MainThreadMessage& message) {
  auto* self = static_cast<IPlugCLAP*>(context);
  if (!self) return;
  switch (message.kind) {
    case MainThreadMessage::Kind::kBeginGesture:
    case MainThreadMessage::Kind::kParamValue:
    case MainThreadMessage::Kind::kEndGesture:
      // Push reports whether the edit was queued; one success is enough to ask the host for a
      // flush.
      self->mQueuedEditorEvents |= self->mEditorEvents.Push(message);
      break;
    // A dirty mark goes to the host's state extension at once, if the host offers one.
    case MainThreadMessage::Kind::kDirty:
      if (self->mHostState && self->mHostState->mark_dirty)
        self->mHostState->mark_dirty(self->mHost);
      break;
    // Every other message kind is ignored here.
    default:
      break;
  }
}

bool IPlugCLAP::OnEditorResizeRequest(void* context, int width, int height) {
  auto* self = static_cast<IPlugCLAP*>(context);
  // Non-positive sizes and requests before GuiCreate are refused.
  if (!self || width <= 0 || height <= 0 || !self->mGuiCreated) return false;
  const uint64_t size = PackSize(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  // The host's frame already has this size, so nothing is asked and the request succeeds.
  if (size == self->mLastFrameSize.load()) return true;
  const clap_host_gui_t* gui = self->mHostGui;
  if (!gui || !gui->request_resize) return false;
  // A refusal by the host fails the request and leaves the recorded size unchanged.
  if (!gui->request_resize(self->mHost, static_cast<uint32_t>(width),
                           static_cast<uint32_t>(height)))
    return false;
  self->mLastFrameSize.store(size);
  return true;
}

}  // namespace iplug
