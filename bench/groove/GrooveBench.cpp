// Cost of the block path, per frame, for the three roles at three block sizes and three sample
// rates, next to two references measured in the same run over the same blocks:
//   copy        the stereo double block copied from input to output, nothing else;
//   recursions  the three serial one-pole recursions alone (fast follower, slow follower, gain
//               smoother), written plainly: the work no implementation of the loop can avoid.
// Every role runs with 64-bit samples (its plain name) and with 32-bit samples (the name with
// "32"), and the summary gives the ratio of the two. The "Clap" cases do the same black-box:
// the built CLAP module, loaded as a host loads it, processes host buffers of either width with
// its default role (Both) through the CLAP process call.
// Every instance maps a registry segment of this run's own and follows a member that publishes a
// steady strength, bound by name before anything is timed. The peer publishes it as envelope
// points at the envelope rate of the instance's audio, so that the Receiver and Both follow it
// point by point (and a point every 100 ms besides, as a live member does). Before timing, the
// program also checks that the block path gives, bit for bit, what the plain per-sample
// algorithm gives (audio, follower state and published points), with samples of either width.
//
// After the run a summary prints ns per frame for every case with its ratio to both references
// (CPU time; the median when --benchmark_repetitions is given) and whether the targets are met.

#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "FlushDenormals.h"
#include "Pulsetide.h"
#ifdef PT_BENCH_CLAP_MODULE
#include <dlfcn.h>

#include "ClapAbi.h"
#include "ClapTestSeam.h"
#endif

namespace pulsetide::bench {
namespace {

namespace bip = boost::interprocess;

constexpr int kBlockSizes[] = {64, 512, 4096};
constexpr double kRates[] = {44100.0, 48000.0, 96000.0};
constexpr int kRoles[] = {Sender, Receiver, Both};
constexpr const char* kRoleNames[] = {"Sender", "Receiver", "Both"};

// The test signal: 16384 frames (cycled block by block), small enough to stay in cache.
constexpr int kSignalFrames = 16384;
constexpr const char* kPeerName = "Bench peer";
constexpr float kPeerStrength = 0.2f;

// ---- The run's own registry segment, removed at exit and on fatal signals ----

// Index 0 for the instances with 64-bit samples, 1 for those with 32-bit samples, 2 for the
// CLAP module's instances: each set has a registry of its own, as all of them together would
// fill one registry's slots.
char sSegmentName[3][64] = {};
char sSegmentPath[3][66] = {};  // with the leading slash, for shm_unlink in a signal handler

template <class Sample>
constexpr int WidthIndex() {
  return std::is_same_v<Sample, float> ? 1 : 0;
}

void RemoveSegment() {
  for (const char* name : sSegmentName)
    if (name[0] != '\0') bip::shared_memory_object::remove(name);
}

extern "C" void OnFatalSignal(int sig) {
  for (const char* path : sSegmentPath)
    if (path[0] != '\0') ::shm_unlink(path);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

struct SegmentGuard {
  SegmentGuard() {
    for (int w = 0; w < 3; ++w) {
      std::snprintf(sSegmentName[w], sizeof(sSegmentName[w]), "pt_bench_%d%s",
                    static_cast<int>(::getpid()), w == 1 ? "_32" : (w == 2 ? "_clap" : ""));
      std::snprintf(sSegmentPath[w], sizeof(sSegmentPath[w]), "/%s", sSegmentName[w]);
    }
    RemoveSegment();
    std::atexit(RemoveSegment);  // also when something calls exit() on the way
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGABRT, SIGSEGV, SIGBUS, SIGFPE})
      std::signal(sig, OnFatalSignal);
  }
  ~SegmentGuard() { RemoveSegment(); }
  SegmentGuard(const SegmentGuard&) = delete;
  SegmentGuard& operator=(const SegmentGuard&) = delete;
};

// ---- Flush-to-zero, as the block path sets it for every block ----

// ---- Test signal: noise bursts, four per second, decaying over 30 ms above a noise floor ----

struct Signal {
  std::vector<double> left, right;
  std::vector<float> leftF, rightF;  // the same, as 32-bit samples

  template <class Sample>
  const Sample* Left() const {
    if constexpr (std::is_same_v<Sample, float>)
      return leftF.data();
    else
      return left.data();
  }
  template <class Sample>
  const Sample* Right() const {
    if constexpr (std::is_same_v<Sample, float>)
      return rightF.data();
    else
      return right.data();
  }
};

const Signal& SignalFor(double rate) {
  static std::map<double, Signal> sSignals;
  auto it = sSignals.find(rate);
  if (it != sSignals.end()) return it->second;
  Signal s;
  s.left.resize(kSignalFrames);
  s.right.resize(kSignalFrames);
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto noise = [&state] {  // xorshift64*, uniform in [-1, 1)
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    const uint64_t r = state * 2685821657736338717ull;
    return static_cast<double>(r >> 11) * (2.0 / 9007199254740992.0) - 1.0;
  };
  const int period = static_cast<int>(rate / 4.0);
  for (int i = 0; i < kSignalFrames; ++i) {
    const double t = static_cast<double>(i % period) / rate;
    const double level = 0.02 + 0.9 * std::exp(-t / 0.03);
    s.left[static_cast<size_t>(i)] = level * noise();
    s.right[static_cast<size_t>(i)] = level * noise();
  }
  s.leftF.assign(s.left.begin(), s.left.end());
  s.rightF.assign(s.right.begin(), s.right.end());
  return sSignals.emplace(rate, std::move(s)).first->second;
}

// Position of the next block in the cycled signal.
int NextBlock(int pos, int frames) {
  return pos + 2 * frames > kSignalFrames ? 0 : pos + frames;
}

// ---- The peer every instance follows ----

PulsetideSHM* sPeer[2] = {};

// The peer's side of an instance's run: it publishes kPeerStrength as envelope points at the
// envelope rate of the instance's audio, so that the groove stage follows it point by point as
// it follows a live Sender. It publishes in bursts of about 2048 frames' worth, as a peer with
// long blocks does, which keeps the cost of publishing out of the figures.
class PeerFeed {
 public:
  PeerFeed(double rate, int width) : mStep(kEnvelopeRate / rate), mPeer(sPeer[width]) {}
  // Before a block of `frames` frames.
  void Before(int frames) {
    const double need = frames * mStep;
    if (mAhead < need) {
      int n = static_cast<int>(std::ceil(std::max(2048.0 * mStep, need)));
      mAhead += n;
      static const std::vector<float> sPoints(256, kPeerStrength);
      while (n > 0) {
        const int k = std::min(n, 256);
        mPeer->PublishEnvelope(sPoints.data(), k, kPeerStrength, 0.0f, kPeerStrength);
        n -= k;
      }
    }
    mAhead -= need;
  }

 private:
  double mStep;
  PulsetideSHM* mPeer;
  double mAhead = 0.0;
};

// ---- The plain per-sample algorithm, written out frame by frame ----

struct PlainGroove {
  PlainGroove(double rate, float sensitivity, float mixDb, float peerStrength) {
    GrooveProcessor p;
    p.reset(static_cast<float>(rate));
    p.setAttackRelease(5.0f, 80.0f);
    fastRise = p.fastRise;
    fastFall = p.fastFall;
    slowRise = p.slowRise;
    slowFall = p.slowFall;
    pointStep = p.pointStep;
    gainRise = p.gainRise;
    gainFall = p.gainFall;
    const float g0 = std::pow(10.0f, mixDb / 20.0f);
    float m = 7.0f * peerStrength * sensitivity;
    if (m > 4.0f) m = 4.0f;
    target = (1.0f + m) * g0;
  }

  void Frame(double inL, double inR, double& outL, double& outR, bool detect, bool apply) {
    const float l = static_cast<float>(inL);
    const float r = static_cast<float>(inR);
    if (detect) {
      const float x = std::fabs(l + r) * 0.5f;
      if (x > fast)
        fast += fastRise * (x - fast);
      else
        fast += fastFall * (x - fast);
      if (x > slow)
        slow += slowRise * (x - slow);
      else
        slow += slowFall * (x - slow);
      float t = fast - slow;
      if (!(t > 0.0f)) t = 0.0f;
      if (t > peak) peak = t;
      phase += pointStep;
      if (phase >= 1.0f) {
        phase -= 1.0f;
        points.push_back(peak);
        peak = 0.0f;
      }
    }
    if (apply) {
      float next;
      if (target > gain)
        next = gain + gainRise * (target - gain);
      else
        next = gain + gainFall * (target - gain);
      gain = next == gain ? target : next;  // a step too small to change it lands on the target
      outL = static_cast<double>(gain * l);
      outR = static_cast<double>(gain * r);
    } else {
      outL = inL;
      outR = inR;
    }
  }

  float fastRise, fastFall, slowRise, slowFall, pointStep, gainRise, gainFall, target;
  float fast = 0.0f, slow = 0.0f, phase = 0.0f, peak = 0.0f, gain = 1.0f;
  std::vector<float> points;
};

// ---- Instances ----

// One block of either sample width.
void Process(Pulsetide& p, double** in, double** out, int frames) {
  p.ProcessBlock(in, out, frames);
}
void Process(Pulsetide& p, float** in, float** out, int frames) {
  p.ProcessBlock32(in, out, frames);
}

std::unique_ptr<Pulsetide> MakeBoundInstance(int role, double rate, int width, std::string& error) {
  iplug::InstanceInfo info;
  info.registryName = sSegmentName[width];
  auto p = std::make_unique<Pulsetide>(info);
  p->SetSampleRate(rate);
  p->GetParam(kRole)->Set(role);
  p->OnParamChange(kRole);
  p->SetPersistedPeerName(kPeerName);
  if (!p->Shm().IsOpen()) {
    error = "instance did not join the registry";
    return nullptr;
  }
  return p;
}

// Processes the signal through p in blocks of 64, 512 and 4096 frames in turn and compares the
// audio, the follower state and the published points with the plain algorithm. The first block
// also binds the peer. Returns an empty string when everything matched.
template <class Sample>
std::string VerifyBitExact(Pulsetide& p, int role, double rate) {
  const bool detect = role == Sender || role == Both;
  const bool apply = role == Receiver || role == Both;
  const Signal& sig = SignalFor(rate);
  PlainGroove plain(rate, p.Processor().sensitivity, p.Processor().mixDb, kPeerStrength);
  ScopedFlushDenormals ftz;  // the block path runs with it; keeps the comparison like for like
  std::vector<Sample> outL(4096), outR(4096);
  PeerFeed feed(rate, WidthIndex<Sample>());
  int pos = 0;
  for (int block = 0; block < 24; ++block) {
    const int frames = kBlockSizes[block % 3];
    feed.Before(frames);
    const Sample* inL = sig.Left<Sample>() + pos;
    const Sample* inR = sig.Right<Sample>() + pos;
    Sample* in[2] = {const_cast<Sample*>(inL), const_cast<Sample*>(inR)};
    Sample* out[2] = {outL.data(), outR.data()};
    Process(p, in, out, frames);
    if (p.Shm().PeerId() != sPeer[WidthIndex<Sample>()]->MemberId())
      return "peer not bound after the first block";
    for (int i = 0; i < frames; ++i) {
      double l, r;
      plain.Frame(static_cast<double>(inL[i]), static_cast<double>(inR[i]), l, r, detect, apply);
      const Sample sl = static_cast<Sample>(l), sr = static_cast<Sample>(r);
      if (std::memcmp(&sl, &outL[static_cast<size_t>(i)], sizeof sl) != 0 ||
          std::memcmp(&sr, &outR[static_cast<size_t>(i)], sizeof sr) != 0)
        return "audio differs at block " + std::to_string(block) + " frame " + std::to_string(i);
    }
    pos = NextBlock(pos, 4096);
  }
  const GrooveProcessor& proc = p.Processor();
  if (detect && (proc.fastEnv != plain.fast || proc.slowEnv != plain.slow))
    return "follower state differs";
  if (apply && proc.gain != plain.gain) return "gain differs";
  if (detect) {
    // The own slot, read through a mapping of our own; only this thread writes its ring.
    bip::shared_memory_object shm(bip::open_only, sSegmentName[WidthIndex<Sample>()],
                                  bip::read_only);
    bip::mapped_region region(shm, bip::read_only);
    const auto& slot =
        static_cast<const SharedRegistry*>(region.get_address())->slots[p.Shm().SlotIndex()];
    const size_t n = plain.points.size();
    if (slot.writeCount != n)
      return "published " + std::to_string(slot.writeCount) + " points, expected " +
             std::to_string(n) + " (a batch lost to a busy lock?)";
    for (size_t k = 0; k < n && k < static_cast<size_t>(kRingLength); ++k)
      if (slot.ring[k] != plain.points[k])
        return "published point " + std::to_string(k) + " differs";
  }
  return {};
}

struct CachedInstance {
  std::unique_ptr<Pulsetide> plug;
  std::string error;
  int attempts = 0;
};

// Keyed by role, rate and whether the samples are 32-bit.
using InstanceKey = std::tuple<int, double, bool>;
std::map<InstanceKey, CachedInstance>& Instances() {
  static std::map<InstanceKey, CachedInstance> sInstances;
  return sInstances;
}

// The instance for one role and rate, created, bound and verified on first use. The registry
// steps of a block make a single try on the lock, which the instance's own heartbeat may hold at
// that moment (its first tick comes as its thread starts); the check then sees a block without
// the peer's strength or a lost batch. So the instance gets a moment for that first tick, and a
// failed check is repeated with a fresh instance: a real difference fails every time.
template <class Sample>
CachedInstance& InstanceFor(int role, double rate) {
  constexpr int kAttempts = 3;
  auto& slot = Instances()[{role, rate, std::is_same_v<Sample, float>}];
  while (!slot.plug && slot.attempts < kAttempts) {
    ++slot.attempts;
    slot.error.clear();
    slot.plug = MakeBoundInstance(role, rate, WidthIndex<Sample>(), slot.error);
    if (!slot.plug) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    slot.error = VerifyBitExact<Sample>(*slot.plug, role, rate);
    if (!slot.error.empty()) slot.plug.reset();
  }
  return slot;
}

void SetPerFrameCounter(benchmark::State& state, int frames) {
  // Counted in units of 1e-9 frames, so the inverted rate reads in ns per frame.
  state.counters["ns/frame"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * frames * 1e-9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(state.iterations() * frames);
}

// ---- The cases ----

template <class Sample>
void BM_ProcessBlock(benchmark::State& state, int role, double rate, int frames) {
  CachedInstance& inst = InstanceFor<Sample>(role, rate);
  if (!inst.plug) {
    state.SkipWithError(inst.error.c_str());
    return;
  }
  Pulsetide& p = *inst.plug;
  const Signal& sig = SignalFor(rate);
  std::vector<Sample> outL(static_cast<size_t>(frames)), outR(static_cast<size_t>(frames));
  PeerFeed feed(rate, WidthIndex<Sample>());
  int pos = 0;
  {  // One untimed block, and the peer must still be bound.
    feed.Before(frames);
    Sample* in[2] = {const_cast<Sample*>(sig.Left<Sample>()),
                     const_cast<Sample*>(sig.Right<Sample>())};
    Sample* out[2] = {outL.data(), outR.data()};
    Process(p, in, out, frames);
    if (p.Shm().PeerId() != sPeer[WidthIndex<Sample>()]->MemberId()) {
      state.SkipWithError("peer not bound");
      return;
    }
  }
  for (auto _ : state) {
    Sample* in[2] = {const_cast<Sample*>(sig.Left<Sample>() + pos),
                     const_cast<Sample*>(sig.Right<Sample>() + pos)};
    Sample* out[2] = {outL.data(), outR.data()};
    feed.Before(frames);
    Process(p, in, out, frames);
    benchmark::DoNotOptimize(outL.data());
    benchmark::DoNotOptimize(outR.data());
    benchmark::ClobberMemory();
    pos = NextBlock(pos, frames);
  }
  SetPerFrameCounter(state, frames);
}

void BM_Copy(benchmark::State& state, double rate, int frames) {
  const Signal& sig = SignalFor(rate);
  std::vector<double> outL(static_cast<size_t>(frames)), outR(static_cast<size_t>(frames));
  const size_t bytes = sizeof(double) * static_cast<size_t>(frames);
  int pos = 0;
  for (auto _ : state) {
    std::memcpy(outL.data(), sig.left.data() + pos, bytes);
    std::memcpy(outR.data(), sig.right.data() + pos, bytes);
    benchmark::DoNotOptimize(outL.data());
    benchmark::DoNotOptimize(outR.data());
    benchmark::ClobberMemory();
    pos = NextBlock(pos, frames);
  }
  SetPerFrameCounter(state, frames);
}

// ---- The CLAP module, driven as a host drives it ----

#ifdef PT_BENCH_CLAP_MODULE
// One instance of the module per sample rate and width, activated for blocks up to 4096 frames
// and processing; it joins the run's own registry through the test hosts' registry extension.
class ClapInstance {
 public:
  ClapInstance(const clap_plugin_factory_t* factory, double rate, std::string& error) {
    mRegistry.segment_name = sSegmentName[2];
    mHost.clap_version = CLAP_VERSION_INIT;
    mHost.host_data = this;
    mHost.name = "pulsetide_bench";
    mHost.vendor = mHost.url = mHost.version = "";
    mHost.get_extension = [](const clap_host_t* h, const char* id) -> const void* {
      auto* self = static_cast<ClapInstance*>(h->host_data);
      return std::strcmp(id, PT_CLAP_EXT_TEST_REGISTRY) == 0 ? &self->mRegistry : nullptr;
    };
    mHost.request_restart = mHost.request_process =
        mHost.request_callback = [](const clap_host_t*) {};
    mIn.ctx = nullptr;
    mIn.size = [](const clap_input_events_t*) -> uint32_t { return 0; };
    mIn.get = [](const clap_input_events_t*, uint32_t) -> const clap_event_header_t* {
      return nullptr;
    };
    mOut.ctx = nullptr;
    mOut.try_push = [](const clap_output_events_t*, const clap_event_header_t*) { return true; };
    mPlugin = factory->create_plugin(factory, &mHost, "com.Velloran.Pulsetide");
    if (mPlugin == nullptr || !mPlugin->init(mPlugin) ||
        !mPlugin->activate(mPlugin, rate, 1, 4096) || !mPlugin->start_processing(mPlugin)) {
      error = "the CLAP module did not start";
      mPlugin = nullptr;
    }
  }
  ~ClapInstance() {
    if (mPlugin == nullptr) return;
    mPlugin->stop_processing(mPlugin);
    mPlugin->deactivate(mPlugin);
    mPlugin->destroy(mPlugin);
  }
  ClapInstance(const ClapInstance&) = delete;
  ClapInstance& operator=(const ClapInstance&) = delete;
  bool Ok() const { return mPlugin != nullptr; }

  template <class Sample>
  void Process(Sample** in, Sample** out, int frames) {
    clap_audio_buffer_t input{}, output{};
    input.channel_count = output.channel_count = 2;
    if constexpr (std::is_same_v<Sample, float>) {
      input.data32 = in;
      output.data32 = out;
    } else {
      input.data64 = in;
      output.data64 = out;
    }
    clap_process_t process{};
    process.steady_time = -1;
    process.frames_count = static_cast<uint32_t>(frames);
    process.audio_inputs = &input;
    process.audio_outputs = &output;
    process.audio_inputs_count = process.audio_outputs_count = 1;
    process.in_events = &mIn;
    process.out_events = &mOut;
    mPlugin->process(mPlugin, &process);
  }

 private:
  pt_clap_test_registry_t mRegistry{};
  clap_host_t mHost{};
  clap_input_events_t mIn{};
  clap_output_events_t mOut{};
  const clap_plugin_t* mPlugin = nullptr;
};

const clap_plugin_factory_t* ClapFactory(std::string& error) {
  static const clap_plugin_factory_t* sFactory = []() -> const clap_plugin_factory_t* {
    void* module = ::dlopen(PT_BENCH_CLAP_MODULE, RTLD_NOW | RTLD_LOCAL);  // never unloaded
    if (module == nullptr) return nullptr;
    auto* entry = static_cast<const clap_plugin_entry_t*>(::dlsym(module, "clap_entry"));
    if (entry == nullptr || !entry->init(PT_BENCH_CLAP_MODULE)) return nullptr;
    return static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
  }();
  if (sFactory == nullptr) error = "cannot load the CLAP module " PT_BENCH_CLAP_MODULE;
  return sFactory;
}

std::map<std::pair<double, bool>, std::unique_ptr<ClapInstance>>& ClapInstances() {
  static std::map<std::pair<double, bool>, std::unique_ptr<ClapInstance>> sInstances;
  return sInstances;
}

template <class Sample>
void BM_Clap(benchmark::State& state, double rate, int frames) {
  std::string error;
  const clap_plugin_factory_t* factory = ClapFactory(error);
  if (factory == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  auto& inst = ClapInstances()[{rate, std::is_same_v<Sample, float>}];
  if (!inst) inst = std::make_unique<ClapInstance>(factory, rate, error);
  if (!inst->Ok()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const Signal& sig = SignalFor(rate);
  std::vector<Sample> outL(static_cast<size_t>(frames)), outR(static_cast<size_t>(frames));
  int pos = 0;
  for (auto _ : state) {
    Sample* in[2] = {const_cast<Sample*>(sig.Left<Sample>() + pos),
                     const_cast<Sample*>(sig.Right<Sample>() + pos)};
    Sample* out[2] = {outL.data(), outR.data()};
    inst->Process(in, out, frames);
    benchmark::DoNotOptimize(outL.data());
    benchmark::DoNotOptimize(outR.data());
    benchmark::ClobberMemory();
    pos = NextBlock(pos, frames);
  }
  SetPerFrameCounter(state, frames);
}
#endif

// The three recursions, and nothing else: per frame the detector from the two input samples,
// both followers with their rise/fall choice, and the gain smoother towards the block's target.
void BM_Recursions(benchmark::State& state, double rate, int frames) {
  const Signal& sig = SignalFor(rate);
  GrooveProcessor coeffs;
  coeffs.reset(static_cast<float>(rate));
  coeffs.setAttackRelease(5.0f, 80.0f);
  // Read once through volatile copies: the compiler can neither fold them nor keep them in
  // memory, just as the block path holds its coefficients in registers.
  const volatile float coeffSource[7] = {coeffs.fastRise,
                                         coeffs.fastFall,
                                         coeffs.slowRise,
                                         coeffs.slowFall,
                                         coeffs.gainRise,
                                         coeffs.gainFall,
                                         1.7f};
  const float fastRise = coeffSource[0], fastFall = coeffSource[1];
  const float slowRise = coeffSource[2], slowFall = coeffSource[3];
  const float gainRise = coeffSource[4], gainFall = coeffSource[5];
  const float target = coeffSource[6];  // the block's target gain
  float fast = 0.0f, slow = 0.0f, gain = 1.0f;
  ScopedFlushDenormals ftz;
  int pos = 0;
  for (auto _ : state) {
    const double* inL = sig.left.data() + pos;
    const double* inR = sig.right.data() + pos;
    for (int i = 0; i < frames; ++i) {
      const float x = std::fabs(static_cast<float>(inL[i]) + static_cast<float>(inR[i])) * 0.5f;
      fast += (x > fast ? fastRise : fastFall) * (x - fast);
      slow += (x > slow ? slowRise : slowFall) * (x - slow);
      gain += (target > gain ? gainRise : gainFall) * (target - gain);
    }
    benchmark::DoNotOptimize(fast);
    benchmark::DoNotOptimize(slow);
    benchmark::DoNotOptimize(gain);
    benchmark::ClobberMemory();
    pos = NextBlock(pos, frames);
  }
  SetPerFrameCounter(state, frames);
}

// ---- Registration and the summary ----

struct CaseInfo {
  std::string kind;  // "copy", "recursions" or a role name
  double rate;
  int frames;
};

std::map<std::string, CaseInfo>& Cases() {
  static std::map<std::string, CaseInfo> sCases;
  return sCases;
}

std::string CaseName(const std::string& kind, double rate, int frames) {
  return kind + "/" + std::to_string(static_cast<int>(rate)) + "Hz/" + std::to_string(frames);
}

void RegisterAll() {
  for (double rate : kRates) {
    for (int frames : kBlockSizes) {
      auto add = [&](const std::string& kind, auto fn) {
        const std::string name = CaseName(kind, rate, frames);
        Cases()[name] = {kind, rate, frames};
        benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kNanosecond);
      };
      add("copy", [rate, frames](benchmark::State& s) { BM_Copy(s, rate, frames); });
      add("recursions", [rate, frames](benchmark::State& s) { BM_Recursions(s, rate, frames); });
#ifdef PT_BENCH_CLAP_MODULE
      add("Clap", [rate, frames](benchmark::State& s) { BM_Clap<double>(s, rate, frames); });
      add("Clap32", [rate, frames](benchmark::State& s) { BM_Clap<float>(s, rate, frames); });
#endif
      for (int role : kRoles) {
        add(kRoleNames[role], [role, rate, frames](benchmark::State& s) {
          BM_ProcessBlock<double>(s, role, rate, frames);
        });
        add(std::string(kRoleNames[role]) + "32", [role, rate, frames](benchmark::State& s) {
          BM_ProcessBlock<float>(s, role, rate, frames);
        });
      }
    }
  }
}

// The console output, plus the ns per frame of every case (the median when repeated).
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  CollectingReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run& run : reports) {
      if (run.error_occurred) {
        mErrors[run.run_name.function_name] = run.error_message;
        continue;
      }
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (!median && !single) continue;
      auto it = Cases().find(run.run_name.function_name);
      if (it == Cases().end()) continue;
      mNsPerFrame[it->first] = run.GetAdjustedCPUTime() / it->second.frames;  // unit: ns
      mRepetitions = median ? static_cast<int>(run.repetitions) : 1;
    }
  }

  std::map<std::string, double> mNsPerFrame;
  std::map<std::string, std::string> mErrors;
  int mRepetitions = 1;
};

// Returns false when a case failed or the block path is not bit-identical.
bool PrintSummary(const CollectingReporter& rep) {
  auto find = [&rep](const std::string& name, double& out) {
    auto it = rep.mNsPerFrame.find(name);
    if (it == rep.mNsPerFrame.end()) return false;
    out = it->second;
    return true;
  };
  std::printf("\nPulsetide block path, ns per frame (CPU time, %s)\n\n",
              rep.mRepetitions > 1
                  ? ("median of " + std::to_string(rep.mRepetitions) + " repetitions").c_str()
                  : "single run");
  std::printf("| rate Hz | frames | case       | ns/frame | x copy | x recursions | x 64-bit |\n");
  std::printf("|--------:|-------:|------------|---------:|-------:|-------------:|---------:|\n");
  std::vector<std::string> verdicts;
  std::vector<double> ratios32;
  bool anyTarget = false, allMet = true;
  for (double rate : kRates) {
    for (int frames : kBlockSizes) {
      double copy = 0.0, rec = 0.0;
      const bool haveCopy = find(CaseName("copy", rate, frames), copy);
      const bool haveRec = find(CaseName("recursions", rate, frames), rec);
      for (const char* kind : {"copy", "recursions", "Sender", "Sender32", "Receiver", "Receiver32",
                               "Both", "Both32", "Clap", "Clap32"}) {
        const std::string name = CaseName(kind, rate, frames);
        double ns = 0.0;
        if (!find(name, ns)) {
          auto err = rep.mErrors.find(name);
          if (err != rep.mErrors.end())
            std::printf("| %7d | %6d | %-10s | error: %s |\n", static_cast<int>(rate), frames, kind,
                        err->second.c_str());
          continue;
        }
        char xCopy[16] = "-", xRec[16] = "-", x64[16] = "-";
        if (haveCopy && copy > 0.0) std::snprintf(xCopy, sizeof xCopy, "%.2f", ns / copy);
        if (haveRec && rec > 0.0) std::snprintf(xRec, sizeof xRec, "%.2f", ns / rec);
        const std::string k = kind;
        double wide = 0.0;
        if (k.size() > 2 && k.compare(k.size() - 2, 2, "32") == 0 &&
            find(CaseName(k.substr(0, k.size() - 2), rate, frames), wide) && wide > 0.0) {
          std::snprintf(x64, sizeof x64, "%.2f", ns / wide);
          ratios32.push_back(ns / wide);
        }
        std::printf("| %7d | %6d | %-10s | %8.3f | %6s | %12s | %8s |\n", static_cast<int>(rate),
                    frames, kind, ns, xCopy, xRec, x64);
        if (std::strcmp(kind, "Both") == 0 && haveRec && rec > 0.0) {
          const double limit = frames <= 64 ? 2.0 : 1.5;
          const bool met = ns / rec <= limit;
          anyTarget = true;
          allMet = allMet && met;
          char line[160];
          std::snprintf(line, sizeof line,
                        "  Both %6d Hz %5d frames: %.2fx recursions (limit %.1fx) %s",
                        static_cast<int>(rate), frames, ns / rec, limit, met ? "met" : "MISSED");
          verdicts.emplace_back(line);
        }
      }
    }
  }
  std::printf(
      "\nBit-exact check against the plain per-sample algorithm (audio, follower state,\n"
      "published points; blocks of 64, 512 and 4096 frames in turn):\n");
  bool allExact = true;
  for (const auto& [key, inst] : Instances()) {
    const bool ok = inst.plug != nullptr;
    allExact = allExact && ok;
    std::printf("  %-8s %6d Hz %s: %s", kRoleNames[std::get<0>(key)],
                static_cast<int>(std::get<1>(key)), std::get<2>(key) ? "32-bit" : "64-bit",
                ok ? "identical" : inst.error.c_str());
    if (ok && inst.attempts > 1) std::printf(" (passed on attempt %d)", inst.attempts);
    std::printf("\n");
  }
  if (Instances().empty()) std::printf("  (no instance ran)\n");
  std::printf(
      "\nTargets: Both within 1.5x the recursions at 512 and 4096 frames, within 2x at 64:\n");
  for (const auto& v : verdicts) std::printf("%s\n", v.c_str());
  if (anyTarget)
    std::printf("  => %s%s\n", allMet ? "all met" : "NOT all met",
                allExact ? ", bit-identical" : ", NOT bit-identical");
  if (!ratios32.empty()) {
    std::sort(ratios32.begin(), ratios32.end());
    std::printf(
        "\n32-bit samples against 64-bit ones, ns per frame ratio over %zu cases: median %.2f, "
        "worst %.2f (at most 1 wanted)\n",
        ratios32.size(), ratios32[ratios32.size() / 2], ratios32.back());
  }
  std::fflush(stdout);
  return allExact && rep.mErrors.empty();
}

}  // namespace
}  // namespace pulsetide::bench

int main(int argc, char** argv) {
  using namespace pulsetide::bench;
  SegmentGuard segment;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // One peer in each registry. A member that stops publishing adds no modulation: the peers
  // publish one point of their steady strength every 100 ms, as a live Sender does.
  std::unique_ptr<pulsetide::PulsetideSHM> peers[2];
  const float point = kPeerStrength;
  for (int w = 0; w < 2; ++w) {
    peers[w] = std::make_unique<pulsetide::PulsetideSHM>(sSegmentName[w]);
    peers[w]->Open();
    if (!peers[w]->IsOpen()) {
      std::fprintf(stderr, "pulsetide_bench: cannot open registry segment %s\n", sSegmentName[w]);
      return 1;
    }
    peers[w]->SetDisplayName(kPeerName);
    peers[w]->PublishEnvelope(&point, 1, kPeerStrength, 0.0f, kPeerStrength);
    sPeer[w] = peers[w].get();
  }
  pulsetide::StopFlag stopPeer;
  std::thread publisher([&peers, &stopPeer, point] {
    while (!stopPeer.WaitFor(std::chrono::milliseconds(100)))
      for (auto& peer : peers) peer->PublishEnvelope(&point, 1, kPeerStrength, 0.0f, kPeerStrength);
  });

  RegisterAll();
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const bool ok = PrintSummary(reporter);

  Instances().clear();  // joins the heartbeats and releases the slots before the peer goes
#ifdef PT_BENCH_CLAP_MODULE
  ClapInstances().clear();
#endif
  stopPeer.Set();
  publisher.join();
  sPeer[0] = sPeer[1] = nullptr;
  benchmark::Shutdown();
  return ok ? 0 : 2;
}
