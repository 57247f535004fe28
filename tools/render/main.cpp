// pulsetide-render: an offline host that loads the built Pulsetide module, creates a Sender and
// a Receiver bound by name in one process, renders two tracks through them, and writes the
// Receiver's output and a plot of the groove. Run with --help for the options.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "AudioFiles.h"
#include "Material.h"
#include "Options.h"
#include "Plot.h"
#include "RegistryProbe.h"
#include "Render.h"
#include "RenderHost.h"
#include "SharedLibrary.h"

namespace pulsetide::render {

namespace {

// Success, a failure while running (see Fail), and a command line that could not be parsed.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr char kTool[] = "pulsetide-render";

// Returns kExitFailed so that callers can end Run with return Fail(...).
int Fail(const std::string& message) {
  std::fprintf(stderr, "%s: error: %s\n", kTool, message.c_str());
  return kExitFailed;
}

void Warn(const std::string& message) {
  std::fprintf(stderr, "%s: warning: %s\n", kTool, message.c_str());
}

// Empty when the tool's own path is unknown; DefaultModule then skips every candidate relative to
// the tool.
std::filesystem::path ExecutableDir() {
  const std::string self = ExecutablePath();
  return self.empty() ? std::filesystem::path() : std::filesystem::path(self).parent_path();
}

// The module to load when --module is not given: the usual places relative to the tool (next
// to it, the build tree it was built in, an install tree), else the user's and the system's
// plug-in folders. For VST3 it is the bundle folder, Pulsetide.vst3. No absolute path of the
// build is compiled in: an installed tool must never load a module from a build folder that
// happens to exist on the machine.
std::string DefaultModule(const std::string& format) {
  std::vector<std::filesystem::path> candidates;
  const std::string file = format == "vst3" ? "Pulsetide.vst3" : "Pulsetide.clap";
  const std::filesystem::path dir = ExecutableDir();
  if (!dir.empty()) {
    candidates.push_back(dir / file);
    // The build tree keeps the CLAP module under formats/clap and the VST3 bundle at its top.
    candidates.push_back(format == "vst3" ? dir / "../.." / file
                                          : dir / "../../formats" / format / file);
    candidates.push_back(dir / "../lib" / format / file);
  }
  // HOME is used only when set and non-empty; otherwise the user folder is not searched.
  if (const char* home = std::getenv("HOME"); home && home[0])
    candidates.push_back(std::filesystem::path(home) / ("." + format) / file);
  candidates.push_back(std::filesystem::path("/usr/lib") / format / file);
  // The first existing candidate, in the order pushed, wins; lexically_normal folds the "..", so
  // bin/../lib/clap/Pulsetide.clap comes back as lib/clap/Pulsetide.clap. Existence is all that is
  // checked here; host->Load reports a module that cannot be loaded.
  for (const auto& c : candidates) {
    std::error_code ec;
    if (std::filesystem::exists(c, ec)) return c.lexically_normal().string();
  }
  return {};
}

// A progress bar on stderr, drawn only on a terminal and only once a render takes a while.
class Progress {
 public:
  explicit Progress(bool enabled, double seconds)
      : mEnabled(enabled), mSeconds(seconds), mStart(Clock::now()), mLast(mStart) {}
  ~Progress() { Clear(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Update(double fraction) {
    if (!mEnabled) return;
    const auto now = Clock::now();
    // Nothing is drawn during the first 300 ms, so short renders print no bar, and after that at
    // most one redraw per 100 ms.
    if (now - mStart < std::chrono::milliseconds(300) ||
        now - mLast < std::chrono::milliseconds(100))
      return;
    mLast = now;
    constexpr int kCells = 40;
    // With fraction 0.25 the bar holds 10 '#' and 30 '.', followed by " 25%".
    const int filled = static_cast<int>(fraction * kCells);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kCells - filled), '.');
    std::fprintf(stderr, "\r[%s] %3d%%  %.1f of %.1f s", bar.c_str(),
                 static_cast<int>(fraction * 100.0), fraction * mSeconds, mSeconds);
    std::fflush(stderr);
    mDrawn = true;
  }

  void Clear() {
    if (!mDrawn) return;
    // The carriage return and the erase-line sequence leave the cursor on an empty line for later
    // output; they are written only after a bar was drawn, so a stderr that is not a terminal gets
    // no escape codes.
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    mDrawn = false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool mEnabled;
  double mSeconds;
  Clock::time_point mStart;
  Clock::time_point mLast;
  bool mDrawn = false;
};

// Each parameter comes from the options or, if not given, from its range's default; kRole is then
// overwritten with role whatever the options said.
InstanceSetup MakeSetup(const InstanceOptions& options, int role, const std::string& name,
                        const std::string& peer) {
  InstanceSetup setup;
  setup.displayName = name;
  setup.peerName = peer;
  for (int i = 0; i < kNumParams; ++i) {
    const auto idx = static_cast<std::size_t>(i);
    setup.params[idx] = options.params[idx].value_or(kParamRanges[idx].defaultValue);
  }
  setup.params[kRole] = role;
  return setup;
}

// Adds the aligned flag, which BuildStateExtension turns into the Timing value of the state.
InstanceSetup MakeSetup(const InstanceOptions& options, int role, const std::string& name,
                        const std::string& peer, bool aligned) {
  InstanceSetup setup = MakeSetup(options, role, name, peer);
  setup.aligned = aligned;
  return setup;
}

// Formats one double into a 64-byte buffer; snprintf truncates anything longer.
std::string Fixed(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), fmt, v);
  return buf;
}

// The block sizes and order of a render, as the plot's subtitle gives them.
std::string BlocksText(uint32_t senderBlock, uint32_t receiverBlock, bool receiverFirst) {
  // Senders of 256 and Receivers of 512, Receiver first, give ", Sender blocks of 256, Receiver
  // blocks of 512, Receiver first".
  std::string text = senderBlock == receiverBlock
                         ? ", blocks of " + std::to_string(senderBlock)
                         : ", Sender blocks of " + std::to_string(senderBlock) +
                               ", Receiver blocks of " + std::to_string(receiverBlock);
  if (receiverFirst) text += ", Receiver first";
  return text;
}

double ToDb(double gain) {
  // A gain of 2.0 gives about +6.02 dB; zero or negative gives -infinity, which printf prints as
  // "-inf".
  return gain > 0.0 ? 20.0 * std::log10(gain) : -INFINITY;
}

int Run(int argc, char** argv) {
  Options options;
  std::string error;
  // A bad command line exits with kExitUsage before anything is loaded; --help prints to stdout
  // and exits with success.
  if (!ParseOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "%s: error: %s (see --help)\n", kTool, error.c_str());
    return kExitUsage;
  }
  if (options.help) {
    std::fputs(HelpText(), stdout);
    return kExitOk;
  }

  // ---- Input ----
  StereoBuffer senderInput;
  StereoBuffer receiverInput;
  // 48 kHz unless --sample-rate is given; with input files the files' rate replaces it.
  double sampleRate = options.sampleRate.value_or(48000.0);
  const bool demo = options.inputs.empty();
  if (demo) {
    // Rounded to whole frames: 2.5 s at 48000 Hz gives 120000.
    const auto frames = static_cast<std::size_t>(std::llround(options.duration * sampleRate));
    senderInput = MakeDrumLoop(sampleRate, frames);
    receiverInput = MakeChord(sampleRate, frames);
  } else {
    double senderRate = 0.0;
    double receiverRate = 0.0;
    if (!ReadAudioFile(options.inputs[0], senderInput, senderRate, error) ||
        !ReadAudioFile(options.inputs[1], receiverInput, receiverRate, error))
      return Fail(error);
    // The rates must be exactly equal, as nothing is resampled.
    if (senderRate != receiverRate)
      return Fail("sample rates differ: '" + options.inputs[0] + "' is at " +
                  Fixed("%.0f", senderRate) + " Hz, '" + options.inputs[1] + "' at " +
                  Fixed("%.0f", receiverRate) + " Hz");
    // With files, --sample-rate is only checked against them, never applied.
    if (options.sampleRate && *options.sampleRate != senderRate)
      return Fail("--sample-rate " + Fixed("%.0f", *options.sampleRate) +
                  " Hz does not match the files' " + Fixed("%.0f", senderRate) + " Hz");
    sampleRate = senderRate;
    // The Sender's track, cut or padded with silence to the Receiver's length.
    senderInput.left.resize(receiverInput.Frames(), 0.0f);
    senderInput.right.resize(receiverInput.Frames(), 0.0f);
  }
  const double seconds = static_cast<double>(receiverInput.Frames()) / sampleRate;
  // A per-role block size falls back to --block-size when not given.
  const uint32_t senderBlock = options.senderBlockSize.value_or(options.blockSize);
  const uint32_t receiverBlock = options.receiverBlockSize.value_or(options.blockSize);

  // ---- Host and instances ----
  HostSettings settings;
  settings.sampleRate = sampleRate;
  // One setting must cover both instances, so it takes the larger block: 256 and 512 give 512.
  settings.maxBlockFrames = std::max(senderBlock, receiverBlock);
  settings.registryName = options.registry;
  std::unique_ptr<RenderHost> host =
      options.format == "vst3" ? MakeVst3RenderHost(settings) : MakeClapRenderHost(settings);
  // A factory returns null when that format cannot be hosted by this build.
  if (!host)
    return Fail(std::string(options.format == "vst3" ? "VST3" : "CLAP") +
                " hosting is not available in this build of pulsetide-render");

  // --module, when given, replaces the search entirely.
  const std::string modulePath =
      options.module.empty() ? DefaultModule(options.format) : options.module;
  if (modulePath.empty())
    return Fail("no Pulsetide." + options.format + " found next to the tool, in ~/." +
                options.format + " or /usr/lib/" + options.format + "; pass --module PATH");
  if (!host->Load(modulePath, error)) return Fail(error);

  // The process id in the default names keeps renders running at the same time from meeting under
  // the same names in one registry.
  const std::string pid = std::to_string(CurrentProcessId());
  const std::string senderName =
      options.sender.name.empty() ? "Render Sender " + pid : options.sender.name;
  const std::string receiverName =
      options.receiver.name.empty() ? "Render Receiver " + pid : options.receiver.name;
  // The Receiver finds its Sender by name, so equal names would make it follow itself or be
  // ambiguous.
  if (senderName == receiverName) return Fail("the Sender and the Receiver need different names");

  // The Sender follows nobody, so its peer is empty; the Receiver's peer is the Sender's name.
  const InstanceSetup senderSetup =
      MakeSetup(options.sender, kRoleSender, senderName, "", options.aligned);
  const InstanceSetup receiverSetup =
      MakeSetup(options.receiver, kRoleReceiver, receiverName, senderName, options.aligned);
  // error is shared by both calls; the role prefix tells which instance failed.
  std::unique_ptr<RenderInstance> sender = host->CreateInstance(senderSetup, error);
  if (!sender) return Fail("Sender: " + error);
  std::unique_ptr<RenderInstance> receiver = host->CreateInstance(receiverSetup, error);
  if (!receiver) return Fail("Receiver: " + error);

  // The registry, watched read-only: it is where the instances meet.
  const std::string registryName = options.registry.empty() ? kRegistryName : options.registry;
  RegistryProbe probe;
  std::string probeError;
  // A probe that cannot open only costs the published envelope in the plot; the render still runs.
  if (!probe.Open(registryName, probeError))
    Warn(probeError + "; the plot will show no published envelope");

  // ---- Render ----
  RenderJob job;
  job.sender = sender.get();
  job.receiver = receiver.get();
  job.senderInput = &senderInput;
  job.receiverInput = &receiverInput;
  job.sampleRate = sampleRate;
  job.blockFrames = options.blockSize;
  job.senderBlockFrames = senderBlock;
  job.receiverBlockFrames = receiverBlock;
  job.receiverFirst = options.receiverFirst;
  // -1 stands for no free running when --free-running is not given.
  job.freeRunningSeconds = options.freeRunning.value_or(-1.0);
  // Read once before rendering and reused for the report below.
  job.receiverLatency = receiver->Latency();
  job.probe = &probe;
  job.senderName = senderName;
  job.receiverName = receiverName;
  Progress progress(!options.quiet && StderrIsTerminal(), seconds);
  // The lambda captures progress by reference; progress lives until the end of Run, past the
  // Render call.
  job.progress = [&progress](double fraction) { progress.Update(fraction); };
  RenderResult result = Render(job);
  // Cleared before any warning or error is printed, so no message lands on the bar's line.
  progress.Clear();
  // The instances leave the registry as soon as the audio is done.
  receiver.reset();
  sender.reset();
  host.reset();
  if (!result.ok) return Fail(result.error);

  // ---- Measurements and warnings ----
  const GainTrace gain = MeasureGain(receiverInput, result.output, sampleRate);
  // The plug-in keeps Mix on a 0.1 dB grid.
  const double mixDb = std::round(receiverSetup.params[kMix] * 10.0) / 10.0;
  const double mixGain = std::pow(10.0, mixDb / 20.0);
  float strengthPeak = 0.0f;
  for (float v : result.envelope) strengthPeak = std::max(strengthPeak, v);
  // More than one member with the Sender's name means the Receiver's match by name was ambiguous.
  if (result.senderNameMatches > 1)
    Warn(std::to_string(result.senderNameMatches) + " registry members are named \"" + senderName +
         "\"; the Receiver may have followed another one");
  // Not finding the instances is only reported when the probe is open and threads are not
  // free-running; the else branch makes the two warnings exclusive.
  if (probe.IsOpen() && !result.watched && !options.freeRunning)
    Warn("the instances were not found in registry '" + registryName + "' (is it full?)");
  else if (result.watched && result.boundAtBlock < 0)
    Warn("the Receiver never followed the Sender");
  // The 1% margin ignores rounding noise around the Mix gain; nothing is said when no gain was
  // measured.
  if (gain.measured > 0 && gain.peak < mixGain * 1.01)
    Warn("the Receiver's gain never rose above its Mix gain: no groove reached it");

  // ---- Output ----
  if (!WriteWavFile(options.outWav, result.output, sampleRate, error)) return Fail(error);
  const std::string blocksText = BlocksText(senderBlock, receiverBlock, options.receiverFirst);
  PlotData plot;
  plot.sampleRate = sampleRate;
  plot.senderInput = &senderInput;
  plot.receiverInput = &receiverInput;
  plot.receiverOutput = &result.output;
  plot.envelope = &result.envelope;
  plot.envelopeTimes = &result.envelopeTimes;
  plot.gain = &gain;
  plot.mixGain = mixGain;
  plot.title = "Pulsetide: \"" + receiverName + "\" rides on the groove of \"" + senderName + "\"";
  plot.subtitle = (demo ? std::string("Built-in demo (drums at 120 BPM, sustained chord)")
                        : std::filesystem::path(options.inputs[0]).filename().string() + " -> " +
                              std::filesystem::path(options.inputs[1]).filename().string()) +
                  "  |  " + Fixed("%.2f s", seconds) + " at " + Fixed("%.0f Hz", sampleRate) +
                  blocksText + "  |  Sender attack " + Fixed("%g ms", senderSetup.params[kAttack]) +
                  ", release " + Fixed("%g ms", senderSetup.params[kRelease]) +
                  "  |  Receiver sensitivity " + Fixed("%g", receiverSetup.params[kSensitivity]) +
                  ", mix " + Fixed("%+.1f dB", mixDb) + "  |  peak gain " +
                  Fixed("%.2fx", gain.peak) + " (" + Fixed("%+.1f dB)", ToDb(gain.peak));
  if (!options.outPng.empty()) {  // builds without a plot leave --out-png empty by default
    // Drawing caches are released whether or not the plot was written, before a failure returns.
    const bool plotted = WritePlot(options.outPng, plot, error);
    ReleaseDrawingCaches();
    if (!plotted) return Fail(error);
  }

  if (!options.quiet) {
    // Rounded up: 120000 frames in blocks of 512 make 234.375, reported as 235 blocks.
    const long blocks =
        static_cast<long>((receiverInput.Frames() + receiverBlock - 1) / receiverBlock);
    std::printf(
        "Rendered %.2f s (%zu frames at %.0f Hz, %ld blocks of %u) in %.2f s, %.0fx real time\n",
        seconds, receiverInput.Frames(), sampleRate, blocks, receiverBlock, result.wallSeconds,
        result.wallSeconds > 0 ? seconds / result.wallSeconds : 0.0);
    // The temporary string built for the free-running text lives until the end of this printf
    // call, so its c_str stays valid while printing.
    std::printf("Receiver timing %s, latency %u samples (%.2f ms), compensated%s\n",
                options.aligned ? "Aligned" : "Live", job.receiverLatency,
                1000.0 * job.receiverLatency / sampleRate,
                options.freeRunning ? (", free-running threads up to " +
                                       Fixed("%g s", *options.freeRunning) + " apart")
                                          .c_str()
                                    : "");
    if (result.boundAtBlock >= 0)
      std::printf("Receiver \"%s\" followed Sender \"%s\" from block %ld\n", receiverName.c_str(),
                  senderName.c_str(), result.boundAtBlock);
    std::printf(
        "Receiver gain %.2fx to %.2fx (%+.1f dB to %+.1f dB), Mix gain %.2fx; Sender's "
        "published strength peak %.3f\n",
        gain.floor, gain.peak, ToDb(gain.floor), ToDb(gain.peak), mixGain, strengthPeak);
    if (options.outPng.empty())
      std::printf("Wrote %s (stereo, 32-bit float)\n", options.outWav.c_str());
    else
      std::printf("Wrote %s (stereo, 32-bit float) and %s\n", options.outWav.c_str(),
                  options.outPng.c_str());
  }
  return kExitOk;
}

}  // namespace

}  // namespace pulsetide::render

int main(int argc, char** argv) {
  // An exception escaping Run unwinds its objects and ends the program with the same code as Fail.
  try {
    return pulsetide::render::Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pulsetide-render: error: %s\n", e.what());
    return 1;
  }
}
