// pulsetide-stress: many instances in several processes on one registry segment, with editors
// busy at the same time, to see what the registry lock costs the audio path. See kHelp.

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Pulsetide.h"

// Passed to posix_spawn in RunMode, so every child starts with the parent's environment.
extern char** environ;

namespace pulsetide::stress {
namespace {

namespace bip = boost::interprocess;

// Printed as it stands by --help, which exits as soon as it is met. Options before it have already
// been parsed, but the range checks have not yet run.
constexpr const char* kHelp = R"(Usage: pulsetide-stress [options]

Runs Pulsetide instances in several processes (the program spawns itself) on a registry segment
of its own (unique per run, removed at the end), each instance processing 64-frame stereo blocks
at 48000 Hz. Roles are mixed (Sender, Receiver, Both, Both in every group of four) and every
receiving instance follows a detecting instance of another process, bound by display name.
One thread per process plays the user with open editors: every frame (60 per second) it refreshes
each open editor as the editor does (SnapshotForUI with a 6000-point scope, then the peer-list
logic: a vanished peer is cleared, a renamed peer's name is remembered, SweepStale every 60th
refresh); every second it renames one instance of its process (and back the next time round);
every half second it chooses one instance's peer again from the member list, by display name
(SetPeer). Two modes, each bounded in time:
  paced  one block per instance every 64/48000 s. Each process runs its instances' audio on its
         audio thread(s), one instance after the other, sleeping to absolute deadlines as a host
         does; the processes' cycles are spread over the period, as hosts on unrelated audio
         clocks would be.
  flat   the audio threads process blocks back to back, as fast as they can.

Options:
  --mode paced|flat|both   modes to run (default both, paced first)
  --seconds S              measured time per mode (default 3), after the warm-up
  --warmup S               unmeasured time first, in which peers bind (default 0.3)
  --processes N            processes (default 4)
  --per-process N          instances per process (default 4; processes x per-process <= 16)
  --audio-threads N        audio threads per process (default 1)
  --editors N              open editors per process (default 1; 0 to 4)
  --editor-fps F           editor frames per second (default 60)
  --realtime               ask for SCHED_FIFO audio threads in paced mode (reported if refused)
  --help                   this text

What is reported per mode, and how it is measured (from outside the registry client, which
keeps no statistics; the shared layout is not touched):
  blocks        ProcessBlock calls in the measured time.
  batches held  A detecting block publishes its envelope points in batches. The points the
                block emitted are counted by replaying the decimator (pointPhase before the
                block, pointStep) and checked against pointPhase after it; the advance of the
                own slot's writeCount, read on the audio thread through a read-only mapping of
                the segment (only that thread writes it), shows how many reached the ring, and
                the instance's pending count how many it still holds. A block that ends with
                points held met a busy lock: they go out with the next batch. Points neither in
                the ring nor held were lost (only past about 2 s of busy lock: must be 0);
                "inconsistent" counts blocks whose counts add up to none of this (must be 0).
  read misses   A receiving block whose single read of the peer met a busy lock (the block
                path counts them). Such a block goes on with the newest envelope point it holds
                of the peer and catches up from the peer's ring at the next block. Receiving
                blocks with a bound peer are judged; those without one are counted apart.
  episodes      Lost batches and misses of one audio thread less than 5 ms apart count as one
                episode: many failures in few episodes point at a lock holder that was switched
                out (or a long critical section), spread ones at plain contention.
  block time    Wall time of each ProcessBlock call (CLOCK_MONOTONIC): worst, 99.9th percentile
                (10 ns bins up to 100 us, 1 us bins above) and median. Blocks slower than 20 us
                in an audio cycle in which the thread was involuntarily switched out are
                counted, and the worst block without such a switch is reported too: on a shared
                machine the scheduler, not the code, makes most outliers.
Targets when paced: under 0.1% of batches held, no point lost and no block slower than 50 us. Exit status 0
when every process ran to its end; targets are reported, not enforced.
)";

constexpr int kFrames = 64;
constexpr double kRate = 48000.0;
// 64 / 48000 s is 1333333.33 ns. The fraction is cut off, so a paced cycle runs about 0.33 ns
// short of a real period each time.
constexpr int64_t kPeriodNs = 1333333;  // 64 / 48000 s
// 9600 frames are exactly 150 blocks of 64. RunBlock wraps the read position back to 0 after the
// last whole block.
constexpr int kSignalFrames = 9600;     // 0.2 s of input per instance, cycled
constexpr int kScopePoints = 6000;
// Bounds processes × per-process in ParseOptions and sizes sChildren, so every global index has a
// registry slot and every child has an entry in the table.
constexpr int kMaxInstances = kSlotCount;
// Only blocks slower than this make RunBlock read the involuntary-switch count, which keeps
// getrusage off the fast path.
constexpr int64_t kSlowBlockNs = 20000;
constexpr int64_t kEpisodeGapNs = 5000000;  // failures closer than 5 ms: one episode

// CLOCK_MONOTONIC is system-wide, so values taken in the parent and in each child can be compared,
// as the --start-ns handover needs.
int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The sleep is to an absolute deadline, so time spent between computing the deadline and sleeping
// does not pile up over the cycles. clock_nanosleep returns the error number instead of setting
// errno, and the loop retries only on EINTR.
void SleepUntilNs(int64_t deadline) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(deadline / 1000000000);
  ts.tv_nsec = static_cast<long>(deadline % 1000000000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// RUSAGE_THREAD gives the calling thread's own count. RunBlock compares two readings taken on the
// same audio thread, so only that thread's switches count.
long InvoluntarySwitches() {
  rusage ru;
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_nivcsw;
}

// ---- Options ----

struct Options {
  // One of paced, flat or both; ParseOptions rejects anything else.
  std::string mode = "both";
  double seconds = 3.0;
  double warmup = 0.3;
  int processes = 4;
  int perProcess = 4;
  int audioThreads = 1;
  int editors = 1;
  double editorFps = 60.0;
  bool realtime = false;
  // Child only.
  int child = -1;
  // Name of the segment the parent created for this mode, handed to every child.
  std::string registry;
  // Absolute CLOCK_MONOTONIC time, set once by the parent, at which every child's audio and editor
  // threads begin. Warm-up and measurement windows are counted from it.
  int64_t startNs = 0;
};

// Returns false on an unknown option, a missing value or a value out of range, after printing why.
// Numbers go through atof/atoi, so text that is not a number reads as 0, which most range checks
// then reject. A repeated option keeps its last value. The child-only options are accepted in the
// parent too.
bool ParseOptions(int argc, char** argv, Options& o) {
  // Options that take a value, and where the value goes.
  using Setter = void (*)(Options&, const char*);
  struct ValueOption {
    const char* name;
    Setter set;
  };
  // Lambdas without captures convert to plain function pointers, which lets the table be a static
  // array of name and setter.
  static const ValueOption kValueOptions[] = {
      {"--mode", [](Options& x, const char* v) { x.mode = v; }},
      {"--seconds", [](Options& x, const char* v) { x.seconds = std::atof(v); }},
      {"--warmup", [](Options& x, const char* v) { x.warmup = std::atof(v); }},
      {"--processes", [](Options& x, const char* v) { x.processes = std::atoi(v); }},
      {"--per-process", [](Options& x, const char* v) { x.perProcess = std::atoi(v); }},
      {"--audio-threads", [](Options& x, const char* v) { x.audioThreads = std::atoi(v); }},
      {"--editors", [](Options& x, const char* v) { x.editors = std::atoi(v); }},
      {"--editor-fps", [](Options& x, const char* v) { x.editorFps = std::atof(v); }},
      {"--child", [](Options& x, const char* v) { x.child = std::atoi(v); }},
      {"--registry", [](Options& x, const char* v) { x.registry = v; }},
      {"--start-ns", [](Options& x, const char* v) { x.startNs = std::atoll(v); }},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      std::exit(0);
    }
    if (a == "--realtime") {
      o.realtime = true;
      continue;
    }
    const ValueOption* option = nullptr;
    // Names in the table are distinct, so at most one candidate matches.
    for (const ValueOption& candidate : kValueOptions)
      if (a == candidate.name) option = &candidate;
    if (!option) {
      std::fprintf(stderr, "pulsetide-stress: unknown option %s (see --help)\n", a.c_str());
      return false;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "pulsetide-stress: %s needs a value\n", option->name);
      return false;
    }
    // Consumes the next argument as the value; the check above keeps ++i inside argv.
    option->set(o, argv[++i]);
  }
  if (o.mode != "paced" && o.mode != "flat" && o.mode != "both") {
    std::fprintf(stderr, "pulsetide-stress: --mode must be paced, flat or both\n");
    return false;
  }
  // The negated comparisons also reject NaN from atof. The cap of audioThreads at perProcess gives
  // each thread at least one instance under the modulo split in AudioThread.
  if (!(o.seconds > 0.0 && o.seconds <= 3600.0) || !(o.warmup >= 0.0 && o.warmup <= 60.0) ||
      o.processes < 1 || o.perProcess < 1 || o.processes * o.perProcess > kMaxInstances ||
      o.audioThreads < 1 || o.audioThreads > o.perProcess || o.editors < 0 ||
      !(o.editorFps > 0.0) || o.editorFps > 1000.0) {
    std::fprintf(stderr, "pulsetide-stress: option out of range (see --help)\n");
    return false;
  }
  // Not an error: a process cannot have more open editors than instances, so the count is clamped.
  if (o.editors > o.perProcess) o.editors = o.perProcess;
  return true;
}

// ---- Topology: roles and intended peers by global index ----

int RoleOf(int global) {
  // Global index 0 is a Sender, 1 a Receiver, 2 and 3 Both, and the pattern repeats every four
  // indices.
  static constexpr int kPattern[4] = {Sender, Receiver, Both, Both};
  return kPattern[global % 4];
}
bool Detects(int role) {
  return role == Sender || role == Both;
}
bool Receives(int role) {
  return role == Receiver || role == Both;
}

// Two digits with a leading zero, e.g. 7 gives "Stress 07". A rename appends " ~", which
// FindByBaseName tolerates.
std::string BaseName(int global) {
  char name[32];
  std::snprintf(name, sizeof name, "Stress %02d", global);
  return name;
}

// A receiving instance follows a detecting instance of the next process (the role pattern makes
// index + perProcess + 1 one for every receiving role); a Sender follows nobody.
int IntendedPeer(int global, int total, int perProcess) {
  // Example with per-process 4 and 16 instances: global 1 (Receiver) first tries step 5, giving p
  // = 6 (Both, in process 1), and takes it. Global 3 tries 8 (a Sender in process 2), which also
  // detects. The loop covers total steps, so every index is tried once.
  if (!Receives(RoleOf(global)) || total < 2) return -1;
  for (int step = perProcess + 1; step < perProcess + 1 + total; ++step) {
    const int p = (global + step) % total;
    if (p != global && Detects(RoleOf(p)) && p / perProcess != global / perProcess) return p;
  }
  // Reached only when no detecting instance lives in another process. With one process of 4,
  // global 1 gets 2.
  for (int step = 1; step < total; ++step) {  // a single process: any other detecting one
    const int p = (global + step) % total;
    if (Detects(RoleOf(p))) return p;
  }
  return -1;
}

// ---- Block-time histogram ----

class Histogram {
 public:
  // 10000 bins of 10 ns cover 0 to 100 us exactly.
  static constexpr int kFineBins = 10000;   // 10 ns bins up to 100 us
  static constexpr int kCoarseBins = 9900;  // 1 us bins from 100 us to 10 ms
  // 19901 bins. The last one catches everything from 10 ms up.
  static constexpr int kBins = kFineBins + kCoarseBins + 1;

  Histogram() : mCounts(kBins, 0) {}
  // Examples: 55 ns goes to bin 5; 150000 ns gives coarse 50, so bin 10050; 20 ms lands in the
  // last bin. A negative span counts as 0.
  static int BinOf(int64_t ns) {
    if (ns < 0) ns = 0;
    if (ns < 100000) return static_cast<int>(ns / 10);
    const int64_t coarse = (ns - 100000) / 1000;
    return coarse < kCoarseBins ? kFineBins + static_cast<int>(coarse) : kBins - 1;
  }
  // Bin 5 gives 60 ns and bin 10050 gives 151000 ns, the bin's exclusive upper edge. The last bin
  // reports 10.001 ms even though it has no upper limit.
  static int64_t UpperNs(int bin) {
    if (bin < kFineBins) return static_cast<int64_t>(bin + 1) * 10;
    return 100000 + static_cast<int64_t>(bin - kFineBins + 1) * 1000;
  }
  void Add(int64_t ns) { ++mCounts[static_cast<size_t>(BinOf(ns))]; }
  // Used by ParseReport with bin numbers read from a child's text. A number outside the table is
  // dropped rather than written out of range.
  void Add(int bin, uint64_t count) {
    if (bin >= 0 && bin < kBins) mCounts[static_cast<size_t>(bin)] += count;
  }
  void Merge(const Histogram& o) {
    for (size_t i = 0; i < mCounts.size(); ++i) mCounts[i] += o.mCounts[i];
  }
  uint64_t Total() const {
    uint64_t t = 0;
    for (uint64_t c : mCounts) t += c;
    return t;
  }
  // Upper edge of the bin holding the q-quantile.
  int64_t QuantileNs(double q) const {
    const uint64_t total = Total();
    if (total == 0) return 0;
    const uint64_t rank = static_cast<uint64_t>(std::ceil(q * static_cast<double>(total)));
    uint64_t seen = 0;
    for (int i = 0; i < kBins; ++i) {
      seen += mCounts[static_cast<size_t>(i)];
      if (seen >= rank && seen > 0) return UpperNs(i);
    }
    // Reached only if rounding puts the rank above the total.
    return UpperNs(kBins - 1);
  }
  const std::vector<uint64_t>& Counts() const { return mCounts; }

 private:
  std::vector<uint64_t> mCounts;
};

// ---- Statistics of one audio thread (and their sum) ----

struct AudioStats {
  uint64_t blocks = 0;
  // One per measured block of a detecting instance, whether or not it emitted points.
  uint64_t batches = 0;
  uint64_t batchesHeld = 0;
  uint64_t points = 0;
  // Points that neither reached the ring nor stayed pending, from the arithmetic in RunBlock.
  uint64_t pointsLost = 0;
  // Blocks whose replayed phase or point counts could not be reconciled. Their points are not
  // counted as lost or held.
  uint64_t publishInconsistent = 0;
  uint64_t receiving = 0;
  // Receiving blocks with no bound peer. They are kept out of judged, so misses are a share of
  // bound reads only.
  uint64_t unbound = 0;
  uint64_t judged = 0;
  uint64_t misses = 0;
  // Paced cycles found more than one period behind, after which the schedule restarts from the
  // present.
  uint64_t lateWakeups = 0;
  uint64_t slowPreempted = 0;
  // Busy-lock failures (held batches and misses) of one thread less than kEpisodeGapNs apart
  // make one episode; the longest episode's span from first to last failure.
  uint64_t episodes = 0;
  int64_t longestEpisodeNs = 0;
  // Time of the first failure of the current episode, valid once lastFailureNs is not negative.
  int64_t episodeStartNs = 0;
  // -1 until the thread's first failure, which then always opens an episode.
  int64_t lastFailureNs = -1;
  int64_t worstNs = 0;
  // Worst time among measured blocks not flagged as preempted, fast blocks included.
  int64_t worstUnpreemptedNs = 0;
  Histogram hist;

  // Counts add up and worst values take the maximum. episodeStartNs and lastFailureNs are left
  // out: they only mean something on the thread that set them.
  void Merge(const AudioStats& o) {
    blocks += o.blocks;
    batches += o.batches;
    batchesHeld += o.batchesHeld;
    points += o.points;
    pointsLost += o.pointsLost;
    publishInconsistent += o.publishInconsistent;
    receiving += o.receiving;
    unbound += o.unbound;
    judged += o.judged;
    misses += o.misses;
    lateWakeups += o.lateWakeups;
    slowPreempted += o.slowPreempted;
    episodes += o.episodes;
    longestEpisodeNs = std::max(longestEpisodeNs, o.longestEpisodeNs);
    worstNs = std::max(worstNs, o.worstNs);
    worstUnpreemptedNs = std::max(worstUnpreemptedNs, o.worstUnpreemptedNs);
    hist.Merge(o.hist);
  }
};

// Filled by EditorThread, counting only frames inside the measured window.
struct EditorStats {
  uint64_t snapshots = 0;
  uint64_t snapshotsFailed = 0;
  uint64_t renames = 0;
  uint64_t peerChoices = 0;
  uint64_t peerClears = 0;
  uint64_t nameFollows = 0;
  uint64_t sweeps = 0;
  // Wall time of the slowest SnapshotForUI call with a scope, as the editor thread saw it.
  int64_t worstSnapshotNs = 0;
};

// The report lines a child writes and the parent reads: "key value" and "hist bin count".
// clang-format off
#define PT_STRESS_FIELDS(X) \
  X(blocks) X(batches) X(batchesHeld) X(points) X(pointsLost) X(publishInconsistent) \
  X(receiving) X(unbound) X(judged) X(misses) \
  X(lateWakeups) X(slowPreempted) X(episodes)
// clang-format on

// ---- A read-only view of the segment, for the measurements ----

class RawView {
 public:
  // Boost throws if the segment does not exist or cannot be mapped. RunChild catches this and ends
  // the child with status 3.
  explicit RawView(const char* name)
      : mObject(bip::open_only, name, bip::read_only), mRegion(mObject, bip::read_only) {}
  // Indexes without a bounds check; i must be a valid slot index, as SlotIndex returned.
  const RegistrySlot& Slot(int i) const {
    return static_cast<const SharedRegistry*>(mRegion.get_address())->slots[i];
  }
  // A field the slot's owner writes under the lock; read here without it, whole.
  static uint32_t WriteCount(const RegistrySlot& s) {
    // The const_cast only satisfies atomic_ref's need for a non-const type. Only load is called,
    // which matters because the mapping is read-only.
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(s.writeCount)).load();
  }

 private:
  // Must stay declared before mRegion: members are built in declaration order, and the region is
  // built from the object.
  bip::shared_memory_object mObject;
  bip::mapped_region mRegion;
};

// ---- One process: its instances, audio threads and editor thread ----

struct Instance {
  // Index across all processes, child × per-process + k. Role, names and intended peer derive from
  // it.
  int global = 0;
  int role = Both;
  int intendedPeer = -1;
  // Toggled by each rename, so the next rename of this instance restores the base name.
  bool renamed = false;
  std::unique_ptr<Pulsetide> plug;
  // inL/inR hold the cycled input of kSignalFrames; outL/outR hold one block of output,
  // overwritten every block.
  std::vector<double> inL, inR, outL, outR;
  // Frame offset of the next block in the input; stays a multiple of 64.
  int pos = 0;
  // The instance's slot in the segment. RunBlock reads its writeCount through the RawView.
  int ownSlot = -1;
};

// A xorshift generator seeded from the global index, so each instance gets its own signal, and the
// same one on every run.
void FillNoise(Instance& inst) {
  uint64_t state = 0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(inst.global + 1) * 0x1234567ull);
  auto noise = [&state] {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    const uint64_t r = state * 2685821657736338717ull;
    // Keeps the high 53 bits and scales them into [-1, 1).
    return static_cast<double>(r >> 11) * (2.0 / 9007199254740992.0) - 1.0;
  };
  inst.inL.resize(kSignalFrames);
  inst.inR.resize(kSignalFrames);
  for (int i = 0; i < kSignalFrames; ++i) {
    // Steady noise with an accent every 100 ms: the strength is rarely exactly 0.
    const double accent = (i % 4800) < 240 ? 0.8 : 0.3;
    inst.inL[static_cast<size_t>(i)] = accent * noise();
    inst.inR[static_cast<size_t>(i)] = accent * noise();
  }
  // Sized to one block, as ProcessBlock is called with kFrames.
  inst.outL.assign(kFrames, 0.0);
  inst.outR.assign(kFrames, 0.0);
}

// One measured (or warm-up) block of one instance.
void RunBlock(Instance& inst, const RawView& view, AudioStats& st, bool measure,
              long& switchesAtCheck) {
  Pulsetide& p = *inst.plug;
  // Read only for pointPhase and pointStep, before and after the call, to replay the decimator.
  const GrooveProcessor& proc = p.Processor();
  const bool detect = Detects(inst.role);
  const bool receive = Receives(inst.role);

  // Before: own decimator and ring, and the busy reads of the peer so far.
  const float phase0 = proc.pointPhase;
  const float step = proc.pointStep;
  // Taken before ProcessBlock, so the difference afterwards is exactly what this block published
  // to the ring.
  const uint32_t ownCount0 = inst.ownSlot >= 0 ? RawView::WriteCount(view.Slot(inst.ownSlot)) : 0;
  const uint32_t busy0 = p.BusyPeerReads();
  const int pending0 = p.PendingPoints();

  // Both input pointers start at the same offset. The wrap rule below guarantees 64 frames remain
  // from it.
  double* in[2] = {inst.inL.data() + inst.pos, inst.inR.data() + inst.pos};
  double* out[2] = {inst.outL.data(), inst.outR.data()};
  const int64_t t0 = NowNs();
  p.ProcessBlock(in, out, kFrames);
  const int64_t t1 = NowNs();

  // Example: at 9536, another block would end at 9664 > 9600, so the position returns to 0 and all
  // 150 blocks are used. Warm-up blocks advance it too.
  inst.pos = inst.pos + 2 * kFrames > kSignalFrames ? 0 : inst.pos + kFrames;
  // Warm-up blocks run the full path, so peers can bind and rings fill, but leave no trace in the
  // statistics.
  if (!measure) return;

  const int64_t ns = t1 - t0;
  ++st.blocks;
  st.hist.Add(ns);
  st.worstNs = std::max(st.worstNs, ns);
  bool preempted = false;
  // switchesAtCheck holds the count from the cycle's start or from the last slow block. A slow
  // block is therefore blamed for any switch since then, even one during an earlier block of the
  // same cycle. Updating it keeps a second slow block from counting the same switch.
  if (ns > kSlowBlockNs) {
    const long now = InvoluntarySwitches();
    preempted = now != switchesAtCheck;
    switchesAtCheck = now;
    if (preempted) ++st.slowPreempted;
  }
  if (!preempted) st.worstUnpreemptedNs = std::max(st.worstUnpreemptedNs, ns);

  bool failed = false;  // a lock attempt of this block met a busy lock
  if (detect) {
    float phase = phase0;
    uint32_t emitted = 0;
    // Replays the decimator in float, one frame at a time. Example: step 0.25 from phase 0.9 gives
    // 16 points over 64 frames and ends at 0.9 again. The comparison with proc.pointPhase below is
    // exact, so only an identical step-by-step sum matches.
    for (int i = 0; i < kFrames; ++i) {
      phase += step;
      if (phase >= 1.0f) {
        phase -= 1.0f;
        ++emitted;
      }
    }
    // Unsigned subtraction, so the advance stays right when writeCount wraps around.
    const uint32_t advance =
        inst.ownSlot >= 0 ? RawView::WriteCount(view.Slot(inst.ownSlot)) - ownCount0 : 0;
    ++st.batches;
    st.points += emitted;
    // What was held before, plus what the block emitted, went to the ring, is still held, or
    // was dropped from the front of a full pending buffer.
    const int pending = p.PendingPoints();
    // Example: 2 held before, 3 emitted, 5 written and none held leaves 0 dropped. With 0 written
    // and 5 held it is also 0 dropped, but the batch counts as held. A negative result means the
    // counts do not add up.
    const int64_t dropped = int64_t{pending0} + emitted - advance - pending;
    if (phase != proc.pointPhase || dropped < 0) {
      ++st.publishInconsistent;
    } else {
      st.pointsLost += static_cast<uint64_t>(dropped);
      // Points still pending after the block mean its batch was held back.
      if (pending > 0) {
        ++st.batchesHeld;
        failed = true;
      }
    }
  }

  if (receive) {
    ++st.receiving;
    // A peer id of 0 means no peer is bound; such blocks are not judged.
    if (p.Shm().PeerId() == 0) {
      ++st.unbound;
    } else {
      ++st.judged;
      // The block path counts a read of the peer that met a busy lock, so any change across the
      // call is a miss.
      if (p.BusyPeerReads() != busy0) {
        ++st.misses;
        failed = true;
      }
    }
  }

  if (failed) {
    // Example: failures at 0, 3 and 7 ms form one episode spanning 7 ms. A failure at 13 ms, 6 ms
    // after the last, starts a new one.
    if (st.lastFailureNs < 0 || t1 - st.lastFailureNs > kEpisodeGapNs) {
      ++st.episodes;
      st.episodeStartNs = t1;
    }
    st.lastFailureNs = t1;
    st.longestEpisodeNs = std::max(st.longestEpisodeNs, t1 - st.episodeStartNs);
  }
}

// Shared by reference with the audio threads and the editor thread of one process. The measurement
// window is set before they start and only read afterwards.
struct Child {
  Options opt;
  std::vector<Instance> instances;
  std::unique_ptr<RawView> view;
  std::atomic<bool> stop{false};
  // Absolute CLOCK_MONOTONIC bounds of the measured window; both thread kinds stop at
  // measureUntil.
  int64_t measureFrom = 0;
  int64_t measureUntil = 0;
  int realtimeGranted = 0;
  // Atomic because several audio threads may increment it at once.
  std::atomic<int> realtimeRefused{0};
};

void AudioThread(Child& c, int index, AudioStats& st) {
  const bool paced = c.opt.mode == "paced";
  // Asked for only in paced mode. A refusal is counted and reported, and the thread runs on with
  // its normal policy.
  if (paced && c.opt.realtime) {
    sched_param sp{};
    sp.sched_priority = 20;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) != 0) c.realtimeRefused.fetch_add(1);
  }
  // Round-robin split: with 4 instances and 2 threads, thread 0 runs instances 0 and 2, and thread
  // 1 runs 1 and 3.
  std::vector<Instance*> mine;
  for (size_t i = 0; i < c.instances.size(); ++i)
    if (static_cast<int>(i) % c.opt.audioThreads == index) mine.push_back(&c.instances[i]);

  // Hosts in different processes run on unrelated audio clocks: each process starts its cycle
  // at its own fraction of the period (a thread of its own fraction within the process).
  const int64_t phase = kPeriodNs * (c.opt.child * c.opt.audioThreads + index) /
                        (c.opt.processes * c.opt.audioThreads);
  SleepUntilNs(c.opt.startNs + phase);
  int64_t deadline = c.opt.startNs + phase;
  for (;;) {
    const int64_t cycle = NowNs();
    // Checked once per cycle, so the last cycle may run up to one period past measureUntil.
    if (cycle >= c.measureUntil) break;
    const bool measure = cycle >= c.measureFrom;
    // Baseline for RunBlock's preemption check, taken fresh at the start of each cycle.
    long switches = InvoluntarySwitches();
    for (Instance* inst : mine) RunBlock(*inst, *c.view, st, measure, switches);
    if (paced) {
      deadline += kPeriodNs;
      const int64_t now = NowNs();
      // Rather than running several cycles back to back to catch up, the schedule restarts one
      // period after now.
      if (now > deadline + kPeriodNs) {  // more than a period behind: start again from now
        if (measure) ++st.lateWakeups;
        deadline = now;
      }
      SleepUntilNs(deadline);
    }
  }
}

// Finds the member whose name is base or base followed by a suffix of the renames.
const PTInstanceInfo* FindByBaseName(const PulsetideSHM::UISnapshot& snap,
                                     const std::string& base) {
  for (int i = 0; i < snap.memberCount && i < kSlotCount; ++i) {
    const char* n = snap.members[i].name;
    if (std::strncmp(n, base.c_str(), base.size()) == 0 &&
        (n[base.size()] == '\0' || n[base.size()] == ' '))
      return &snap.members[i];
  }
  return nullptr;
}

// Chooses the instance's intended peer from the member list, by display name, as a click on the
// peer selector would: SetPeer with its id, then its name as the remembered one.
bool ChoosePeer(Instance& inst) {
  // Instances with no intended peer, such as Senders, are never bound.
  if (inst.intendedPeer < 0) return false;
  Pulsetide& p = *inst.plug;
  char wanted[SharedName::kSize];
  p.GetPersistedPeerName(wanted);
  // The fields are preset, so a snapshot that fills none of them still reads as no peer and no
  // members. No scope buffers are passed here.
  PulsetideSHM::UISnapshot snap;
  snap.peerId = 0;
  snap.memberCount = 0;
  snap.hasLocalScope = snap.hasPeerScope = false;
  if (!p.Shm().SnapshotForUI(snap, wanted, nullptr, 0, nullptr, 0)) return false;
  const PTInstanceInfo* m = FindByBaseName(snap, BaseName(inst.intendedPeer));
  // False while the peer is not yet listed. EditorThread then tries again at its next frame.
  if (!m) return false;
  // The id is bound first and its listed name is then remembered, which may carry a rename suffix.
  p.Shm().SetPeer(m->memberId);
  p.SetPersistedPeerName(m->name);
  return true;
}

// The open editors of this process: one refresh per editor and frame (a snapshot with a
// 6000-point scope and the peer-list logic), plus the user's renames and peer choices.
void EditorThread(Child& c, EditorStats& st) {
  const size_t count = c.instances.size();
  // Never more editors than instances, so the index below always names a distinct instance.
  const int editors = std::min<int>(c.opt.editors, static_cast<int>(count));
  std::vector<float> scope(kScopePoints);
  // At 60 fps a frame is 16666666 ns.
  const int64_t frameNs = static_cast<int64_t>(1e9 / c.opt.editorFps);
  // Renames every int(fps) frames, which is one second at 60 fps. Below 2 fps the clamps make
  // renames, and the choice below, happen every frame.
  const int framesPerRename = std::max(1, static_cast<int>(c.opt.editorFps));
  // Every fps/2 frames, i.e. 30 frames at 60 fps.
  const int framesPerChoice = std::max(1, static_cast<int>(c.opt.editorFps / 2));
  std::vector<bool> chosen(count, false);
  std::vector<int> refreshes(count, 0);
  size_t renameNext = 0, chooseNext = 0;
  SleepUntilNs(c.opt.startNs);
  int64_t deadline = c.opt.startNs;
  for (int64_t frame = 0; NowNs() < c.measureUntil; ++frame) {
    const bool measure = NowNs() >= c.measureFrom;
    // Which instances have their editor open differs from process to process, so that every
    // role's scope is read somewhere.
    for (int e = 0; e < editors; ++e) {
      // Example: child 1 with 2 editors and 4 instances opens editors on instances 1 and 2. A
      // different process starts at a different instance.
      const size_t idx = static_cast<size_t>(c.opt.child + e) % count;
      Instance& inst = c.instances[idx];
      Pulsetide& p = *inst.plug;
      char wanted[SharedName::kSize];
      p.GetPersistedPeerName(wanted);
      PulsetideSHM::UISnapshot snap;
      snap.peerId = 0;
      snap.memberCount = 0;
      snap.hasLocalScope = snap.hasPeerScope = false;
      // A pure Receiver's editor fills the buffer with its peer's scope; any other role's editor
      // fills it with its own.
      const bool receiveOnly = p.GetRole() == Receiver;
      const int64_t t0 = NowNs();
      const bool ok = p.Shm().SnapshotForUI(
          snap, wanted, receiveOnly ? nullptr : scope.data(), receiveOnly ? 0 : kScopePoints,
          receiveOnly ? scope.data() : nullptr, receiveOnly ? kScopePoints : 0);
      const int64_t t1 = NowNs();
      if (measure) {
        ++st.snapshots;
        st.worstSnapshotNs = std::max(st.worstSnapshotNs, t1 - t0);
        if (!ok) ++st.snapshotsFailed;
      }
      if (!ok) continue;
      // A vanished peer is cleared (its name stays remembered); a renamed one is followed.
      if (snap.peerId != 0) {
        const PTInstanceInfo* found = nullptr;
        for (int i = 0; i < snap.memberCount && i < kSlotCount; ++i)
          if (snap.members[i].memberId == snap.peerId) found = &snap.members[i];
        if (!found) {
          p.Shm().SetPeer(0);
          if (measure) ++st.peerClears;
        } else if (std::strncmp(found->name, wanted, SharedName::kSize) != 0) {
          p.SetPersistedPeerName(found->name);
          if (measure) ++st.nameFollows;
        }
      }
      // Counted per instance, so each open editor sweeps every 60 of its own refreshes, once a
      // second at 60 fps.
      if (++refreshes[idx] >= 60) {
        refreshes[idx] = 0;
        p.Shm().SweepStale();
        if (measure) ++st.sweeps;
      }
    }
    // The first choice of every receiving instance's peer, as soon as that peer is listed.
    for (size_t i = 0; i < count; ++i)
      if (!chosen[i] && c.instances[i].intendedPeer >= 0) chosen[i] = ChoosePeer(c.instances[i]);
    // Once a second, rename one instance of this process (and back the next time round).
    if (frame > 0 && frame % framesPerRename == 0 && count > 0) {
      // Instances are renamed in turn. Each instance's second rename restores its base name.
      Instance& inst = c.instances[renameNext++ % count];
      inst.renamed = !inst.renamed;
      const std::string name = BaseName(inst.global) + (inst.renamed ? " ~" : "");
      inst.plug->SetInstanceName(name.c_str());
      if (measure) ++st.renames;
    }
    // Twice a second, choose one instance's peer again.
    if (frame > 0 && frame % framesPerChoice == 0 && count > 0) {
      // Also turns to instances without an intended peer. ChoosePeer returns false for them, and
      // they are not counted.
      Instance& inst = c.instances[chooseNext++ % count];
      if (ChoosePeer(inst) && measure) ++st.peerChoices;
    }
    deadline += frameNs;
    const int64_t now = NowNs();
    // More than one frame behind: the schedule restarts from now, not with a burst of catch-up
    // frames.
    if (now > deadline + frameNs) deadline = now;  // late: start the schedule again
    SleepUntilNs(deadline);
  }
}

// Builds this process's instances, runs the audio threads and the editor thread until
// measureUntil, then prints the report that ParseReport reads. Returns 3 if an instance does not
// join or the segment cannot be mapped.
int RunChild(const Options& opt) {
  Child c;
  c.opt = opt;
  const int total = opt.processes * opt.perProcess;
  // The warm-up and the measured time are both counted from the shared start, so the windows line
  // up across processes.
  c.measureFrom = opt.startNs + static_cast<int64_t>(opt.warmup * 1e9);
  c.measureUntil = c.measureFrom + static_cast<int64_t>(opt.seconds * 1e9);

  c.instances.resize(static_cast<size_t>(opt.perProcess));
  for (int k = 0; k < opt.perProcess; ++k) {
    Instance& inst = c.instances[static_cast<size_t>(k)];
    inst.global = opt.child * opt.perProcess + k;
    inst.role = RoleOf(inst.global);
    inst.intendedPeer = IntendedPeer(inst.global, total, opt.perProcess);
    iplug::InstanceInfo info;
    info.registryName = opt.registry.c_str();
    inst.plug = std::make_unique<Pulsetide>(info);
    Pulsetide& p = *inst.plug;
    p.SetSampleRate(kRate);
    p.GetParam(kRole)->Set(inst.role);
    p.OnParamChange(kRole);
    p.SetInstanceName(BaseName(inst.global).c_str());
    // Set before the editor thread starts, so ChoosePeer's first snapshot already carries the
    // wanted name.
    if (inst.intendedPeer >= 0) p.SetPersistedPeerName(BaseName(inst.intendedPeer).c_str());
    // Instances are built one after the other, and the first failure ends the child before any
    // thread starts.
    if (!p.Shm().IsOpen()) {
      std::fprintf(stderr, "pulsetide-stress: process %d: instance %d did not join the registry\n",
                   opt.child, inst.global);
      return 3;
    }
    inst.ownSlot = p.Shm().SlotIndex();
    FillNoise(inst);
  }
  try {
    // Mapped only after this process's instances have joined, so the segment exists by now.
    c.view = std::make_unique<RawView>(opt.registry.c_str());
  } catch (...) {
    std::fprintf(stderr, "pulsetide-stress: process %d cannot map the registry\n", opt.child);
    return 3;
  }
  // Only a warning: the threads still run, but this process's first cycles start late and the
  // warm-up is shorter for it.
  if (NowNs() >= opt.startNs)
    std::fprintf(stderr, "pulsetide-stress: process %d was ready only after the start\n",
                 opt.child);

  std::vector<AudioStats> audio(static_cast<size_t>(opt.audioThreads));
  EditorStats editor;
  std::vector<std::thread> threads;
  for (int t = 0; t < opt.audioThreads; ++t)
    threads.emplace_back(AudioThread, std::ref(c), t, std::ref(audio[static_cast<size_t>(t)]));
  std::thread ui(EditorThread, std::ref(c), std::ref(editor));
  for (auto& t : threads) t.join();
  ui.join();
  // The view goes before the instances, so this process's read-only mapping ends before the
  // instances are destroyed.
  c.view.reset();
  c.instances.clear();  // joins the heartbeats and releases the slots

  AudioStats sum;
  for (const auto& a : audio) sum.Merge(a);
  std::printf("process %d\n", opt.child);
// Writes each counter as "name value", the form ParseReport matches field by field through the
// same list.
#define PT_PRINT_FIELD(f) std::printf(#f " %llu\n", static_cast<unsigned long long>(sum.f));
  PT_STRESS_FIELDS(PT_PRINT_FIELD)
#undef PT_PRINT_FIELD
  std::printf("worstNs %lld\nworstUnpreemptedNs %lld\nlongestEpisodeNs %lld\n",
              static_cast<long long>(sum.worstNs), static_cast<long long>(sum.worstUnpreemptedNs),
              static_cast<long long>(sum.longestEpisodeNs));
  std::printf(
      "snapshots %llu\nsnapshotsFailed %llu\nrenames %llu\npeerChoices %llu\n"
      "peerClears %llu\nnameFollows %llu\nsweeps %llu\nworstSnapshotNs %lld\n",
      static_cast<unsigned long long>(editor.snapshots),
      static_cast<unsigned long long>(editor.snapshotsFailed),
      static_cast<unsigned long long>(editor.renames),
      static_cast<unsigned long long>(editor.peerChoices),
      static_cast<unsigned long long>(editor.peerClears),
      static_cast<unsigned long long>(editor.nameFollows),
      static_cast<unsigned long long>(editor.sweeps),
      static_cast<long long>(editor.worstSnapshotNs));
  std::printf("realtimeRefused %d\n", c.realtimeRefused.load());
  const auto& counts = sum.hist.Counts();
  // Only non-empty bins are written, as "hist bin count".
  for (size_t i = 0; i < counts.size(); ++i)
    if (counts[i]) std::printf("hist %zu %llu\n", i, static_cast<unsigned long long>(counts[i]));
  // ParseReport treats a report without this line as incomplete.
  std::printf("end\n");
  std::fflush(stdout);
  return 0;
}

// ---- The parent: spawns the processes of one mode, collects and prints their figures ----

char sSegmentName[96] = {};
// The same name with a leading '/', in the form shm_unlink takes. The signal handler unlinks with
// it directly.
char sSegmentPath[98] = {};
// Read by the signal handler: a plain array, -1 where no child runs.
volatile pid_t sChildren[kMaxInstances] = {};

// Does nothing while no segment name is set, which is the case between modes.
void RemoveSegment() {
  if (sSegmentName[0] != '\0') bip::shared_memory_object::remove(sSegmentName);
}

// Sends SIGTERM to each running child and unlinks the segment. It then restores the default action
// and raises the signal again, so the parent ends with that signal's own status.
extern "C" void OnParentSignal(int sig) {
  for (int i = 0; i < kMaxInstances; ++i)
    if (sChildren[i] > 0) kill(sChildren[i], SIGTERM);
  if (sSegmentPath[0] != '\0') shm_unlink(sSegmentPath);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Figures summed over all processes of one mode. ok turns false on a spawn failure, a failed exit
// or an incomplete report.
struct ModeResult {
  AudioStats audio;
  EditorStats editor;
  int realtimeRefused = 0;
  bool ok = true;
};

// Reads one child's report line by line and returns whether it reached "end". Lines that fit no
// known key, such as "process N", are ignored.
bool ParseReport(const std::string& text, ModeResult& r) {
  bool ended = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    const std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    char key[64];
    unsigned long long a = 0, b = 0;
    if (line == "end") {
      ended = true;
    } else if (std::sscanf(line.c_str(), "hist %llu %llu", &a, &b) == 2) {
      r.audio.hist.Add(static_cast<int>(a), b);
    } else if (std::sscanf(line.c_str(), "%63s %llu", key, &a) == 2) {
      const std::string k = key;
#define PT_READ_FIELD(f) \
  if (k == #f) r.audio.f += a;
      PT_STRESS_FIELDS(PT_READ_FIELD)
#undef PT_READ_FIELD
      const auto v = static_cast<int64_t>(a);
      if (k == "worstNs") r.audio.worstNs = std::max(r.audio.worstNs, v);
      if (k == "longestEpisodeNs") r.audio.longestEpisodeNs = std::max(r.audio.longestEpisodeNs, v);
      if (k == "worstUnpreemptedNs")
        r.audio.worstUnpreemptedNs = std::max(r.audio.worstUnpreemptedNs, v);
      if (k == "snapshots") r.editor.snapshots += a;
      if (k == "snapshotsFailed") r.editor.snapshotsFailed += a;
      if (k == "renames") r.editor.renames += a;
      if (k == "peerChoices") r.editor.peerChoices += a;
      if (k == "peerClears") r.editor.peerClears += a;
      if (k == "nameFollows") r.editor.nameFollows += a;
      if (k == "sweeps") r.editor.sweeps += a;
      if (k == "worstSnapshotNs") r.editor.worstSnapshotNs = std::max(r.editor.worstSnapshotNs, v);
      if (k == "realtimeRefused") r.realtimeRefused += static_cast<int>(a);
    }
  }
  return ended;
}

ModeResult RunMode(const Options& opt, const std::string& mode, const std::string& self) {
  ModeResult result;
  // The parent's pid, the mode and the current nanosecond fraction together keep the name apart
  // from other runs and from the other mode.
  std::snprintf(sSegmentName, sizeof sSegmentName, "pt_stress_%d_%s_%lld",
                static_cast<int>(getpid()), mode.c_str(),
                static_cast<long long>(NowNs() % 1000000000));
  std::snprintf(sSegmentPath, sizeof sSegmentPath, "/%s", sSegmentName);
  // Removes any leftover segment of the same name before the children create a fresh one.
  RemoveSegment();

  // Children are given one second to build their instances; a late one reports that it was ready
  // only after the start.
  const int64_t start = NowNs() + 1000000000;  // time for every process to create its instances
  const int64_t end = start + static_cast<int64_t>((opt.warmup + opt.seconds) * 1e9);
  std::vector<int> pipes;
  // -1 marks entries with no child, so the signal handler skips them.
  for (int i = 0; i < kMaxInstances; ++i) sChildren[i] = -1;
  for (int i = 0; i < opt.processes; ++i) {
    int fds[2];
    // A pipe failure stops spawning. The shortfall later makes result.ok false.
    if (pipe(fds) != 0) {
      result.ok = false;
      break;
    }
    // Every setting is passed on explicitly. std::to_string prints doubles with six decimals, e.g.
    // 0.3 becomes "0.300000", which atof reads back.
    std::vector<std::string> args = {self,
                                     "--child",
                                     std::to_string(i),
                                     "--registry",
                                     sSegmentName,
                                     "--mode",
                                     mode,
                                     "--seconds",
                                     std::to_string(opt.seconds),
                                     "--warmup",
                                     std::to_string(opt.warmup),
                                     "--processes",
                                     std::to_string(opt.processes),
                                     "--per-process",
                                     std::to_string(opt.perProcess),
                                     "--audio-threads",
                                     std::to_string(opt.audioThreads),
                                     "--editors",
                                     std::to_string(opt.editors),
                                     "--editor-fps",
                                     std::to_string(opt.editorFps),
                                     "--start-ns",
                                     std::to_string(start)};
    if (opt.realtime) args.emplace_back("--realtime");
    std::vector<char*> argv;
    // The non-const data() of each string supplies the char* that posix_spawn wants; args outlives
    // the call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the write end of the pipe, and the read end is closed in the
    // child.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = -1;
    // posix_spawn returns an error number rather than -1, so pid is reset to mark the failure.
    if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its copy of the write end, so the read end sees EOF once the child exits.
    close(fds[1]);
    if (pid < 0) {
      close(fds[0]);
      result.ok = false;
      break;
    }
    sChildren[i] = pid;
    pipes.push_back(fds[0]);
  }

  // Read every child's report as it comes (a report can exceed a pipe's buffer).
  std::vector<std::string> text(pipes.size());
  std::vector<bool> open(pipes.size(), true);
  // Children get 60 s past the end of the mode before the parent stops reading and kills them.
  const int64_t giveUp = end + 60 * 1000000000LL;
  size_t openCount = pipes.size();
  while (openCount > 0 && NowNs() < giveUp) {
    std::vector<pollfd> pfds;
    std::vector<size_t> which;
    for (size_t i = 0; i < pipes.size(); ++i)
      if (open[i]) {
        pfds.push_back({pipes[i], POLLIN, 0});
        which.push_back(i);
      }
    // A 500 ms timeout keeps checking giveUp. An interrupted poll goes round again.
    if (poll(pfds.data(), pfds.size(), 500) < 0 && errno != EINTR) break;
    for (size_t k = 0; k < pfds.size(); ++k) {
      // POLLHUP and POLLERR are handed to read as well, which then returns 0 or an error and
      // closes the entry.
      if (!(pfds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(pfds[k].fd, buf, sizeof buf);
      if (n > 0) {
        text[which[k]].append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        open[which[k]] = false;
        --openCount;
      }
    }
  }
  for (int i = 0; i < opt.processes; ++i) {
    const pid_t pid = sChildren[i];
    if (pid <= 0) continue;
    // If any pipe is still open, every child is killed before waiting, so waitpid cannot block on
    // a hung process.
    if (openCount > 0) kill(pid, SIGKILL);  // hung past the deadline
    int status = 0;
    // A signal death or any non-zero exit status marks the mode as failed.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "pulsetide-stress: %s process %d failed\n", mode.c_str(), i);
      result.ok = false;
    }
    sChildren[i] = -1;
  }
  for (int fd : pipes) close(fd);
  for (size_t i = 0; i < text.size(); ++i)
    if (!ParseReport(text[i], result)) {
      std::fprintf(stderr, "pulsetide-stress: %s process %zu sent no complete report\n",
                   mode.c_str(), i);
      result.ok = false;
    }
  // Fewer pipes than processes means spawning stopped early.
  if (static_cast<int>(pipes.size()) != opt.processes) result.ok = false;
  RemoveSegment();
  // Cleared so a later signal cannot unlink a segment that no longer belongs to a running mode.
  sSegmentName[0] = sSegmentPath[0] = '\0';
  return result;
}

double Percent(uint64_t part, uint64_t whole) {
  // An empty whole gives 0 instead of dividing by zero.
  return whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

void PrintMode(const Options& opt, const std::string& mode, const ModeResult& r) {
  const AudioStats& a = r.audio;
  const EditorStats& e = r.editor;
  std::printf(
      "\n== %s: %d instances in %d processes, %d audio thread(s) each, 64-frame blocks at "
      "48000 Hz, %.1f s measured after %.1f s warm-up; %d open editor(s) per process at "
      "%.0f fps%s\n",
      mode.c_str(), opt.processes * opt.perProcess, opt.processes, opt.audioThreads, opt.seconds,
      opt.warmup, opt.editors, opt.editorFps,
      mode == "paced" && opt.realtime
          ? (r.realtimeRefused ? " (SCHED_FIFO refused)" : " (SCHED_FIFO)")
          : "");
  std::printf("  blocks processed         %llu (%.0f per second)\n",
              static_cast<unsigned long long>(a.blocks),
              static_cast<double>(a.blocks) / opt.seconds);
  std::printf(
      "  envelope batches         %llu, held at a busy lock %llu (%.4f%%); points lost %llu "
      "of %llu; inconsistent %llu\n",
      static_cast<unsigned long long>(a.batches), static_cast<unsigned long long>(a.batchesHeld),
      Percent(a.batchesHeld, a.batches), static_cast<unsigned long long>(a.pointsLost),
      static_cast<unsigned long long>(a.points),
      static_cast<unsigned long long>(a.publishInconsistent));
  std::printf(
      "  peer reads               %llu receiving blocks: judged %llu, misses %llu "
      "(%.4f%% of judged); unbound %llu\n",
      static_cast<unsigned long long>(a.receiving), static_cast<unsigned long long>(a.judged),
      static_cast<unsigned long long>(a.misses), Percent(a.misses, a.judged),
      static_cast<unsigned long long>(a.unbound));
  std::printf(
      "  busy-lock episodes       %llu (failures of one audio thread less than 5 ms apart), "
      "longest %.2f ms\n",
      static_cast<unsigned long long>(a.episodes), static_cast<double>(a.longestEpisodeNs) / 1e6);
  std::printf(
      "  block time               worst %.1f us, 99.9th percentile %.2f us, median %.2f us\n",
      static_cast<double>(a.worstNs) / 1000.0,
      static_cast<double>(a.hist.QuantileNs(0.999)) / 1000.0,
      static_cast<double>(a.hist.QuantileNs(0.5)) / 1000.0);
  std::printf(
      "                           %llu block(s) over 20 us with an involuntary switch; "
      "worst without one %.1f us\n",
      static_cast<unsigned long long>(a.slowPreempted),
      static_cast<double>(a.worstUnpreemptedNs) / 1000.0);
  // Late wake-ups are only counted in paced mode, since flat mode never sleeps.
  if (mode == "paced")
    std::printf("  late wake-ups            %llu (audio cycles more than one period late)\n",
                static_cast<unsigned long long>(a.lateWakeups));
  std::printf(
      "  editors                  %llu snapshots (%llu failed, worst %.2f ms), %llu renames, "
      "%llu peer choices, %llu renamed peers followed, %llu vanished peers cleared, "
      "%llu sweeps\n",
      static_cast<unsigned long long>(e.snapshots),
      static_cast<unsigned long long>(e.snapshotsFailed),
      static_cast<double>(e.worstSnapshotNs) / 1e6, static_cast<unsigned long long>(e.renames),
      static_cast<unsigned long long>(e.peerChoices),
      static_cast<unsigned long long>(e.nameFollows), static_cast<unsigned long long>(e.peerClears),
      static_cast<unsigned long long>(e.sweeps));
  if (mode == "paced") {
    // Held batches must stay under 0.1% of batches, and no point may be lost at all.
    const bool heldOk = Percent(a.batchesHeld, a.batches) < 0.1 && a.pointsLost == 0;
    const bool timeOk = a.worstNs <= 50000;
    std::printf(
        "  targets                  batches held < 0.1%%, no point lost: %s; no block over "
        "50 us: %s%s\n",
        heldOk ? "met" : "MISSED", timeOk ? "met" : "MISSED",
        !timeOk && a.worstUnpreemptedNs <= 50000 ? " (met without involuntary switches)" : "");
  }
  std::fflush(stdout);
}

int RunParent(const Options& opt) {
  char self[4096];
  // readlink does not add a terminating NUL, so one byte is kept free for it.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    std::fprintf(stderr, "pulsetide-stress: cannot find its own executable\n");
    return 1;
  }
  self[n] = '\0';
  // Installed before any child is spawned, so an interrupt at any point still reaches the children
  // and the segment.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, OnParentSignal);

  std::vector<std::string> modes;
  if (opt.mode == "paced" || opt.mode == "both") modes.emplace_back("paced");
  if (opt.mode == "flat" || opt.mode == "both") modes.emplace_back("flat");
  bool ok = true;
  // Modes run one after the other, each on its own segment. Any failed mode makes the exit status
  // 1.
  for (const auto& mode : modes) {
    const ModeResult r = RunMode(opt, mode, self);
    PrintMode(opt, mode, r);
    ok = ok && r.ok;
  }
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace pulsetide::stress

int main(int argc, char** argv) {
  using namespace pulsetide::stress;
  Options opt;
  if (!ParseOptions(argc, argv, opt)) return 2;
  // --child marks a spawned process. Without it this is the parent.
  if (opt.child >= 0) {
    // A child needs a segment name and an index below the process count, which is the bound of the
    // table in the parent.
    if (opt.registry.empty() || opt.child >= opt.processes) return 2;
    try {
      // An exception in a child becomes exit status 4, which the parent reports as a failed
      // process.
      return RunChild(opt);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "pulsetide-stress: process %d: %s\n", opt.child, e.what());
      return 4;
    }
  }
  return RunParent(opt);
}
