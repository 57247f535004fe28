// The VST3 side of pulsetide-render: loads a .vst3 bundle (or the shared library inside it),
// enters the module as Linux hosts do (ModuleEntry), finds the Pulsetide class in its factory,
// and drives single-component instances through the VST3 lifecycle (initialize, state, bus
// arrangements, setupProcessing, setActive, setProcessing, process, and back down) as an offline
// host would. Everything crosses the module boundary through the declarations of Vst3Abi.h.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "RenderHost.h"
#include "SharedLibrary.h"
#include "StateChunk.h"
#include "Vst3Abi.h"
#include "Vst3Ref.h"
#include "Vst3RegistrySeam.h"

namespace pulsetide::render {

namespace {

namespace v3 = pulsetide::vst3;
namespace fs = std::filesystem;

constexpr char kClassName[] = "Pulsetide";
constexpr char kHostName[] = "pulsetide-render";

// The folder of a bundle that holds the library for this machine, and the library's suffix.
#if defined(_WIN32) && defined(__x86_64__)
constexpr char kBundleArch[] = "x86_64-win";
#elif defined(__x86_64__)
constexpr char kBundleArch[] = "x86_64-linux";
#elif defined(__aarch64__)
constexpr char kBundleArch[] = "aarch64-linux";
#elif defined(__i386__)
constexpr char kBundleArch[] = "i386-linux";
#else
#error "unknown VST3 bundle architecture folder for this target"
#endif
#if defined(_WIN32)
constexpr char kLibrarySuffix[] = ".vst3";
#else
constexpr char kLibrarySuffix[] = ".so";
#endif

// Bounded copy of a fixed 8-bit field of the module's records.
std::string FieldText(const char* field, std::size_t size) {
  return std::string(field, strnlen(field, size));
}

using v3::Query;
using v3::Ref;

// ---- Host context ----
// What the factory and every instance are handed: IHostApplication, and, when the render has a
// registry of its own, the private interface that names that segment (Vst3RegistrySeam.h). It
// counts its references and deletes itself at the last one, so a module that kept one past
// our own release would still find it alive.
class HostContext {
 public:
  static HostContext* Create(const std::string& registryName) {
    return new HostContext(registryName);
  }
  HostContext(const HostContext&) = delete;
  HostContext& operator=(const HostContext&) = delete;

  v3::FUnknown* Unknown() { return reinterpret_cast<v3::FUnknown*>(&mApp); }
  void Release() { ReleaseRef(); }

 private:
  explicit HostContext(const std::string& registryName) : mRegistryName(registryName) {
    mApp.vtbl = &kAppVtbl;
    mApp.owner = this;
    mSeam.vtbl = &kSeamVtbl;
    mSeam.owner = this;
  }
  ~HostContext() = default;

  struct App : v3::IHostApplication {
    HostContext* owner;
  };
  struct Seam : v3::IRegistrySegmentName {
    HostContext* owner;
  };
  static HostContext* Self(v3::IHostApplication* s) { return static_cast<App*>(s)->owner; }
  static HostContext* Self(v3::IRegistrySegmentName* s) { return static_cast<Seam*>(s)->owner; }

  v3::tresult QueryInterface(const char* iid, void** obj) {
    if (!obj) return v3::kInvalidArgument;
    if (v3::UidEquals(iid, v3::kFUnknownIid) || v3::UidEquals(iid, v3::kIHostApplicationIid)) {
      *obj = &mApp;
    } else if (!mRegistryName.empty() && v3::UidEquals(iid, v3::kIRegistrySegmentNameIid)) {
      *obj = &mSeam;
    } else {
      *obj = nullptr;
      return v3::kNoInterface;
    }
    AddRef();
    return v3::kResultOk;
  }
  v3::uint32 AddRef() { return mRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }
  v3::uint32 ReleaseRef() {
    const v3::uint32 left = mRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

  v3::tresult GetName(v3::TChar* name) const {
    if (!name) return v3::kInvalidArgument;
    std::memset(name, 0, sizeof(v3::String128));
    for (std::size_t i = 0; kHostName[i] != '\0' && i + 1 < 128; ++i)
      name[i] = static_cast<v3::TChar>(kHostName[i]);
    return v3::kResultOk;
  }

  v3::tresult GetSegmentName(v3::char8* name, v3::int32 size) const {
    if (!name || size <= 0 || mRegistryName.size() + 1 > static_cast<std::size_t>(size))
      return v3::kResultFalse;
    std::memcpy(name, mRegistryName.c_str(), mRegistryName.size() + 1);
    return v3::kResultOk;
  }

  static const v3::IHostApplicationVtbl kAppVtbl;
  static const v3::IRegistrySegmentNameVtbl kSeamVtbl;

  App mApp;
  Seam mSeam;
  std::atomic<v3::uint32> mRefCount{1};  // the creator's
  const std::string mRegistryName;       // empty: the seam is not offered
};

const v3::IHostApplicationVtbl HostContext::kAppVtbl = {
    [](v3::IHostApplication* s, const v3::TUID iid, void** obj) {
      return Self(s)->QueryInterface(iid, obj);
    },
    [](v3::IHostApplication* s) { return Self(s)->AddRef(); },
    [](v3::IHostApplication* s) { return Self(s)->ReleaseRef(); },
    [](v3::IHostApplication* s, v3::TChar* name) { return Self(s)->GetName(name); },
    // This host creates no message or attribute objects for the plug-in.
    [](v3::IHostApplication*, v3::TUID, v3::TUID, void** obj) {
      if (obj) *obj = nullptr;
      return v3::kResultFalse;
    },
};

const v3::IRegistrySegmentNameVtbl HostContext::kSeamVtbl = {
    [](v3::IRegistrySegmentName* s, const v3::TUID iid, void** obj) {
      return Self(s)->QueryInterface(iid, obj);
    },
    [](v3::IRegistrySegmentName* s) { return Self(s)->AddRef(); },
    [](v3::IRegistrySegmentName* s) { return Self(s)->ReleaseRef(); },
    [](v3::IRegistrySegmentName* s, v3::char8* name, v3::int32 size) {
      return Self(s)->GetSegmentName(name, size);
    },
};

struct HostContextRelease {
  void operator()(HostContext* c) const { c->Release(); }
};
using HostContextPtr = std::unique_ptr<HostContext, HostContextRelease>;

// ---- A read-only state stream over a byte buffer ----
// Lives on the caller's stack for the length of one state call; the plug-in must not keep it,
// so its reference count is only counted, never acted on.
class ReadStream {
 public:
  explicit ReadStream(const std::vector<uint8_t>& bytes) : mBytes(bytes) {
    mIface.vtbl = &kVtbl;
    mIface.owner = this;
  }
  ReadStream(const ReadStream&) = delete;
  ReadStream& operator=(const ReadStream&) = delete;

  v3::IBStream* Get() { return &mIface; }
  void Rewind() { mPos = 0; }

 private:
  struct Iface : v3::IBStream {
    ReadStream* owner;
  };
  static ReadStream* Self(v3::IBStream* s) { return static_cast<Iface*>(s)->owner; }

  v3::tresult Read(void* buffer, v3::int32 size, v3::int32* got) {
    if (got) *got = 0;
    if (size < 0 || (size > 0 && !buffer)) return v3::kInvalidArgument;
    const auto total = static_cast<v3::int64>(mBytes.size());
    const v3::int64 n = std::min<v3::int64>(size, total - mPos);
    if (n > 0) std::memcpy(buffer, mBytes.data() + mPos, static_cast<std::size_t>(n));
    mPos += n;
    if (got) *got = static_cast<v3::int32>(n);
    return v3::kResultOk;
  }

  v3::tresult Seek(v3::int64 pos, v3::int32 mode, v3::int64* result) {
    const auto total = static_cast<v3::int64>(mBytes.size());
    v3::int64 base = 0;
    if (mode == v3::kIBSeekCur)
      base = mPos;
    else if (mode == v3::kIBSeekEnd)
      base = total;
    else if (mode != v3::kIBSeekSet)
      return v3::kInvalidArgument;
    if (pos < -base || pos > total - base) return v3::kInvalidArgument;
    mPos = base + pos;
    if (result) *result = mPos;
    return v3::kResultOk;
  }

  static const v3::IBStreamVtbl kVtbl;

  Iface mIface;
  const std::vector<uint8_t>& mBytes;
  v3::int64 mPos = 0;
  v3::uint32 mRefs = 1;
};

const v3::IBStreamVtbl ReadStream::kVtbl = {
    [](v3::IBStream* s, const v3::TUID iid, void** obj) {
      if (!obj) return v3::kInvalidArgument;
      if (v3::UidEquals(iid, v3::kFUnknownIid) || v3::UidEquals(iid, v3::kIBStreamIid)) {
        *obj = s;
        ++Self(s)->mRefs;
        return v3::kResultOk;
      }
      *obj = nullptr;
      return v3::kNoInterface;
    },
    [](v3::IBStream* s) { return ++Self(s)->mRefs; },
    [](v3::IBStream* s) { return Self(s)->mRefs > 1 ? --Self(s)->mRefs : Self(s)->mRefs; },
    [](v3::IBStream* s, void* buffer, v3::int32 size, v3::int32* got) {
      return Self(s)->Read(buffer, size, got);
    },
    // The host hands over its state; nothing is written back.
    [](v3::IBStream*, void*, v3::int32, v3::int32* written) {
      if (written) *written = 0;
      return v3::kResultFalse;
    },
    [](v3::IBStream* s, v3::int64 pos, v3::int32 mode, v3::int64* result) {
      return Self(s)->Seek(pos, mode, result);
    },
    [](v3::IBStream* s, v3::int64* pos) {
      if (!pos) return v3::kInvalidArgument;
      *pos = Self(s)->mPos;
      return v3::kResultOk;
    },
};

// ---- Parameter changes: none go in, none are taken out ----
v3::tresult NoChangesQuery(v3::IParameterChanges*, const v3::TUID, void** obj) {
  if (obj) *obj = nullptr;
  return v3::kNoInterface;
}
v3::uint32 NoChangesRef(v3::IParameterChanges*) {
  return 1;
}
v3::int32 NoChangesCount(v3::IParameterChanges*) {
  return 0;
}
v3::IParamValueQueue* NoChangesGet(v3::IParameterChanges*, v3::int32) {
  return nullptr;
}
v3::IParamValueQueue* NoChangesAdd(v3::IParameterChanges*, const v3::ParamID*, v3::int32* index) {
  if (index) *index = 0;
  return nullptr;
}

const v3::IParameterChangesVtbl kNoChangesVtbl = {
    NoChangesQuery, NoChangesRef, NoChangesRef, NoChangesCount, NoChangesGet, NoChangesAdd,
};

// ---- The module ----

// The shared library a path names: the path itself when it is a file, the library for this
// machine inside it when it is a bundle folder. Empty, with a reason, otherwise.
std::string LibraryPath(const std::string& path, std::string& error) {
  std::error_code ec;
  const fs::path given(path);
  if (fs::is_regular_file(given, ec)) return path;
  if (!fs::is_directory(given, ec)) {
    error = "module '" + path + "' not found";
    return {};
  }
  // Bundle/Contents/<arch>/<bundle name without .vst3>.so
  fs::path bundle = given;
  if (!bundle.has_filename()) bundle = bundle.parent_path();  // a trailing '/'
  const fs::path library =
      bundle / "Contents" / kBundleArch / (bundle.stem().string() + kLibrarySuffix);
  if (bundle.extension() != ".vst3" || !fs::is_regular_file(library, ec)) {
    error = "'" + path + "' is not a VST3 bundle (no Contents/" + kBundleArch + "/" +
            bundle.stem().string() + kLibrarySuffix + " in it)";
    return {};
  }
  return library.string();
}

// A loaded module, entered, with the factory and the class found. Shared by the host object
// and every instance, so that the module is left and unloaded after the last instance is gone.
class Vst3Module {
 public:
  static std::shared_ptr<Vst3Module> Open(const std::string& path, const HostSettings& settings,
                                          std::string& error) {
    const std::string library = LibraryPath(path, error);
    if (library.empty()) return nullptr;
    auto module = std::shared_ptr<Vst3Module>(new Vst3Module());
    std::string loadError;
    module->mHandle = LoadSharedLibrary(library, loadError);
    if (!module->mHandle) {
      error = "cannot load '" + path + "': " + loadError;
      return nullptr;
    }
    const auto getFactory = reinterpret_cast<v3::GetFactoryProc>(
        SharedLibrarySymbol(module->mHandle, "GetPluginFactory"));
    if (!getFactory) {
      error = "'" + path + "' is not a VST3 module (it exports no GetPluginFactory)";
      return nullptr;
    }
    // Hosts enter the module before anything else and leave it after everything else: Linux
    // hosts through ModuleEntry and ModuleExit, Windows hosts through InitDll and ExitDll.
#if defined(_WIN32)
    if (const auto entry =
            reinterpret_cast<v3::InitModuleProc>(SharedLibrarySymbol(module->mHandle, "InitDll"))) {
      if (!entry()) {
        error = "the module '" + path + "' refused to initialise";
        return nullptr;
      }
      module->mExit =
          reinterpret_cast<v3::ExitModuleProc>(SharedLibrarySymbol(module->mHandle, "ExitDll"));
      module->mEntered = true;
    }
#else
    if (const auto entry = reinterpret_cast<v3::ModuleEntryProc>(
            SharedLibrarySymbol(module->mHandle, "ModuleEntry"))) {
      if (!entry(module->mHandle)) {
        error = "the module '" + path + "' refused to initialise";
        return nullptr;
      }
      module->mExit =
          reinterpret_cast<v3::ModuleExitProc>(SharedLibrarySymbol(module->mHandle, "ModuleExit"));
      module->mEntered = true;
    }
#endif
    module->mFactory = Ref<v3::IPluginFactory>(getFactory());
    if (!module->mFactory) {
      error = "the module '" + path + "' offers no plug-in factory";
      return nullptr;
    }
    if (!module->FindClass()) {
      error = "the module '" + path + "' does not hold the effect class " + kClassName;
      return nullptr;
    }
    module->mContext.reset(HostContext::Create(settings.registryName));
    // Real hosts hand the factory their context; with a registry of the render's own, the
    // context also names that segment for the instances created afterwards.
    Ref<v3::IPluginFactory3> factory3 =
        Query<v3::IPluginFactory3>(module->mFactory.get(), v3::kIPluginFactory3Iid);
    if (factory3) {
      if (factory3.vt()->setHostContext(factory3.get(), module->mContext->Unknown()) !=
              v3::kResultOk &&
          !settings.registryName.empty()) {
        error = "the module '" + path + "' refused the host context";
        return nullptr;
      }
    } else if (!settings.registryName.empty()) {
      error = "the module '" + path + "' cannot be given a registry segment (no IPluginFactory3)";
      return nullptr;
    }
    return module;
  }

  ~Vst3Module() {
    // The factory first, then the context, then the module itself.
    mFactory.Reset();
    mContext.reset();
    if (mEntered && mExit) mExit();
    CloseSharedLibrary(mHandle);
  }
  Vst3Module(const Vst3Module&) = delete;
  Vst3Module& operator=(const Vst3Module&) = delete;

  v3::IPluginFactory* Factory() const {
    return mFactory.get();
  }
  const v3::TUID& ClassId() const {
    return mClassId;
  }
  v3::FUnknown* Context() const {
    return mContext->Unknown();
  }

 private:
  Vst3Module() = default;

  bool FindClass() {
    const v3::int32 count = mFactory.vt()->countClasses(mFactory.get());
    for (v3::int32 i = 0; i < count; ++i) {
      v3::PClassInfo info{};
      if (mFactory.vt()->getClassInfo(mFactory.get(), i, &info) != v3::kResultOk) continue;
      if (FieldText(info.category, sizeof(info.category)) == v3::kVstAudioEffectClass &&
          FieldText(info.name, sizeof(info.name)) == kClassName) {
        std::memcpy(mClassId, info.cid, sizeof(mClassId));
        return true;
      }
    }
    return false;
  }

  void* mHandle = nullptr;
  v3::ModuleExitProc mExit = nullptr;
  bool mEntered = false;
  Ref<v3::IPluginFactory> mFactory;
  v3::TUID mClassId = {};
  HostContextPtr mContext;
};

// ---- One instance ----
class Vst3Instance final : public RenderInstance {
 public:
  Vst3Instance(std::shared_ptr<Vst3Module> module, const HostSettings& settings)
      : mModule(std::move(module)), mSettings(settings) {
    mNoChanges.vtbl = &kNoChangesVtbl;
  }

  ~Vst3Instance() override {
    if (mProcessing) mProcessor.vt()->setProcessing(mProcessor.get(), 0);
    if (mActive) mComponent.vt()->setActive(mComponent.get(), 0);
    if (mInitialized) mComponent.vt()->terminate(mComponent.get());
    mController.Reset();
    mProcessor.Reset();
    mComponent.Reset();
  }
  Vst3Instance(const Vst3Instance&) = delete;
  Vst3Instance& operator=(const Vst3Instance&) = delete;

  bool Start(const InstanceSetup& setup, std::string& error) {
    v3::IPluginFactory* factory = mModule->Factory();
    void* obj = nullptr;
    if (factory->vtbl->createInstance(factory, mModule->ClassId(), v3::kIComponentIid.bytes,
                                      &obj) != v3::kResultOk ||
        !obj) {
      error = "the module did not create the plug-in";
      return false;
    }
    mComponent = Ref<v3::IComponent>(static_cast<v3::IComponent*>(obj));
    if (mComponent.vt()->initialize(mComponent.get(), mModule->Context()) != v3::kResultOk) {
      error = "the plug-in failed to initialise";
      return false;
    }
    mInitialized = true;
    mProcessor = Query<v3::IAudioProcessor>(mComponent.get(), v3::kIAudioProcessorIid);
    if (!mProcessor) {
      error = "the plug-in is not an audio processor";
      return false;
    }
    // A single-component effect: the controller is the same object, already initialised.
    mController = Query<v3::IEditController>(mComponent.get(), v3::kIEditControllerIid);
    if (!mController) {
      error = "the plug-in has no edit controller on its component";
      return false;
    }
    if (!SetUpBuses(error) || !LoadState(setup, error)) return false;

    if (mProcessor.vt()->canProcessSampleSize(mProcessor.get(), v3::kSample64) != v3::kResultTrue) {
      error = "the plug-in does not process 64-bit samples";
      return false;
    }
    v3::ProcessSetup processSetup{};
    processSetup.processMode = v3::kOffline;
    processSetup.symbolicSampleSize = v3::kSample64;
    processSetup.maxSamplesPerBlock = static_cast<v3::int32>(mSettings.maxBlockFrames);
    processSetup.sampleRate = mSettings.sampleRate;
    if (mProcessor.vt()->setupProcessing(mProcessor.get(), &processSetup) != v3::kResultOk) {
      error = "the plug-in refused to process at " + std::to_string(mSettings.sampleRate) + " Hz";
      return false;
    }
    if (mComponent.vt()->setActive(mComponent.get(), 1) != v3::kResultOk) {
      error = "the plug-in refused to activate";
      return false;
    }
    mActive = true;
    // Plug-ins that do not care about the processing state may answer "not implemented".
    const v3::tresult started = mProcessor.vt()->setProcessing(mProcessor.get(), 1);
    if (started != v3::kResultOk && started != v3::kNotImplemented) {
      error = "the plug-in refused to start processing";
      return false;
    }
    mProcessing = true;
    return true;
  }

  uint32_t Latency() const override { return mProcessor.vt()->getLatencySamples(mProcessor.get()); }

  bool Process(const double* const in[2], double* const out[2], uint32_t frames,
               int64_t position) override {
    // The plug-in only reads its inputs; the ABI's pointer type has no const.
    double* mainIn[2] = {const_cast<double*>(in[0]), const_cast<double*>(in[1])};
    double* mainOut[2] = {out[0], out[1]};
    for (std::size_t b = 0; b < mInputs.size(); ++b)
      mInputs[b].channelBuffers64 = b == 0 ? mainIn : mInactive[b].data();
    for (std::size_t b = 0; b < mOutputs.size(); ++b)
      mOutputs[b].channelBuffers64 = b == 0 ? mainOut : mInactive[mInputs.size() + b].data();
    v3::ProcessData data{};
    data.processMode = v3::kOffline;
    data.symbolicSampleSize = v3::kSample64;
    data.numSamples = static_cast<v3::int32>(frames);
    data.numInputs = static_cast<v3::int32>(mInputs.size());
    data.numOutputs = static_cast<v3::int32>(mOutputs.size());
    data.inputs = mInputs.data();
    data.outputs = mOutputs.data();
    data.inputParameterChanges = &mNoChanges;
    data.outputParameterChanges = &mNoChanges;
    // The transport plays from the start of the render.
    mContext.state = v3::kPlaying;
    mContext.sampleRate = mSettings.sampleRate;
    mContext.projectTimeSamples = position;
    data.processContext = &mContext;
    return mProcessor.vt()->process(mProcessor.get(), &data) == v3::kResultOk;
  }

 private:
  // Every audio bus stereo; the main input and output active, any side chain left inactive. The
  // process call carries a record for every bus, the inactive ones without sample buffers.
  bool SetUpBuses(std::string& error) {
    std::vector<v3::SpeakerArrangement> arrangements[2];
    for (v3::BusDirection dir : {v3::kInput, v3::kOutput}) {
      const char* what = dir == v3::kInput ? "input" : "output";
      const v3::int32 count = mComponent.vt()->getBusCount(mComponent.get(), v3::kAudio, dir);
      v3::BusInfo info{};
      if (count < 1 ||
          mComponent.vt()->getBusInfo(mComponent.get(), v3::kAudio, dir, 0, &info) !=
              v3::kResultOk ||
          info.busType != v3::kMain || info.channelCount != 2) {
        error = std::string("the plug-in has no stereo main ") + what;
        return false;
      }
      auto& buses = dir == v3::kInput ? mInputs : mOutputs;
      buses.assign(static_cast<std::size_t>(count), v3::AudioBusBuffers{});
      for (v3::int32 b = 0; b < count; ++b) {
        v3::BusInfo bus{};
        if (mComponent.vt()->getBusInfo(mComponent.get(), v3::kAudio, dir, b, &bus) !=
                v3::kResultOk ||
            bus.channelCount != 2) {
          error =
              std::string("the plug-in's ") + what + " bus " + std::to_string(b) + " is not stereo";
          return false;
        }
        buses[static_cast<std::size_t>(b)].numChannels = 2;
      }
      arrangements[dir == v3::kInput ? 0 : 1].assign(static_cast<std::size_t>(count),
                                                     v3::kArrStereo);
    }
    if (mProcessor.vt()->setBusArrangements(
            mProcessor.get(), arrangements[0].data(),
            static_cast<v3::int32>(arrangements[0].size()), arrangements[1].data(),
            static_cast<v3::int32>(arrangements[1].size())) != v3::kResultTrue) {
      error = "the plug-in refused stereo buses";
      return false;
    }
    for (v3::BusDirection dir : {v3::kInput, v3::kOutput}) {
      if (mComponent.vt()->activateBus(mComponent.get(), v3::kAudio, dir, 0, 1) !=
          v3::kResultTrue) {
        error = std::string("the plug-in refused to activate its main ") +
                (dir == v3::kInput ? "input" : "output");
        return false;
      }
    }
    // Channel pointer arrays for the inactive buses: two null sample buffers each.
    mInactive.assign(mInputs.size() + mOutputs.size(), {nullptr, nullptr});
    return true;
  }

  // The same chunk the CLAP side loads, followed by the VST3 binding's bypass flag (off). The
  // controller is then told the component's state, as hosts do after restoring it.
  bool LoadState(const InstanceSetup& setup, std::string& error) {
    std::vector<uint8_t> bytes = BuildStateChunk(setup);
    bytes.insert(bytes.end(), 4, uint8_t{0});  // int32 bypass flag, little-endian 0
    const std::vector<uint8_t> extension = BuildStateExtension(setup);
    bytes.insert(bytes.end(), extension.begin(), extension.end());
    ReadStream stream(bytes);
    if (mComponent.vt()->setState(mComponent.get(), stream.Get()) != v3::kResultOk) {
      error = "the plug-in refused its state";
      return false;
    }
    stream.Rewind();
    if (mController.vt()->setComponentState(mController.get(), stream.Get()) != v3::kResultOk) {
      error = "the plug-in's controller refused its state";
      return false;
    }
    return true;
  }

  std::shared_ptr<Vst3Module> mModule;
  HostSettings mSettings;
  Ref<v3::IComponent> mComponent;
  Ref<v3::IAudioProcessor> mProcessor;
  Ref<v3::IEditController> mController;
  bool mInitialized = false;
  bool mActive = false;
  bool mProcessing = false;
  std::vector<v3::AudioBusBuffers> mInputs;
  std::vector<v3::AudioBusBuffers> mOutputs;
  std::vector<std::array<double*, 2>> mInactive;
  v3::ProcessContext mContext{};
  v3::IParameterChanges mNoChanges{};
};

}  // namespace

std::unique_ptr<RenderHost> MakeVst3RenderHost(const HostSettings& settings) {
  return std::make_unique<ModuleRenderHost<Vst3Module, Vst3Instance>>(settings);
}

}  // namespace pulsetide::render
