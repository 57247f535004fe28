/*
 * A test-side VST3 host whose objects each wrap an ABI interface record whose owner field points
 * back at the C++ object, so every static vtable lambda reaches its state through Self(). Tests
 * load a Vst3Module, enter it with EnterModule, get the factory, call CreateInstance with a
 * HostContext, then Prepare the instance and drive Process with Buses and ParamChanges.
 * MemoryStream carries state in and out, and RunLoopFrame records what a view asks of its frame.
 * Because owner is set in each constructor, these objects must stay at the address where they were
 * built while the plugin holds their pointers.
 */
#pragma once
// A small VST3 host of the tests' own. It loads a built module with dlopen (or takes the entry
// points linked into the test), and drives it through the VST3 ABI only: interface pointers,
// their tables and the records of Vst3Abi.h. It offers the host-side objects the tests need:
// a memory stream with failure modes, parameter change queues, and a host context that
// answers IHostApplication and the private registry-name interface.

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <elf.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "TestPlatform.h"
#include "Vst3Abi.h"
#include "Vst3Ref.h"
#include "Vst3RegistrySeam.h"

namespace pulsetide::test {

namespace v3 = pulsetide::vst3;

// The class id as the four published words, and as 16 bytes in each byte order.
inline constexpr v3::Uid kPulsetideCid =
    v3::MakeUid(0xF2AEE70D, 0x00DE4F4E, 0x56656C6C, 0x566C7074);

// Copies UTF-16 units until the first zero or until max units, whichever comes first, so an
// unterminated fixed-size field still yields at most max characters.
inline std::u16string U16(const v3::char16* s, size_t max) {
  std::u16string out;
  for (size_t i = 0; i < max && s[i]; ++i) out.push_back(s[i]);
  return out;
}

// Widens each byte to one code unit of the same value, so multi-byte UTF-8 is not combined. The
// result always has 128 units with at least the last one zero: a 200-byte input keeps its first
// 127 bytes plus a terminator.
inline std::vector<v3::char16> ToU16(const char* s) {
  std::vector<v3::char16> out(128, 0);
  for (size_t i = 0; s[i] && i + 1 < out.size(); ++i)
    out[i] = static_cast<v3::char16>(static_cast<unsigned char>(s[i]));
  return out;
}

using v3::Query;
using v3::Ref;

// The module's entry points, from a loaded module or linked in.
struct EntryPoints {
  // Each pointer stays null when the module does not export that symbol, and callers test it
  // before calling.
  v3::GetFactoryProc getPluginFactory = nullptr;
  v3::InitModuleProc initDll = nullptr;
  v3::ExitModuleProc exitDll = nullptr;
  v3::ModuleEntryProc moduleEntry = nullptr;
  v3::ModuleExitProc moduleExit = nullptr;
};

// One module loaded into the test program; it stays loaded for the whole test program.
class Vst3Module {
 public:
  // If loading fails, every entry point stays null and Error() gives the loader's message.
  explicit Vst3Module(const char* path) : mModule(path) {
    if (!mModule.Handle()) return;
    mEntry.getPluginFactory =
        reinterpret_cast<v3::GetFactoryProc>(mModule.Symbol("GetPluginFactory"));
    mEntry.initDll = reinterpret_cast<v3::InitModuleProc>(mModule.Symbol("InitDll"));
    mEntry.exitDll = reinterpret_cast<v3::ExitModuleProc>(mModule.Symbol("ExitDll"));
    mEntry.moduleEntry = reinterpret_cast<v3::ModuleEntryProc>(mModule.Symbol("ModuleEntry"));
    mEntry.moduleExit = reinterpret_cast<v3::ModuleExitProc>(mModule.Symbol("ModuleExit"));
  }
  const EntryPoints& Entry() const { return mEntry; }
  void* Handle() const { return mModule.Handle(); }
  const std::string& Error() const { return mModule.Error(); }

 private:
  LoadedModule mModule;
  EntryPoints mEntry;
};

// Entering and leaving a module the way this platform's hosts do: InitDll and ExitDll on
// Windows, ModuleEntry and ModuleExit on Linux.
inline bool EnterModule(const Vst3Module& module) {
#if defined(_WIN32)
  // Returns false without calling anything when the platform's entry point is missing.
  return module.Entry().initDll && module.Entry().initDll();
#else
  return module.Entry().moduleEntry && module.Entry().moduleEntry(module.Handle());
#endif
}
// Mirrors EnterModule: returns false when the exit point is absent, otherwise the module's own
// answer.
inline bool LeaveModule(const Vst3Module& module) {
#if defined(_WIN32)
  return module.Entry().exitDll && module.Entry().exitDll();
#else
  return module.Entry().moduleExit && module.Entry().moduleExit();
#endif
}

// ---- Host context: IHostApplication and the private registry-name interface ----
class HostContext {
 public:
  // With answerRegistry false, the context refuses the registry-name interface, so tests can check
  // how the plugin behaves when that interface is missing.
  explicit HostContext(std::string registryName, std::string hostName = "Pulsetide test host",
                       bool answerRegistry = true)
      : mRegistryName(std::move(registryName)),
        mHostName(std::move(hostName)),
        mAnswerRegistry(answerRegistry) {
    mApp.vtbl = &kAppVtbl;
    mApp.owner = this;
    mSeam.vtbl = &kSeamVtbl;
    mSeam.owner = this;
  }
  v3::FUnknown* Unknown() { return reinterpret_cast<v3::FUnknown*>(&mApp); }
  int refs = 0;  // references handed out and not yet returned

 private:
  struct App : v3::IHostApplication {
    HostContext* owner;
  };
  struct Seam : v3::IRegistrySegmentName {
    HostContext* owner;
  };
  static HostContext* Self(v3::IHostApplication* s) { return static_cast<App*>(s)->owner; }
  static HostContext* Self(v3::IRegistrySegmentName* s) { return static_cast<Seam*>(s)->owner; }

  // Both interfaces share this lookup and the single refs counter. A successful query counts one
  // reference, so a plugin that releases everything it obtained brings refs back to zero.
  v3::tresult QueryInterface(const char* iid, void** obj) {
    if (v3::UidEquals(iid, v3::kFUnknownIid) || v3::UidEquals(iid, v3::kIHostApplicationIid)) {
      *obj = &mApp;
    } else if (mAnswerRegistry && v3::UidEquals(iid, v3::kIRegistrySegmentNameIid)) {
      *obj = &mSeam;
    } else {
      *obj = nullptr;
      return v3::kNoInterface;
    }
    ++refs;
    return v3::kResultOk;
  }

  static const v3::IHostApplicationVtbl kAppVtbl;
  static const v3::IRegistrySegmentNameVtbl kSeamVtbl;

  App mApp;
  Seam mSeam;
  std::string mRegistryName;
  std::string mHostName;
  bool mAnswerRegistry;
};

inline const v3::IHostApplicationVtbl HostContext::kAppVtbl = {
    [](v3::IHostApplication* s, const v3::TUID iid, void** obj) {
      return Self(s)->QueryInterface(iid, obj);
    },
    [](v3::IHostApplication* s) -> v3::uint32 { return static_cast<v3::uint32>(++Self(s)->refs); },
    [](v3::IHostApplication* s) -> v3::uint32 { return static_cast<v3::uint32>(--Self(s)->refs); },
    [](v3::IHostApplication* s, v3::TChar* name) {
      // ToU16 always returns 128 units, so this copy fills the full String128 buffer the interface
      // passes in. The default name, for example, is 19 units followed by zeros.
      const auto u = ToU16(Self(s)->mHostName.c_str());
      std::memcpy(name, u.data(), 128 * sizeof(v3::TChar));
      return v3::kResultOk;
    },
    [](v3::IHostApplication*, v3::TUID, v3::TUID, void** obj) {
      *obj = nullptr;
      // The host creates no objects for the plugin, so this always answers not implemented with a
      // null result.
      return v3::kNotImplemented;
    },
};

inline const v3::IRegistrySegmentNameVtbl HostContext::kSeamVtbl = {
    [](v3::IRegistrySegmentName* s, const v3::TUID iid, void** obj) {
      return Self(s)->QueryInterface(iid, obj);
    },
    [](v3::IRegistrySegmentName* s) -> v3::uint32 {
      return static_cast<v3::uint32>(++Self(s)->refs);
    },
    [](v3::IRegistrySegmentName* s) -> v3::uint32 {
      return static_cast<v3::uint32>(--Self(s)->refs);
    },
    [](v3::IRegistrySegmentName* s, v3::char8* name, v3::int32 size) {
      const std::string& n = Self(s)->mRegistryName;
      // The buffer must hold the name plus its terminator. A 20-character name needs size 21 or
      // more, and size 20 returns kResultFalse with the buffer untouched.
      if (size <= 0 || n.size() + 1 > static_cast<size_t>(size)) return v3::kResultFalse;
      std::memcpy(name, n.c_str(), n.size() + 1);
      return v3::kResultOk;
    },
};

// ---- The host's frame around a view, with a run loop whose timers the test fires ----
class RunLoopFrame {
 public:
  // With offerRunLoop false, querying the frame for IRunLoop fails, which lets tests cover a view
  // that gets no timers.
  explicit RunLoopFrame(bool offerRunLoop = true) : mOfferRunLoop(offerRunLoop) {
    mFrame.vtbl = &kFrameVtbl;
    mFrame.owner = this;
    mLoop.vtbl = &kLoopVtbl;
    mLoop.owner = this;
  }
  v3::IPlugFrame* Frame() { return &mFrame; }
  // Fires every registered timer once, as the host's loop would.
  void FireTimers() {
    // Each pair is copied out before the call, and timers fire in registration order. A handler
    // registered twice fires twice.
    for (auto [handler, ms] : timers) handler->vtbl->onTimer(handler);
  }
  // Timer handlers in registration order, each with the interval it asked for. The interval is
  // recorded but never used for scheduling.
  std::vector<std::pair<v3::ITimerHandler*, v3::TimerInterval>> timers;
  // Each resizeView call as a (width, height) pair, in call order.
  std::vector<std::pair<int, int>> resizeRequests;
  int refs = 0;

 private:
  struct FrameIface : v3::IPlugFrame {
    RunLoopFrame* owner;
  };
  struct LoopIface : v3::IRunLoop {
    RunLoopFrame* owner;
  };
  static RunLoopFrame* Self(v3::IPlugFrame* s) { return static_cast<FrameIface*>(s)->owner; }
  static RunLoopFrame* Self(v3::IRunLoop* s) { return static_cast<LoopIface*>(s)->owner; }
  // Frame and run loop share one lookup and one refs counter, as HostContext does.
  v3::tresult QueryInterface(const char* iid, void** obj) {
    if (v3::UidEquals(iid, v3::kFUnknownIid) || v3::UidEquals(iid, v3::kIPlugFrameIid)) {
      *obj = &mFrame;
    } else if (mOfferRunLoop && v3::UidEquals(iid, v3::kIRunLoopIid)) {
      *obj = &mLoop;
    } else {
      *obj = nullptr;
      return v3::kNoInterface;
    }
    ++refs;
    return v3::kResultOk;
  }
  static const v3::IPlugFrameVtbl kFrameVtbl;
  static const v3::IRunLoopVtbl kLoopVtbl;
  bool mOfferRunLoop;
  FrameIface mFrame;
  LoopIface mLoop;
};

inline const v3::IPlugFrameVtbl RunLoopFrame::kFrameVtbl = {
    [](v3::IPlugFrame* s, const v3::TUID iid, void** obj) {
      return Self(s)->QueryInterface(iid, obj);
    },
    [](v3::IPlugFrame* s) -> v3::uint32 { return static_cast<v3::uint32>(++Self(s)->refs); },
    [](v3::IPlugFrame* s) -> v3::uint32 { return static_cast<v3::uint32>(--Self(s)->refs); },
    [](v3::IPlugFrame* s, v3::IPlugView*, v3::ViewRect* rect) {
      // Width and height come from the rectangle's edges: left 0, right 400, top 0, bottom 300
      // records (400, 300). The request is always accepted.
      Self(s)->resizeRequests.push_back({rect->right - rect->left, rect->bottom - rect->top});
      return v3::kResultOk;
    },
};

inline const v3::IRunLoopVtbl RunLoopFrame::kLoopVtbl = {
    [](v3::IRunLoop* s, const v3::TUID iid, void** obj) {
      return Self(s)->QueryInterface(iid, obj);
    },
    [](v3::IRunLoop* s) -> v3::uint32 { return static_cast<v3::uint32>(++Self(s)->refs); },
    [](v3::IRunLoop* s) -> v3::uint32 { return static_cast<v3::uint32>(--Self(s)->refs); },
    [](v3::IRunLoop*, v3::IEventHandler*, v3::FileDescriptor) { return v3::kNotImplemented; },
    [](v3::IRunLoop*, v3::IEventHandler*) { return v3::kNotImplemented; },
    [](v3::IRunLoop* s, v3::ITimerHandler* handler, v3::TimerInterval ms) {
      // The same handler may be registered more than once, and each registration gets its own
      // entry.
      Self(s)->timers.push_back({handler, ms});
      return v3::kResultOk;
    },
    [](v3::IRunLoop* s, v3::ITimerHandler* handler) {
      // Removes only the first entry for this handler. A handler that is not registered gets
      // kInvalidArgument.
      auto& t = Self(s)->timers;
      for (auto it = t.begin(); it != t.end(); ++it) {
        if (it->first == handler) {
          t.erase(it);
          return v3::kResultOk;
        }
      }
      return v3::kInvalidArgument;
    },
};

// ---- A memory stream ----
class MemoryStream {
 public:
  // A stream with no reference counting: addRef and release always return 1, so the test alone
  // decides how long it lives.
  MemoryStream() {
    mIface.vtbl = &kVtbl;
    mIface.owner = this;
  }
  // Starts reading at position 0 of the given bytes, which is how Restore feeds state to setState.
  explicit MemoryStream(std::vector<uint8_t> bytes) : MemoryStream() { data = std::move(bytes); }
  v3::IBStream* Get() { return &mIface; }

  std::vector<uint8_t> data;
  int64_t pos = 0;
  int maxWrite = 1 << 30;    // bytes accepted per write call
  bool failWrites = false;   // every write fails
  bool failReadsAt = false;  // reads fail once the position reaches failReadPos
  int64_t failReadPos = 0;
  std::vector<int> readRequests;

 private:
  struct Iface : v3::IBStream {
    MemoryStream* owner;
  };
  static MemoryStream* Self(v3::IBStream* s) { return static_cast<Iface*>(s)->owner; }
  static const v3::IBStreamVtbl kVtbl;
  Iface mIface;
};

inline const v3::IBStreamVtbl MemoryStream::kVtbl = {
    [](v3::IBStream* s, const v3::TUID iid, void** obj) {
      // Hands back the same interface record without counting a reference, which fits the fixed
      // counts of addRef and release.
      if (v3::UidEquals(iid, v3::kFUnknownIid) || v3::UidEquals(iid, v3::kIBStreamIid)) {
        *obj = s;
        return v3::kResultOk;
      }
      *obj = nullptr;
      return v3::kNoInterface;
    },
    [](v3::IBStream*) -> v3::uint32 { return 1; },
    [](v3::IBStream*) -> v3::uint32 { return 1; },
    [](v3::IBStream* s, void* buffer, v3::int32 n, v3::int32* got) {
      MemoryStream* m = Self(s);
      // The requested size is logged before any failure check, so tests see reads that failed as
      // well as reads that succeeded.
      m->readRequests.push_back(n);
      if (got) *got = 0;
      // Once the position reaches failReadPos, every later read fails with nothing read, until a
      // seek moves the position back below it.
      if (m->failReadsAt && m->pos >= m->failReadPos) return v3::kResultFalse;
      // Reads past the end, or with a negative n, give k = 0 and still succeed. With 10 bytes, pos
      // 8 and n 4, two bytes are copied and got is 2.
      const int64_t avail = static_cast<int64_t>(m->data.size()) - m->pos;
      const int64_t k = std::max<int64_t>(0, std::min<int64_t>(n, avail));
      if (k > 0) std::memcpy(buffer, m->data.data() + m->pos, static_cast<size_t>(k));
      m->pos += k;
      if (got) *got = static_cast<v3::int32>(k);
      return v3::kResultOk;
    },
    [](v3::IBStream* s, void* buffer, v3::int32 n, v3::int32* written) {
      MemoryStream* m = Self(s);
      if (written) *written = 0;
      if (m->failWrites || n < 0) return v3::kResultFalse;
      // A short write still succeeds, so callers must loop. With maxWrite 3, writing 10 bytes
      // reports 3 written and advances pos by 3.
      const int k = std::min(n, m->maxWrite);
      const auto* p = static_cast<const uint8_t*>(buffer);
      // After a seek past the end, the resize fills the gap with zero bytes before the new data
      // lands.
      if (static_cast<size_t>(m->pos) + static_cast<size_t>(k) > m->data.size())
        m->data.resize(static_cast<size_t>(m->pos) + static_cast<size_t>(k));
      std::memcpy(m->data.data() + m->pos, p, static_cast<size_t>(k));
      m->pos += k;
      if (written) *written = k;
      return v3::kResultOk;
    },
    [](v3::IBStream* s, v3::int64 p, v3::int32 mode, v3::int64* result) {
      MemoryStream* m = Self(s);
      // Any mode other than set or current counts from the end of the data.
      int64_t base = mode == v3::kIBSeekSet   ? 0
                     : mode == v3::kIBSeekCur ? m->pos
                                              : static_cast<int64_t>(m->data.size());
      // Seeking before the start is refused and pos is left as it was. Seeking past the end is
      // allowed. With 10 bytes, seeking -4 from the end gives 6, and -11 fails.
      if (base + p < 0) return v3::kInvalidArgument;
      m->pos = base + p;
      if (result) *result = m->pos;
      return v3::kResultOk;
    },
    [](v3::IBStream* s, v3::int64* p) {
      if (p) *p = Self(s)->pos;
      return v3::kResultOk;
    },
};

// ---- Parameter changes for one process call ----
class ParamChanges {
 public:
  // Unlike the other host objects, the queues are reached by a plain cast, since each Queue is
  // itself the interface record.
  ParamChanges() {
    mIface.vtbl = &kVtbl;
    mIface.owner = this;
  }
  // Adds a queue for id with the given points (sample offset, normalised value).
  void Add(v3::ParamID id, std::vector<std::pair<int, double>> points) {
    // emplace_back may move every existing Queue, so any queue pointer obtained through Get()
    // before this call must not be used afterwards. Add all queues before handing Get() to the
    // plugin.
    mQueues.emplace_back();
    Queue& q = mQueues.back();
    q.id = id;
    q.points = std::move(points);
    q.owner = this;
    // Sets the table again on every queue, the new one included, so each one stays bound to
    // kQueueVtbl.
    for (Queue& each : mQueues) each.vtbl = &kQueueVtbl;
  }
  v3::IParameterChanges* Get() { return &mIface; }

 private:
  struct Iface : v3::IParameterChanges {
    ParamChanges* owner;
  };
  struct Queue : v3::IParamValueQueue {
    ParamChanges* owner = nullptr;
    v3::ParamID id = 0;
    std::vector<std::pair<int, double>> points;
  };
  static ParamChanges* Self(v3::IParameterChanges* s) { return static_cast<Iface*>(s)->owner; }
  static Queue* Q(v3::IParamValueQueue* s) { return static_cast<Queue*>(s); }

  static const v3::IParameterChangesVtbl kVtbl;
  static const v3::IParamValueQueueVtbl kQueueVtbl;
  Iface mIface;
  std::vector<Queue> mQueues;
};

inline const v3::IParameterChangesVtbl ParamChanges::kVtbl = {
    [](v3::IParameterChanges*, const v3::TUID, void** obj) {
      *obj = nullptr;
      return v3::kNoInterface;
    },
    [](v3::IParameterChanges*) -> v3::uint32 { return 1; },
    [](v3::IParameterChanges*) -> v3::uint32 { return 1; },
    [](v3::IParameterChanges* s) { return static_cast<v3::int32>(Self(s)->mQueues.size()); },
    [](v3::IParameterChanges* s, v3::int32 i) -> v3::IParamValueQueue* {
      auto& qs = Self(s)->mQueues;
      // An index outside 0 to count-1 gives a null queue instead of failing.
      return (i >= 0 && static_cast<size_t>(i) < qs.size()) ? &qs[static_cast<size_t>(i)] : nullptr;
    },
    [](v3::IParameterChanges*, const v3::ParamID*, v3::int32*) -> v3::IParamValueQueue* {
      // The plugin cannot add output changes through this object, since every such request gets a
      // null queue.
      return nullptr;
    },
};

inline const v3::IParamValueQueueVtbl ParamChanges::kQueueVtbl = {
    [](v3::IParamValueQueue*, const v3::TUID, void** obj) {
      *obj = nullptr;
      return v3::kNoInterface;
    },
    [](v3::IParamValueQueue*) -> v3::uint32 { return 1; },
    [](v3::IParamValueQueue*) -> v3::uint32 { return 1; },
    [](v3::IParamValueQueue* s) { return Q(s)->id; },
    [](v3::IParamValueQueue* s) { return static_cast<v3::int32>(Q(s)->points.size()); },
    [](v3::IParamValueQueue* s, v3::int32 i, v3::int32* offset, v3::ParamValue* value) {
      const auto& pts = Q(s)->points;
      // Out-of-range points are refused, and offset and value are left unwritten.
      if (i < 0 || static_cast<size_t>(i) >= pts.size()) return v3::kInvalidArgument;
      *offset = pts[static_cast<size_t>(i)].first;
      *value = pts[static_cast<size_t>(i)].second;
      return v3::kResultOk;
    },
    [](v3::IParamValueQueue*, v3::int32, v3::ParamValue, v3::int32*) { return v3::kResultFalse; },
};

// ---- Audio buffers for one process call ----
template <class S>
struct Buses {
  // Each channel buffer is numFrames samples long. abi records point into ptrs, and ptrs point
  // into data, so neither vector may be resized after construction without leaving inAbi and
  // outAbi stale.
  Buses(int numIn, int numOut, int numFrames, int channels = 2)
      : frames(numFrames), in(static_cast<size_t>(numIn)), out(static_cast<size_t>(numOut)) {
    for (auto* set : {&in, &out}) {
      for (auto& bus : *set) {
        bus.data.assign(static_cast<size_t>(channels),
                        std::vector<S>(static_cast<size_t>(numFrames)));
        for (auto& ch : bus.data) bus.ptrs.push_back(ch.data());
        v3::AudioBusBuffers b{};
        b.numChannels = channels;
        // The sample type picks which of the two buffer-pointer fields is set. The other stays
        // null from the zeroed record.
        if constexpr (std::is_same_v<S, float>)
          b.channelBuffers32 = bus.ptrs.data();
        else
          b.channelBuffers64 = bus.ptrs.data();
        bus.abi = b;
      }
    }
    // Copies of each bus record, laid out contiguously so ProcessData can point at them as arrays.
    for (auto& bus : in) inAbi.push_back(bus.abi);
    for (auto& bus : out) outAbi.push_back(bus.abi);
  }
  struct Bus {
    std::vector<std::vector<S>> data;
    std::vector<S*> ptrs;
    v3::AudioBusBuffers abi{};
  };
  // Fills input bus b, channel c with a deterministic signal.
  void FillInput(int b, int c, double scale) {
    // The channel index shifts the phase by c radians so channels differ. For i 0 and c 1, the
    // sample is scale times sin(1).
    auto& ch = in[static_cast<size_t>(b)].data[static_cast<size_t>(c)];
    for (size_t i = 0; i < ch.size(); ++i)
      ch[i] = static_cast<S>(scale * std::sin(0.05 * static_cast<double>(i) + c));
  }
  // Fills every channel of every output bus with one value, so a test can tell which samples the
  // plugin overwrote.
  void FillOutputs(S value) {
    for (auto& bus : out)
      for (auto& ch : bus.data) std::fill(ch.begin(), ch.end(), value);
  }
  // With no buses on a side, that side's array pointer is null rather than pointing into an empty
  // vector. The sample-size flag follows S.
  v3::ProcessData Data(v3::IParameterChanges* changes = nullptr) {
    v3::ProcessData d{};
    d.processMode = v3::kRealtime;
    d.symbolicSampleSize = std::is_same_v<S, float> ? v3::kSample32 : v3::kSample64;
    d.numSamples = frames;
    d.numInputs = static_cast<v3::int32>(inAbi.size());
    d.numOutputs = static_cast<v3::int32>(outAbi.size());
    d.inputs = inAbi.empty() ? nullptr : inAbi.data();
    d.outputs = outAbi.empty() ? nullptr : outAbi.data();
    d.inputParameterChanges = changes;
    return d;
  }
  const std::vector<S>& In(int b, int c) const {
    return in[static_cast<size_t>(b)].data[static_cast<size_t>(c)];
  }
  // Reads only from output bus 0.
  const std::vector<S>& Out(int c) const { return out[0].data[static_cast<size_t>(c)]; }

  int frames;
  std::vector<Bus> in;
  std::vector<Bus> out;
  std::vector<v3::AudioBusBuffers> inAbi;
  std::vector<v3::AudioBusBuffers> outAbi;
};

// ---- A registry segment of the test's own ----
inline std::string UniqueSegmentName(const char* tag) {
  // The shared counter makes each call in this program give a different name, for example tag
  // "state" yielding pt_test_vst3_state_<ProcessId()>_0, then _1.
  static std::atomic<int> sCounter{0};
  return std::string("pt_test_vst3_") + tag + "_" + std::to_string(ProcessId()) + "_" +
         std::to_string(sCounter.fetch_add(1));
}

// Removes the named segment when the test ends.
class ScopedSegment {
 public:
  // Removing on construction clears any segment left under this name before the test uses it.
  explicit ScopedSegment(const char* tag) : mName(UniqueSegmentName(tag)) { Remove(); }
  ~ScopedSegment() { Remove(); }
  ScopedSegment(const ScopedSegment&) = delete;
  ScopedSegment& operator=(const ScopedSegment&) = delete;
  const std::string& Name() const { return mName; }
  bool Exists() const {
    try {
      // Opening with open_only throws if no segment has this name, and that exception becomes a
      // false answer.
      boost::interprocess::shared_memory_object shm(boost::interprocess::open_only, mName.c_str(),
                                                    boost::interprocess::read_only);
      return true;
    } catch (...) {
      return false;
    }
  }
  void Remove() const { RemoveSegment(mName); }

 private:
  std::string mName;
};

// ---- Convenience around one instance ----
struct Vst3Instance {
  Ref<v3::IComponent> component;
  Ref<v3::IAudioProcessor> processor;
  Ref<v3::IEditController> controller;

  // Builds a realtime setup. sampleSize is passed through unchecked as the symbolic sample size.
  v3::ProcessSetup Setup(int sampleSize, int maxBlock, double rate = 48000.0) {
    v3::ProcessSetup s{};
    s.processMode = v3::kRealtime;
    s.symbolicSampleSize = sampleSize;
    s.maxSamplesPerBlock = maxBlock;
    s.sampleRate = rate;
    return s;
  }
  // The order is setupProcessing, setActive, setProcessing. If setup fails, the component is never
  // activated, and the result of setActive is ignored.
  v3::tresult Prepare(int sampleSize, int maxBlock, double rate = 48000.0) {
    v3::ProcessSetup s = Setup(sampleSize, maxBlock, rate);
    const v3::tresult r = processor.vt()->setupProcessing(processor.get(), &s);
    if (r != v3::kResultOk) return r;
    component.vt()->setActive(component.get(), 1);
    return processor.vt()->setProcessing(processor.get(), 1);
  }
  v3::tresult Process(v3::ProcessData& d) { return processor.vt()->process(processor.get(), &d); }
  // Applies parameter values (normalised) through a process call without audio.
  void SetParams(std::vector<std::pair<v3::ParamID, double>> values) {
    // Every value goes in its own queue at sample offset 0. The ProcessData carries zero samples
    // and no buses, and the result of Process is ignored. changes lives until Process returns.
    ParamChanges changes;
    for (auto& [id, v] : values) changes.Add(id, {{0, v}});
    v3::ProcessData d{};
    d.symbolicSampleSize = v3::kSample32;
    d.inputParameterChanges = changes.Get();
    Process(d);
  }
  double Normalized(v3::ParamID id) {
    return controller.vt()->getParamNormalized(controller.get(), id);
  }
  std::vector<uint8_t> State() {
    MemoryStream s;
    // A failed getState is reported as a test failure, but whatever bytes were written are still
    // returned.
    EXPECT_EQ(component.vt()->getState(component.get(), s.Get()), v3::kResultOk);
    return s.data;
  }
  v3::tresult Restore(std::vector<uint8_t> bytes) {
    // The stream starts at position 0 over the given bytes, and setState's result is passed back
    // unchanged.
    MemoryStream s(std::move(bytes));
    return component.vt()->setState(component.get(), s.Get());
  }
};

// Creates and initialises an instance through a factory, the way hosts do.
inline Vst3Instance CreateInstance(v3::IPluginFactory* factory, v3::FUnknown* context) {
  Vst3Instance inst;
  void* obj = nullptr;
  // If the factory refuses, the instance comes back with all three references empty and initialize
  // is never called.
  if (factory->vtbl->createInstance(factory, kPulsetideCid.bytes, v3::kIComponentIid.bytes, &obj) !=
      v3::kResultOk)
    return inst;
  inst.component = Ref<v3::IComponent>(static_cast<v3::IComponent*>(obj));
  EXPECT_EQ(inst.component.vt()->initialize(inst.component.get(), context), v3::kResultOk);
  // The processor and controller are both queried from the component object, so these calls expect
  // one object that offers all three interfaces.
  inst.processor = Query<v3::IAudioProcessor>(inst.component.get(), v3::kIAudioProcessorIid);
  inst.controller = Query<v3::IEditController>(inst.component.get(), v3::kIEditControllerIid);
  return inst;
}

#if !defined(_WIN32)
// The defined global symbols of a 64-bit ELF shared object's dynamic symbol table: what the
// dynamic loader lets a host look up. Empty when the file cannot be read as such.
inline std::vector<std::string> ExportedSymbols(const char* path) {
  std::vector<std::string> names;
  std::vector<uint8_t> file;
  // Reads the whole file in 64 KiB chunks. A file that cannot be opened leaves the buffer empty,
  // and the header check below then returns no names.
  if (FILE* f = std::fopen(path, "rb")) {
    uint8_t buf[65536];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) file.insert(file.end(), buf, buf + n);
    std::fclose(f);
  }
  // Compares len against size minus off instead of adding off and len, so huge offsets cannot wrap
  // around and pass the check.
  auto fits = [&](uint64_t off, uint64_t len) {
    return off <= file.size() && len <= file.size() - off;
  };
  Elf64_Ehdr eh;
  if (!fits(0, sizeof(eh))) return names;
  std::memcpy(&eh, file.data(), sizeof(eh));
  // Accepts only 64-bit ELF files whose section header size matches Elf64_Shdr, so the section
  // array can be copied straight from the file.
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_shentsize != sizeof(Elf64_Shdr))
    return names;
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!fits(eh.e_shoff, uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr))) return names;
  std::memcpy(sections.data(), file.data() + eh.e_shoff, sections.size() * sizeof(Elf64_Shdr));
  for (const Elf64_Shdr& sh : sections) {
    // Only dynamic symbol tables are read. sh_link names their string table and must be a valid
    // section index.
    if (sh.sh_type != SHT_DYNSYM || sh.sh_link >= sections.size()) continue;
    const Elf64_Shdr& strtab = sections[sh.sh_link];
    if (!fits(sh.sh_offset, sh.sh_size) || !fits(strtab.sh_offset, strtab.sh_size)) continue;
    for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= sh.sh_size; off += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, file.data() + sh.sh_offset + off, sizeof(sym));
      const int bind = ELF64_ST_BIND(sym.st_info);
      // Skips undefined imports, local symbols and unnamed entries, as well as names whose offset
      // lies outside the string table.
      if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK) ||
          sym.st_name == 0 || sym.st_name >= strtab.sh_size)
        continue;
      const char* name =
          reinterpret_cast<const char*>(file.data() + strtab.sh_offset) + sym.st_name;
      // strnlen stops at the end of the string table, so a name that has no terminator is cut off
      // there.
      names.emplace_back(name, strnlen(name, strtab.sh_size - sym.st_name));
    }
  }
  // Sorted, so tests can compare the list directly or search it.
  std::sort(names.begin(), names.end());
  return names;
}
#endif

// Little-endian readers for state bytes.
inline int32_t I32At(const std::vector<uint8_t>& b, size_t at) {
  // Copies four bytes as stored, in the host's byte order. The caller must ensure at + 4 does not
  // exceed the vector's size, and F64At needs at + 8.
  int32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
inline double F64At(const std::vector<uint8_t>& b, size_t at) {
  double v = 0;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

}  // namespace pulsetide::test
