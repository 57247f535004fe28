#pragma once
// The plug-in layer's base class. A plug-in derives from IPluginBase and overrides the hooks
// below; the CLAP and VST3 wrappers own one plug-in object each (created through MakePlug) and
// translate their host's calls into these hooks. Nothing here knows a format type.
//
// Thread tags: [host] the host's main thread; [audio] the audio thread; [ui] an editor's own
// thread; [any] whichever thread calls.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "Config.h"
#include "IByteChunk.h"
#include "IParam.h"
#include "MainThreadQueue.h"

namespace iplug {

// What a wrapper knows about the instance it is creating.
struct InstanceInfo {
  // Format-specific context (for CLAP, the host record); opaque to the plug-in.
  const void* formatContext = nullptr;
  // Name of the shared registry segment. Null selects the machine-wide registry; tests pass a
  // name of their own so that they never touch the one real hosts use.
  const char* registryName = nullptr;
};

enum class EBusDirection { kInput, kOutput };

// One audio configuration of the channel I/O string, e.g. "2.2-2": bus channel counts.
struct IOConfig {
  static constexpr int kMaxBuses = 4;
  int nInputBuses = 0;
  int nOutputBuses = 0;
  std::array<int, kMaxBuses> inputChannels{};
  std::array<int, kMaxBuses> outputChannels{};
};

class IPluginBase {
 public:
  static constexpr int kMaxParams = 16;
  static constexpr int kMaxIOConfigs = 4;

  explicit IPluginBase(const Config& config);
  virtual ~IPluginBase();
  IPluginBase(const IPluginBase&) = delete;
  IPluginBase& operator=(const IPluginBase&) = delete;

  // ---- Hooks, in the order of the virtual table ----
  // [host] The host attached the editor to parent (a native window). Returns parent, or null
  // when no editor could be opened.
  virtual void* OpenWindow(void* parent) { return parent; }
  // [host] The host removed the editor.
  virtual void CloseWindow() {}
  // [host] The host resized the editor's frame.
  virtual void OnParentWindowResize(int width, int height);
  // [host, audio, ui] Parameter idx took a new value.
  virtual void OnParamChange(int idx) { (void)idx; }
  // [host] Turns a proposed editor size into an allowed one; true when it was allowed already.
  virtual bool ConstrainEditorResize(int& width, int& height) const;
  // [host] Appends the plug-in's state to chunk. Default: the parameter values.
  virtual bool SerializeState(IByteChunk& chunk) const { return SerializeParams(chunk); }
  // [host] Reads a state from startPos; returns the position after it, or a negative value.
  virtual int UnserializeState(const IByteChunk& chunk, int startPos) {
    return UnserializeParams(chunk, startPos);
  }
  // [host] State that older builds do not know, kept apart from the state chunk so that they
  // still find everything where they expect it: the wrappers write it after everything an older
  // build reads (CLAP: after the chunk; VST3: after the bypass flag that follows the chunk).
  // Default: none.
  virtual bool SerializeStateExtension(IByteChunk& chunk) const {
    (void)chunk;
    return true;
  }
  // [host] Reads that extension from pos, after a state the chunk reader accepted; a state
  // without one (pos at its end, a negative pos, or bytes that are not one) takes the defaults.
  virtual void UnserializeStateExtension(const IByteChunk& chunk, int pos) {
    (void)chunk;
    (void)pos;
  }
  // [audio] One block of the main buses' channels, 64-bit samples.
  virtual void ProcessBlock(double** inputs, double** outputs, int nFrames) = 0;
  // [audio] The same with 32-bit samples. Returns false when the plug-in has no 32-bit path;
  // the format then converts to 64 bits and calls ProcessBlock.
  virtual bool ProcessBlock32(float** inputs, float** outputs, int nFrames) {
    (void)inputs;
    (void)outputs;
    (void)nFrames;
    return false;
  }
  // [audio] A block the host bypasses, 64-bit samples: the main input unchanged, delayed by
  // the latency reported (a plug-in keeps its latency while bypassed, or the host's
  // compensation would move the track). Plug-ins that report latency override it; the rest
  // copy.
  virtual void ProcessBypassed(double** inputs, double** outputs, int nFrames) {
    for (int c = 0; c < 2; ++c)
      if (outputs[c] != inputs[c])
        for (int i = 0; i < nFrames; ++i) outputs[c][i] = inputs[c][i];
  }
  // [host, or audio once] Processing is (re)starting at GetSampleRate().
  virtual void OnReset() {}
  // [host, not processing] The largest block the host will pass is now GetBlockSize(); the
  // plug-in prepares storage for it here, so that processing never has to allocate.
  virtual void OnMaxBlockSizeChanged() {}
  // [host] A state restore finished (after every parameter was announced).
  virtual void OnRestoreState() {}
  // [host] The host's display scale for the editor changed. Unused by default.
  virtual void SetScreenScale(float scale) { (void)scale; }
  // [host] The host is about to show the editor: true when one can be opened here. Default: yes.
  virtual bool EditorAvailable() { return true; }
  // [host] A key the host offers the editor (VST3 onKeyDown/onKeyUp): character is the typed
  // UTF-32 character (0 for none), virtualKey the format's key code. True when the editor took
  // it. Default: never.
  virtual bool OnHostKey(uint32_t character, int virtualKey, bool down) {
    (void)character;
    (void)virtualKey;
    (void)down;
    return false;
  }
  // [host] The size the editor opens at and the host is told. Default: the stored editor size,
  // or the configured one when a side of it is not positive.
  virtual void GetEditorOpenSize(int& width, int& height) const;

  // ---- Parameters ----
  int NParams() const { return mConfig.nParams; }
  IParam* GetParam(int idx) { return (idx >= 0 && idx < NParams()) ? &mParams[idx] : nullptr; }
  const IParam* GetParam(int idx) const {
    return (idx >= 0 && idx < NParams()) ? &mParams[idx] : nullptr;
  }
  // [host] Appends one float64 per parameter, in index order. False when the chunk cannot grow.
  bool SerializeParams(IByteChunk& chunk) const;
  // [host] Reads one float64 per parameter from startPos: stepped values rounded to their step,
  // every value clamped and stored; a value that is not a finite number takes the default. Stops
  // with -1 at the first value that would run past the end (earlier values stay stored). Then
  // announces every parameter through OnParamChange in index order. Returns the position after the
  // last value, or -1.
  int UnserializeParams(const IByteChunk& chunk, int startPos);
  // [host] Announces every parameter once, in index order.
  void OnParamReset();

  // ---- Processing context (set by the wrapper) ----
  double GetSampleRate() const { return mSampleRate.load(std::memory_order_relaxed); }
  void SetSampleRate(double rate) { mSampleRate.store(rate, std::memory_order_relaxed); }
  int GetBlockSize() const { return mBlockSize.load(std::memory_order_relaxed); }
  void SetBlockSize(int frames);
  // [main, audio] Whether the host renders offline (faster or slower than real time), as the
  // format tells it: CLAP's render mode, VST3's process mode.
  bool IsRenderingOffline() const { return mOffline.load(std::memory_order_relaxed); }
  void SetRenderingOffline(bool offline) { mOffline.store(offline, std::memory_order_relaxed); }
  // [audio] The host's timeline for the next ProcessBlock, set by the wrapper before each call:
  // whether the transport plays, and then the timeline position of the block's first input
  // frame, in samples. Not playing when the host gives no transport.
  //
  // Hosts disagree on which frame a plug-in with latency is told the position of. Most give
  // the position of the audio going in; some (HostTimesOutput) give the position at which the
  // audio coming out will sound, already moved by the latency the plug-in reports. Theirs is
  // moved back here, so that the plug-in always sees the position of its input.
  struct Transport {
    bool playing = false;
    int64_t samplePos = 0;
  };
  void SetTransport(const Transport& transport) {
    mTransport = transport;
    if (mTransport.playing && HostTimesOutput()) mTransport.samplePos += GetLatency();
  }
  const Transport& GetTransport() const { return mTransport; }
  // [any] The latency the plug-in reports, in samples. The plug-in sets it while the host does not
  // process (activation, reset); the wrappers report it and tell their host when it changed.
  int GetLatency() const { return mLatency.load(std::memory_order_relaxed); }
  void SetLatency(int samples) { mLatency.store(samples, std::memory_order_relaxed); }

  // ---- Configuration and buses ----
  const Config& GetConfig() const { return mConfig; }
  int NIOConfigs() const { return mNumIOConfigs; }
  const IOConfig* GetIOConfig(int idx) const {
    return (idx >= 0 && idx < mNumIOConfigs) ? &mIOConfigs[idx] : nullptr;
  }
  // Bus naming: one input "Input"; two inputs "Main", "Aux"; more "Input %i"; one output
  // "Output"; more "Output %i". Writes at most bufSize bytes.
  static void GetBusName(EBusDirection dir, int busIdx, int nBuses, char* buf, int bufSize);

  // ---- Editor size ----
  // [any] The stored editor size; written and read as one 64-bit value, never torn.
  int GetEditorWidth() const { return static_cast<int32_t>(mEditorSize.load() >> 32); }
  int GetEditorHeight() const { return static_cast<int32_t>(mEditorSize.load() & 0xFFFFFFFFu); }
  void SetEditorSize(int width, int height);
  // [ui] Asks the host to resize the editor's frame. The request travels to the host's main
  // thread (PostToMainThread), where the wrapper's handler asks the host; when the host agrees,
  // the stored size follows. False when the request could not be queued.
  using EditorResizeHandler = bool (*)(void* context, int width, int height);
  bool EditorResizeFromUI(int width, int height, bool needsPlatformResize);
  // [host] Set by the wrapper.
  void SetEditorResizeHandler(EditorResizeHandler handler, void* context);

  // ---- From the editor's thread to the host's main thread ----
  // [host] The wrapper's way to have the host call it back on its main thread soon (CLAP:
  // request_callback). Null when the wrapper polls instead (a host timer).
  using MainThreadWaker = void (*)(void* context);
  void SetMainThreadWaker(MainThreadWaker waker, void* context);
  // [ui] Queues a message for the host's main thread and wakes the wrapper. False when full.
  bool PostToMainThread(const MainThreadMessage& message);
  // [host] Runs the queued messages in order: a resize asks the wrapper's resize handler (or is
  // dropped when resizes is false: the editor that asked is gone); other kinds go to handler,
  // when given. Returns the number run.
  using MainThreadHandler = void (*)(void* context, const MainThreadMessage& message);
  int RunMainThreadMessages(MainThreadHandler handler = nullptr, void* context = nullptr,
                            bool resizes = true);
  // [host] Drops what is queued (the editor that asked is gone). Returns the number dropped.
  int DropMainThreadMessages();

  // ---- Restart ----
  // [any] Asks the host to deactivate and reactivate the plug-in (a new latency takes effect at
  // the next activation). The wrapper sets the requester; without one nothing happens.
  using RestartRequester = void (*)(void* context);
  void SetRestartRequester(RestartRequester requester, void* context);
  void RequestRestart();

  // ---- Host identity ----
  // [host] The wrapper records the host's product name when it learns it.
  void SetHostName(const char* name);
  // True for hosts whose frame-resize reports must not become the stored editor size.
  bool HostIgnoresFrameResize() const { return mHostIgnoresFrameResize; }
  // True for hosts that give a plug-in with latency the timeline position of its output (see
  // SetTransport). [any]
  bool HostTimesOutput() const { return mHostTimesOutput.load(std::memory_order_relaxed); }

 private:
  void ParseChannelIO(const char* text);

  Config mConfig;
  std::array<IParam, kMaxParams> mParams;
  std::array<IOConfig, kMaxIOConfigs> mIOConfigs{};
  int mNumIOConfigs = 0;
  std::atomic<double> mSampleRate{44100.0};
  std::atomic<int> mBlockSize{1024};
  std::atomic<bool> mOffline{false};
  Transport mTransport;  // [audio]
  std::atomic<int> mLatency{0};
  std::atomic<uint64_t> mEditorSize{0};
  std::atomic<EditorResizeHandler> mResizeHandler{nullptr};
  std::atomic<void*> mResizeContext{nullptr};
  MainThreadQueue mMainThreadQueue;
  std::atomic<MainThreadWaker> mWaker{nullptr};
  std::atomic<void*> mWakerContext{nullptr};
  bool mHostIgnoresFrameResize = false;
  std::atomic<bool> mHostTimesOutput{false};
  std::atomic<RestartRequester> mRestartRequester{nullptr};
  std::atomic<void*> mRestartContext{nullptr};
};

// Creates the plug-in of this module, serialised by a process-wide creation lock. Defined by
// the plug-in; the wrappers call it. Returns null when construction failed.
std::unique_ptr<IPluginBase> MakePlug(const InstanceInfo& info);

}  // namespace iplug
