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
  // [host, or audio once] Processing is (re)starting at GetSampleRate().
  virtual void OnReset() {}
  // [host, not processing] The largest block the host will pass is now GetBlockSize(); the
  // plug-in prepares storage for it here, so that processing never has to allocate.
  virtual void OnMaxBlockSizeChanged() {}
  // [host] A state restore finished (after every parameter was announced).
  virtual void OnRestoreState() {}
  // [host] The host's display scale for the editor changed. Unused by default.
  virtual void SetScreenScale(float scale) { (void)scale; }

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
  // [ui] Asks the host to resize the editor's frame. The wrapper's handler decides; when the
  // host agrees, the stored size follows.
  using EditorResizeHandler = bool (*)(void* context, int width, int height);
  bool EditorResizeFromUI(int width, int height, bool needsPlatformResize);
  void SetEditorResizeHandler(EditorResizeHandler handler, void* context);

  // ---- Host identity ----
  // [host] The wrapper records the host's product name when it learns it.
  void SetHostName(const char* name);
  // True for hosts whose frame-resize reports must not become the stored editor size.
  bool HostIgnoresFrameResize() const { return mHostIgnoresFrameResize; }

 private:
  void ParseChannelIO(const char* text);

  Config mConfig;
  std::array<IParam, kMaxParams> mParams;
  std::array<IOConfig, kMaxIOConfigs> mIOConfigs{};
  int mNumIOConfigs = 0;
  std::atomic<double> mSampleRate{44100.0};
  std::atomic<int> mBlockSize{1024};
  std::atomic<uint64_t> mEditorSize{0};
  std::atomic<EditorResizeHandler> mResizeHandler{nullptr};
  std::atomic<void*> mResizeContext{nullptr};
  bool mHostIgnoresFrameResize = false;
};

// Creates the plug-in of this module, serialised by a process-wide creation lock. Defined by
// the plug-in; the wrappers call it. Returns null when construction failed.
std::unique_ptr<IPluginBase> MakePlug(const InstanceInfo& info);

}  // namespace iplug
