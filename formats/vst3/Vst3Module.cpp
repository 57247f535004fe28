// The module's entry points and its plug-in factory: one single-component effect class.
//
// Exports (and nothing else, see exports.map): GetPluginFactory; InitDll and ExitDll, which
// Windows hosts call; ModuleEntry and ModuleExit, which Linux hosts call. Both pairs share one
// use count. The Windows DLL exports only GetPluginFactory, InitDll and ExitDll, and learns its
// handle and folder in DllMain.

#include <atomic>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include "IPlugVST3.h"
#include "PulsetideConfig.h"
#include "Vst3Abi.h"
#include "Vst3ModuleSeam.h"
#include "Vst3RegistrySeam.h"
#include "Vst3Strings.h"

#if defined(_WIN32)
#define PT_VST3_EXPORT __declspec(dllexport)
#else
#define PT_VST3_EXPORT __attribute__((visibility("default")))
#endif

namespace v3 = pulsetide::vst3;
using v3::int32;
using v3::tresult;
using v3::uint32;

#if defined(_WIN32)
namespace iplug {
// The framework's copy of the module handle, set when the module is first entered.
void* gHINSTANCE = nullptr;
}  // namespace iplug
#endif

namespace {

// ---- Module globals ----
// The module's handle (from DllMain on Windows, from ModuleEntry on Linux) and, on Windows,
// the module's folder with its trailing backslash.
void* moduleHandle = nullptr;
#if defined(_WIN32)
HINSTANCE ghInst = nullptr;
wchar_t gPath[MAX_PATH + 1] = {};
#endif

// Answers IModuleFolder (Vst3ModuleSeam.h) with gPath.
v3::tresult PT_VST3_API GetModuleFolder(v3::IModuleFolder*, v3::char16* folder, v3::int32 size) {
  if (!folder || size <= 0) return v3::kInvalidArgument;
#if defined(_WIN32)
  static_assert(sizeof(wchar_t) == sizeof(v3::char16));
  const std::size_t length = std::wcslen(gPath);
  if (length == 0 || length >= static_cast<std::size_t>(size)) return v3::kResultFalse;
  std::memcpy(folder, gPath, (length + 1) * sizeof(v3::char16));
  return v3::kResultOk;
#else
  folder[0] = 0;
  return v3::kResultFalse;
#endif
}

const v3::IModuleFolderVtbl kModuleFolderVtbl = {
    [](v3::IModuleFolder*, const v3::TUID, void** obj) {
      if (obj) *obj = nullptr;
      return v3::kNoInterface;
    },
    [](v3::IModuleFolder*) -> v3::uint32 { return 1; },  // lives as long as the module
    [](v3::IModuleFolder*) -> v3::uint32 { return 1; },
    GetModuleFolder,
};
v3::IModuleFolder gModuleFolder = {&kModuleFolderVtbl};

// ---- Factory and class information ----
struct FactoryInfoRecord {
  const char* vendor;
  const char* url;
  const char* email;
  int32 flags;
};

constexpr FactoryInfoRecord factoryInfo = {"Velloran", "", "", v3::kFactoryUnicode};

struct ClassRecord {
  v3::Uid cid;
  int32 cardinality;
  const char* category;
  const char* name;
  uint32 classFlags;
  const char* subCategories;
  const char* vendor;  // empty: the factory's vendor applies
  const char* version;
  const char* sdkVersion;
};

// The class id's third and fourth words are the maker code "Vell" and the plug-in code "Vlpt".
constexpr ClassRecord componentClass = {v3::MakeUid(0xF2AEE70D, 0x00DE4F4E, 0x56656C6C, 0x566C7074),
                                        v3::kManyInstances,
                                        v3::kVstAudioEffectClass,
                                        "Pulsetide",
                                        v3::kSimpleModeSupported,
                                        "Fx|Modulation",
                                        "",
                                        pulsetide::kVersionString,
                                        "VST 3.8.0"};

constexpr int32 kNumClasses = 1;

// ---- The factory ----
class PluginFactory {
 public:
  PluginFactory() {
    mIface.vtbl = &kVtbl;
    mIface.owner = this;
  }

  v3::IPluginFactory* Interface() { return reinterpret_cast<v3::IPluginFactory*>(&mIface); }
  uint32 AddRef() { return mRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }
  // The factory lives as long as the module; its count only reports the references out.
  uint32 Release() {
    uint32 n = mRefCount.load(std::memory_order_relaxed);
    while (n > 0 && !mRefCount.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
    }
    return n > 0 ? n - 1 : 0;
  }

 private:
  struct Iface : v3::IPluginFactory3 {
    PluginFactory* owner;
  };
  static PluginFactory* Self(v3::IPluginFactory3* s) { return static_cast<Iface*>(s)->owner; }

  tresult QueryInterface(const char* iid, void** obj) {
    if (!obj) return v3::kInvalidArgument;
    if (v3::UidEquals(iid, v3::kFUnknownIid) || v3::UidEquals(iid, v3::kIPluginFactoryIid) ||
        v3::UidEquals(iid, v3::kIPluginFactory2Iid) ||
        v3::UidEquals(iid, v3::kIPluginFactory3Iid)) {
      *obj = &mIface;
      AddRef();
      return v3::kResultOk;
    }
    if (v3::UidEquals(iid, v3::kIModuleFolderIid)) {
      *obj = &gModuleFolder;
      return v3::kResultOk;
    }
    *obj = nullptr;
    return v3::kNoInterface;
  }

  static tresult GetFactoryInfo(v3::PFactoryInfo* info) {
    if (!info) return v3::kInvalidArgument;
    std::memset(info, 0, sizeof(*info));
    v3::CopyAscii(info->vendor, sizeof(info->vendor), factoryInfo.vendor);
    v3::CopyAscii(info->url, sizeof(info->url), factoryInfo.url);
    v3::CopyAscii(info->email, sizeof(info->email), factoryInfo.email);
    info->flags = factoryInfo.flags;
    return v3::kResultOk;
  }

  // The fields every class-information record has, in the same encoding; the rest zeroed.
  template <typename Info>
  static void FillShared(Info* info) {
    std::memset(info, 0, sizeof(*info));
    std::memcpy(info->cid, componentClass.cid.bytes, sizeof(info->cid));
    info->cardinality = componentClass.cardinality;
    v3::CopyAscii(info->category, sizeof(info->category), componentClass.category);
  }

  static tresult GetClassInfo(int32 index, v3::PClassInfo* info) {
    if (!info || index < 0 || index >= kNumClasses) return v3::kInvalidArgument;
    FillShared(info);
    v3::CopyAscii(info->name, sizeof(info->name), componentClass.name);
    return v3::kResultOk;
  }

  static tresult GetClassInfo2(int32 index, v3::PClassInfo2* info) {
    if (!info || index < 0 || index >= kNumClasses) return v3::kInvalidArgument;
    FillShared(info);
    v3::CopyAscii(info->name, sizeof(info->name), componentClass.name);
    info->classFlags = componentClass.classFlags;
    v3::CopyAscii(info->subCategories, sizeof(info->subCategories), componentClass.subCategories);
    v3::CopyAscii(info->vendor, sizeof(info->vendor), componentClass.vendor);
    v3::CopyAscii(info->version, sizeof(info->version), componentClass.version);
    v3::CopyAscii(info->sdkVersion, sizeof(info->sdkVersion), componentClass.sdkVersion);
    return v3::kResultOk;
  }

  static tresult GetClassInfoUnicode(int32 index, v3::PClassInfoW* info) {
    if (!info || index < 0 || index >= kNumClasses) return v3::kInvalidArgument;
    FillShared(info);
    v3::Utf8ToUtf16(info->name, 64, componentClass.name);
    info->classFlags = componentClass.classFlags;
    v3::CopyAscii(info->subCategories, sizeof(info->subCategories), componentClass.subCategories);
    v3::Utf8ToUtf16(info->vendor, 64, componentClass.vendor);
    v3::Utf8ToUtf16(info->version, 64, componentClass.version);
    v3::Utf8ToUtf16(info->sdkVersion, 64, componentClass.sdkVersion);
    return v3::kResultOk;
  }

  tresult CreateInstance(v3::FIDString cid, v3::FIDString iid, void** obj) {
    if (!obj) return v3::kInvalidArgument;
    *obj = nullptr;
    if (!v3::UidEquals(cid, componentClass.cid)) return v3::kNoInterface;
    std::string registryName;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      try {
        registryName = mRegistryName;
      } catch (...) {
        return v3::kOutOfMemory;
      }
    }
    iplug::InstanceInfo info;
    info.registryName = registryName.empty() ? nullptr : registryName.c_str();
    // MakePlug holds the process-wide creation lock while it constructs the plug-in.
    iplug::IPlugVST3* instance = iplug::IPlugVST3::Create(info);
    if (!instance) return v3::kNoInterface;
    const tresult r = instance->QueryInterface(iid, obj);
    instance->Release();  // the creation reference; the queried one remains, if any
    if (r != v3::kResultOk) {
      *obj = nullptr;
      return v3::kNoInterface;
    }
    return v3::kResultOk;
  }

  // See Vst3RegistrySeam.h: a context that names a registry segment selects it for every
  // instance created afterwards; any other context selects the machine-wide registry.
  tresult SetHostContext(v3::FUnknown* context) {
    char name[v3::kMaxSegmentName] = {};
    if (context) {
      void* obj = nullptr;
      if (context->vtbl->queryInterface(context, v3::kIRegistrySegmentNameIid.bytes, &obj) ==
              v3::kResultOk &&
          obj) {
        auto* seam = static_cast<v3::IRegistrySegmentName*>(obj);
        if (seam->vtbl->getSegmentName(seam, name, v3::kMaxSegmentName) != v3::kResultOk)
          name[0] = '\0';
        name[v3::kMaxSegmentName - 1] = '\0';
        seam->vtbl->release(seam);
      }
    }
    std::lock_guard<std::mutex> lock(mMutex);
    try {
      mRegistryName = name;
    } catch (...) {
      mRegistryName.clear();
      return v3::kOutOfMemory;
    }
    return v3::kResultOk;
  }

  static const v3::IPluginFactory3Vtbl kVtbl;

  Iface mIface;
  std::atomic<uint32> mRefCount{0};
  std::mutex mMutex;
  std::string mRegistryName;  // empty: the machine-wide registry
};

const v3::IPluginFactory3Vtbl PluginFactory::kVtbl = {
    [](v3::IPluginFactory3* s, const v3::TUID iid, void** obj) {
      return Self(s)->QueryInterface(iid, obj);
    },
    [](v3::IPluginFactory3* s) { return Self(s)->AddRef(); },
    [](v3::IPluginFactory3* s) { return Self(s)->Release(); },
    [](v3::IPluginFactory3*, v3::PFactoryInfo* info) { return GetFactoryInfo(info); },
    [](v3::IPluginFactory3*) { return kNumClasses; },
    [](v3::IPluginFactory3*, int32 index, v3::PClassInfo* info) {
      return GetClassInfo(index, info);
    },
    [](v3::IPluginFactory3* s, v3::FIDString cid, v3::FIDString iid, void** obj) {
      return Self(s)->CreateInstance(cid, iid, obj);
    },
    [](v3::IPluginFactory3*, int32 index, v3::PClassInfo2* info) {
      return GetClassInfo2(index, info);
    },
    [](v3::IPluginFactory3*, int32 index, v3::PClassInfoW* info) {
      return GetClassInfoUnicode(index, info);
    },
    [](v3::IPluginFactory3* s, v3::FUnknown* context) { return Self(s)->SetHostContext(context); },
};

PluginFactory& gPluginFactory() {
  static PluginFactory factory;
  return factory;
}

// ---- Module use count ----
std::atomic<int> moduleCounter{0};

bool InitModule() {
#if defined(_WIN32)
  iplug::gHINSTANCE = moduleHandle;
#endif
  return true;
}
bool DeinitModule() {
  return true;
}

bool EnterModule(void* handle) {
  if (moduleCounter.fetch_add(1) == 0) {
    if (handle) moduleHandle = handle;
    return InitModule();
  }
  return true;
}

// An unbalanced exit is refused and leaves the count at 0, so that a later entry still counts
// as the first.
bool LeaveModule() {
  int n = moduleCounter.load();
  do {
    if (n <= 0) return false;
  } while (!moduleCounter.compare_exchange_weak(n, n - 1));
  if (n - 1 == 0) {
#if !defined(_WIN32)
    moduleHandle = nullptr;  // Windows keeps the handle DllMain gave until the module unloads
#endif
    return DeinitModule();
  }
  return true;
}

}  // namespace

extern "C" {

PT_VST3_EXPORT v3::IPluginFactory* PT_VST3_API GetPluginFactory() {
  PluginFactory& factory = gPluginFactory();
  factory.AddRef();
  return factory.Interface();
}

#if defined(_WIN32)
PT_VST3_EXPORT bool InitDll() {
  return EnterModule(ghInst);
}
#else
PT_VST3_EXPORT bool InitDll() {
  return EnterModule(nullptr);
}
#endif
PT_VST3_EXPORT bool ExitDll() {
  return LeaveModule();
}
#if !defined(_WIN32)
PT_VST3_EXPORT bool ModuleEntry(void* sharedLibraryHandle) {
  return EnterModule(sharedLibraryHandle);
}
PT_VST3_EXPORT bool ModuleExit() {
  return LeaveModule();
}
#endif

}  // extern "C"

#if defined(_WIN32)
// The module's handle, and its folder: the file name cut after its last backslash.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    ghInst = instance;
    moduleHandle = instance;
    wchar_t name[MAX_PATH + 1] = {};
    const DWORD length = ::GetModuleFileNameW(instance, name, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
      if (wchar_t* slash = std::wcsrchr(name, L'\\')) {
        slash[1] = L'\0';
        std::wcscpy(gPath, name);
      }
    }
  }
  return TRUE;
}
#endif
