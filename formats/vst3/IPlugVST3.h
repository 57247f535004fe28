#pragma once
// The VST3 wrapper: one object per instance that a VST3 host creates. It owns the plug-in
// (made with MakePlug) and is, at once, its IComponent, IAudioProcessor, IEditController,
// IUnitInfo and IProcessContextRequirements: a single-component effect. It translates the
// host's calls into the plug-in layer's hooks.
//
// Threads: the host calls everything on its main thread except process (audio thread) and,
// by the VST3 rules, setProcessing (either). Parameter values and the bypass flag are stored
// whole; the processing buffers are (re)built only in setupProcessing, while the host is not
// processing, so the audio thread never allocates.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "IPluginBase.h"
#include "Vst3Abi.h"

namespace iplug {

class IPlugVST3 {
 public:
  // Parameter id of the bypass switch that the wrapper adds next to the plug-in's parameters.
  static constexpr pulsetide::vst3::ParamID kBypassParamId = 0x10000;
  // Input channels handed to ProcessBlock: main left, right, then side-chain left, right.
  static constexpr int kMaxInputChannels = 4;
  static constexpr int kMaxOutputChannels = 2;
  // Largest part of a block handed to ProcessBlock at once (as in the CLAP wrapper); longer
  // host blocks are processed in parts of at most this many frames.
  static constexpr int kMaxChunkFrames = 16384;

  // Creates the instance with a new plug-in. Null when the plug-in could not be made. The
  // result holds one reference, which the caller owns.
  static IPlugVST3* Create(const InstanceInfo& info) noexcept;

  IPlugVST3(const IPlugVST3&) = delete;
  IPlugVST3& operator=(const IPlugVST3&) = delete;

  // ---- FUnknown ----
  pulsetide::vst3::tresult QueryInterface(const char* iid, void** obj) noexcept;
  pulsetide::vst3::uint32 AddRef() noexcept;
  pulsetide::vst3::uint32 Release() noexcept;

  // ---- IPluginBase ----
  pulsetide::vst3::tresult Initialize(pulsetide::vst3::FUnknown* context) noexcept;
  pulsetide::vst3::tresult Terminate() noexcept;

  // ---- IComponent ----
  pulsetide::vst3::int32 GetBusCount(pulsetide::vst3::MediaType type,
                                     pulsetide::vst3::BusDirection dir) const noexcept;
  pulsetide::vst3::tresult GetBusInfo(pulsetide::vst3::MediaType type,
                                      pulsetide::vst3::BusDirection dir,
                                      pulsetide::vst3::int32 index,
                                      pulsetide::vst3::BusInfo* bus) const noexcept;
  pulsetide::vst3::tresult ActivateBus(pulsetide::vst3::MediaType type,
                                       pulsetide::vst3::BusDirection dir,
                                       pulsetide::vst3::int32 index, bool state) noexcept;
  pulsetide::vst3::tresult GetState(pulsetide::vst3::IBStream* stream) noexcept;
  pulsetide::vst3::tresult SetState(pulsetide::vst3::IBStream* stream) noexcept;

  // ---- IAudioProcessor ----
  pulsetide::vst3::tresult SetBusArrangements(const pulsetide::vst3::SpeakerArrangement* inputs,
                                              pulsetide::vst3::int32 numIns,
                                              const pulsetide::vst3::SpeakerArrangement* outputs,
                                              pulsetide::vst3::int32 numOuts) noexcept;
  pulsetide::vst3::tresult GetBusArrangement(pulsetide::vst3::BusDirection dir,
                                             pulsetide::vst3::int32 index,
                                             pulsetide::vst3::SpeakerArrangement* arr) noexcept;
  pulsetide::vst3::tresult SetupProcessing(const pulsetide::vst3::ProcessSetup* setup) noexcept;
  pulsetide::vst3::tresult SetProcessing(bool state) noexcept;
  pulsetide::vst3::tresult Process(pulsetide::vst3::ProcessData* data) noexcept;
  pulsetide::vst3::uint32 LatencySamples() const noexcept;

  // ---- IEditController ----
  pulsetide::vst3::int32 GetParameterCount() const noexcept;
  pulsetide::vst3::tresult GetParameterInfo(pulsetide::vst3::int32 index,
                                            pulsetide::vst3::ParameterInfo* info) const noexcept;
  pulsetide::vst3::tresult GetParamStringByValue(pulsetide::vst3::ParamID id,
                                                 pulsetide::vst3::ParamValue normalized,
                                                 pulsetide::vst3::TChar* string) const noexcept;
  pulsetide::vst3::tresult GetParamValueByString(
      pulsetide::vst3::ParamID id, const pulsetide::vst3::TChar* string,
      pulsetide::vst3::ParamValue* normalized) const noexcept;
  pulsetide::vst3::ParamValue NormalizedToPlain(pulsetide::vst3::ParamID id,
                                                pulsetide::vst3::ParamValue norm) const noexcept;
  pulsetide::vst3::ParamValue PlainToNormalized(pulsetide::vst3::ParamID id,
                                                pulsetide::vst3::ParamValue plain) const noexcept;
  pulsetide::vst3::ParamValue GetParamNormalized(pulsetide::vst3::ParamID id) const noexcept;
  pulsetide::vst3::tresult SetParamNormalized(pulsetide::vst3::ParamID id,
                                              pulsetide::vst3::ParamValue value) noexcept;
  pulsetide::vst3::tresult SetComponentHandler(
      pulsetide::vst3::IComponentHandler* handler) noexcept;
  pulsetide::vst3::IPlugView* CreateView(pulsetide::vst3::FIDString name) noexcept;

  // ---- Editor hooks, used by the view ----
  bool OpenEditor(void* parent) noexcept;
  void CloseEditor() noexcept;
  // [main] What the editor did, passed on to the host: beginEdit, performEdit (the value is
  // already the plug-in's) and endEdit; a changed state through IComponentHandler2::setDirty,
  // or restartComponent(kParamValuesChanged) where the host does not offer it.
  void OnEditorMessage(const MainThreadMessage& message) noexcept;
  IPluginBase& Plug() noexcept { return *mPlug; }
  // The context the host passed to initialize, while initialised; null otherwise.
  pulsetide::vst3::FUnknown* HostContext() noexcept { return mHostContext; }

 private:
  struct Bus {
    char name[32] = {};
    int channels = 0;
    pulsetide::vst3::BusType type = pulsetide::vst3::kMain;
    bool defaultActive = false;
    std::atomic<bool> active{false};
  };

  // The host-facing interface objects: the table pointer the host sees, then our back link.
  struct ComponentIface : pulsetide::vst3::IComponent {
    IPlugVST3* owner;
  };
  struct ProcessorIface : pulsetide::vst3::IAudioProcessor {
    IPlugVST3* owner;
  };
  struct ControllerIface : pulsetide::vst3::IEditController {
    IPlugVST3* owner;
  };
  struct UnitInfoIface : pulsetide::vst3::IUnitInfo {
    IPlugVST3* owner;
  };
  struct ContextIface : pulsetide::vst3::IProcessContextRequirements {
    IPlugVST3* owner;
  };

  explicit IPlugVST3(std::unique_ptr<IPluginBase> plug);
  ~IPlugVST3();

  friend struct Vst3Thunks;

  void DeclareBuses();
  const Bus* FindBus(pulsetide::vst3::MediaType type, pulsetide::vst3::BusDirection dir,
                     pulsetide::vst3::int32 index) const;
  bool ResizeBuffers(int frames) noexcept;
  void ApplyParameterChanges(pulsetide::vst3::IParameterChanges* changes) noexcept;
  void CopyThrough(const pulsetide::vst3::ProcessData& data) noexcept;
  // bypassed: the plug-in delays its input by its latency instead of processing it.
  void RunPlug(const pulsetide::vst3::ProcessData& data, bool bypassed = false) noexcept;
  // [audio] Sets the main output's silence flags from the samples it holds.
  void MarkSilence(pulsetide::vst3::ProcessData& data) noexcept;
  const IParam* ParamForId(pulsetide::vst3::ParamID id) const noexcept;
  IParam* MutableParamForId(pulsetide::vst3::ParamID id) noexcept;

  ComponentIface mComponent;
  ProcessorIface mProcessor;
  ControllerIface mController;
  UnitInfoIface mUnitInfo;
  ContextIface mContext;

  std::atomic<uint32_t> mRefCount{1};
  std::unique_ptr<IPluginBase> mPlug;
  bool mInitialized = false;
  bool mBusesDeclared = false;
  bool mEditorOpen = false;
  std::atomic<bool> mBypass{false};
  // Whether the last processing set-up said the host renders offline. [audio while processing]
  bool mSetupOffline = false;
  // Set when the plug-in's latency changed; TellLatency tells the host from its main thread.
  std::atomic<bool> mLatencyRestart{false};
  void TellLatency() noexcept;  // [main]
  pulsetide::vst3::IComponentHandler* mHandler = nullptr;
  pulsetide::vst3::FUnknown* mHostContext = nullptr;

  std::array<Bus, IOConfig::kMaxBuses> mInputs;
  std::array<Bus, IOConfig::kMaxBuses> mOutputs;
  int mNumInputs = 0;
  int mNumOutputs = 0;

  // Processing storage: converted or substituted input channels, output channels, and a
  // silent channel for inputs the host does not provide. Sized in setupProcessing.
  std::vector<double> mStorage;
  int mCapacity = 0;
  double* mIn[kMaxInputChannels] = {};
  double* mOut[kMaxOutputChannels] = {};
  double* mSilence = nullptr;
  // The same for a plug-in that processes 32-bit samples itself: unused outputs and silence.
  std::vector<float> mStorage32;
  float* mOut32[kMaxOutputChannels] = {};
  float* mSilence32 = nullptr;
};

}  // namespace iplug
