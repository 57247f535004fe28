#pragma once
// The CLAP wrapper: one object per plug-in instance a CLAP host creates. It holds the
// clap_plugin record the host sees, owns the plug-in made by MakePlug, and translates the
// host's calls (lifecycle, process, extensions) into the framework's hooks.
//
// Thread tags follow CLAP: [main] the host's main thread, [audio] the audio thread,
// [any] thread-safe.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ClapAbi.h"
#include "IPluginBase.h"

namespace iplug {

class IPlugCLAP {
 public:
  // Largest block handed to ProcessBlock at once; longer host blocks are processed in parts.
  static constexpr uint32_t kMaxChunkFrames = 16384;
  // Largest state a host may hand back; longer streams are refused unread.
  static constexpr int kMaxStateBytes = 1 << 20;
  // Channels passed to ProcessBlock: main input pair, auxiliary pair; main output pair.
  static constexpr int kMaxInputChannels = 4;
  static constexpr int kOutputChannels = 2;
  // Period of the timer that drains the editor's queue while the editor is open.
  static constexpr uint32_t kMainThreadTimerMs = 20;

  // [main] Called by the factory. Makes no host call; the plug-in is made in Init.
  IPlugCLAP(const clap_plugin_descriptor_t* desc, const clap_host_t* host);
  ~IPlugCLAP();
  IPlugCLAP(const IPlugCLAP&) = delete;
  IPlugCLAP& operator=(const IPlugCLAP&) = delete;

  const clap_plugin_t* ClapPlugin() const { return &mClap; }
  // The wrapper behind a record the host hands back; null for a foreign or null record.
  static IPlugCLAP* From(const clap_plugin_t* plugin);

  // ---- clap_plugin ----
  bool Init();                                                               // [main]
  bool Activate(double sampleRate, uint32_t minFrames, uint32_t maxFrames);  // [main]
  void Deactivate();                                                         // [main]
  void Reset();                                                              // [audio]
  clap_process_status Process(const clap_process_t* process);                // [audio]
  const void* GetExtension(const char* id) const;                            // [any]

  // ---- audio ports and configurations ----
  uint32_t AudioPortCount(bool isInput) const;                                           // [main]
  bool AudioPortInfo(uint32_t index, bool isInput, clap_audio_port_info_t* info) const;  // [main]
  uint32_t ConfigCount() const;                                                          // [main]
  bool ConfigInfo(uint32_t index, clap_audio_ports_config_t* config) const;              // [main]
  bool SelectConfig(clap_id configId);                                                   // [main]

  // ---- params ----
  uint32_t ParamCount() const;                                                          // [main]
  bool ParamInfo(uint32_t index, clap_param_info_t* info) const;                        // [main]
  bool ParamValue(clap_id id, double* out) const;                                       // [main]
  bool ParamValueToText(clap_id id, double value, char* out, uint32_t capacity) const;  // [main]
  bool ParamTextToValue(clap_id id, const char* text, double* out) const;               // [main]
  // [audio, or main while inactive] Applies the host's events, then passes on the editor's.
  void ParamFlush(const clap_input_events_t* in, const clap_output_events_t* out = nullptr);

  // ---- state ----
  bool SaveState(const clap_ostream_t* stream) const;  // [main]
  bool LoadState(const clap_istream_t* stream);        // [main]

  // ---- latency, tail, render ----
  uint32_t Latency() const;                          // [main]
  uint32_t Tail() const;                             // [main, audio]
  bool SetRenderMode(clap_plugin_render_mode mode);  // [main]
  bool IsOffline() const { return mOffline.load(std::memory_order_relaxed); }

  // ---- gui ----
  static bool IsGuiApiSupported(const char* api, bool isFloating);  // [main]
  bool GuiCreate(const char* api, bool isFloating);                 // [main]
  void GuiDestroy();                                                // [main]
  bool GuiSetScale(double scale);                                   // [main]
  bool GuiGetSize(uint32_t* width, uint32_t* height) const;         // [main]
  bool GuiGetResizeHints(clap_gui_resize_hints_t* hints) const;     // [main]
  bool GuiAdjustSize(uint32_t* width, uint32_t* height) const;      // [main]
  bool GuiSetSize(uint32_t width, uint32_t height);                 // [main]
  bool GuiSetParent(const clap_window_t* window);                   // [main]
  bool GuiShow();                                                   // [main]
  bool GuiHide();                                                   // [main]

  // The window API of this platform: "x11" on Linux, "win32" on Windows.
  static const char* WindowApi();

  // [main] The host's call back after request_callback: runs what the editor queued.
  void OnMainThread();
  // [main] The host's timer: while the editor is open, runs what the editor queued too.
  void OnTimer(clap_id timerId);

 private:
  // [main] The editor asked for a new frame size; the host decides.
  static bool OnEditorResizeRequest(void* context, int width, int height);
  // [any] Asks the host for a call of on_main_thread.
  static void WakeMainThread(void* context);
  // [any] Asks the host to deactivate and activate again (request_restart). While the editor is
  // open, whose UI thread may ask (a new timing set there), the request waits for the host's
  // main thread with what the editor queued; otherwise it goes at once, as CLAP allows from any
  // thread.
  static void RequestRestart(void* context);
  // [main] One message of the editor other than a resize: parameter gestures and values wait
  // in mEditorEvents for the next process or params.flush; a state change marks the host's
  // project dirty.
  static void OnEditorMessage(void* context, const MainThreadMessage& message);
  // [main] Runs what the editor queued; resizes only while withResizes.
  void RunEditorMessages(bool withResizes);
  // [audio, or main while inactive] Pushes the editor's waiting events to the host.
  void PushEditorEvents(const clap_output_events_t* out);
  // [audio, main] Applies the host's parameter-value events in order and announces each change.
  void ApplyParamEvents(const clap_input_events_t* in);
  // [audio, main] Stores a host value (0..1 for continuous parameters); false when refused.
  bool SetParamFromHost(clap_id id, double value);
  // The parameter with this id, or null.
  const IParam* Param(clap_id id) const;
  bool OpenEditor();   // [main]
  void CloseEditor();  // [main]
  // [audio] One part of a block of 32-bit samples, handed to the plug-in as it is; false when
  // the plug-in has no 32-bit path.
  bool ProcessPart32(const clap_process_t* process, uint32_t offset, uint32_t frames);
  // [audio] One part of a block of at most mMaxFrames frames starting at offset.
  void ProcessPart(const clap_process_t* process, uint32_t offset, uint32_t frames);

  clap_plugin_t mClap{};
  const clap_host_t* mHost = nullptr;
  const clap_host_gui_t* mHostGui = nullptr;
  std::unique_ptr<IPluginBase> mPlug;

  std::atomic<int> mConfigIdx{0};
  bool mActive = false;
  std::atomic<bool> mOffline{false};

  // Prepared at activation: the largest part handed to ProcessBlock, and the sample storage
  // for 32-bit conversion, missing inputs (silence) and unused outputs.
  uint32_t mMaxFrames = 0;
  std::vector<double> mScratch;
  double* mInScratch[kMaxInputChannels] = {};
  double* mOutScratch[kOutputChannels] = {};
  const double* mSilence = nullptr;
  // The same for a plug-in that processes 32-bit samples itself: silence and unused outputs.
  std::vector<float> mScratch32;
  float* mOutScratch32[kOutputChannels] = {};
  const float* mSilence32 = nullptr;

  // Editor state.
  bool mGuiCreated = false;
  bool mEditorOpen = false;
  std::atomic<bool> mEditorRunning{false};  // [any] from before the editor opens to after it closed
  std::atomic<bool> mRestartPending{false};  // a restart asked for while the editor is open
  bool mHasParent = false;
  void* mParent = nullptr;
  std::atomic<uint64_t> mLastFrameSize{0};  // width << 32 | height, last size the host knows

  // The editor's parameter gestures and values, from the main thread to the next process or
  // params.flush (which the host never runs at the same time).
  MainThreadQueue mEditorEvents;
  MainThreadMessage mUnsentEvent;  // [audio] refused by the host's list: sent first next time
  bool mHasUnsentEvent = false;
  bool mQueuedEditorEvents = false;  // [main] during RunEditorMessages
  bool mDestroying = false;          // [main] in the destructor
  const clap_host_params_t* mHostParams = nullptr;
  const clap_host_state_t* mHostState = nullptr;
  const clap_host_timer_support_t* mHostTimers = nullptr;
  clap_id mTimerId = CLAP_INVALID_ID;  // [main] the timer of the open editor
  const clap_host_latency_t* mHostLatency = nullptr;
  uint32_t mReportedLatency = 0;  // [main] the latency the host was last told of
};

}  // namespace iplug
