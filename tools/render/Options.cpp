/*
 * Turns the argument list of pulsetide-render into an Options value, stopping at the first problem
 * with a one-line reason. ParseOptions walks argv once and takes each option's value either inline
 * after '=' or from the next argument. It range-checks each value against the limits in Options.h
 * and hands --sender and --receiver lists to ParseInstanceList, which maps each key onto its entry
 * in kParamRanges. Checks that involve several options run only after every argument has been
 * read. HelpText writes out the block-size, sample-rate, duration and free-running limits and
 * defaults as text rather than taking them from the constants, so the two must be changed
 * together.
 */
#include "Options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace pulsetide::render {

namespace {

// Accepts a number only when strtod consumes the whole text: "1.5x" leaves end at 'x' and fails,
// as does "2 " with a trailing space, while strtod skips a leading space. errno is cleared first
// so that an out-of-range result is not confused with an earlier error. isfinite rejects the "inf"
// and "nan" spellings that strtod would otherwise accept. out is left untouched on failure.
bool ParseNumber(const std::string& text, double& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// Strips only spaces and tabs at both ends; other whitespace stays in the result.
std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Formats a limit for error text with %g, so 768000 prints as "768000" and 0.1 as "0.1", without
// trailing zeros.
std::string Number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%g", v);
  return buf;
}

}  // namespace

// Items are split on commas and each item on its first '=', so a value may contain '=' but never a
// comma; key and value are trimmed separately. Settings are written into out as they come, so a
// repeated key keeps its last value and keys not named keep what out already held. On failure, the
// items before the bad one have already been applied. A trailing comma ends the list silently,
// while an empty item in the middle, as in "a=1,,b=2", fails as not key=value.
bool ParseInstanceList(const std::string& list, InstanceOptions& out, std::string& error) {
  std::string_view rest = list;
  // An empty list would skip the loop and succeed having set nothing, and a list of blanks would
  // fail below with a less clear message.
  if (Trim(rest).empty()) {
    error = "empty setting list";
    return false;
  }
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string item(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos) {
      error = "'" + item + "' is not key=value";
      return false;
    }
    const std::string key = Trim(std::string_view(item).substr(0, eq));
    const std::string value = Trim(std::string_view(item).substr(eq + 1));
    // name is handled before the parameter table, so it needs no kParamRanges entry; its length
    // limit counts bytes, not characters.
    if (key == "name") {
      if (value.empty() || value.size() > kMaxNameBytes) {
        error = "name must be 1 to " + std::to_string(kMaxNameBytes) + " bytes";
        return false;
      }
      out.name = value;
      continue;
    }
    bool known = false;
    // Only entries below index kRole are looked up, so entries from kRole on cannot be named in a
    // list. The loop does not stop at a match: every entry whose key equals the given one is
    // checked and set.
    for (int i = 0; i < kRole; ++i) {
      const ParamRange& range = kParamRanges[static_cast<std::size_t>(i)];
      if (key != range.key) continue;
      known = true;
      double v = 0.0;
      if (!ParseNumber(value, v)) {
        error = "'" + value + "' is not a number for " + key;
        return false;
      }
      // The message quotes the value as typed, not the parsed number, and appends the range's unit
      // only when its unit string is non-empty.
      if (v < range.min || v > range.max) {
        error = key + " " + value + " is outside " + Number(range.min) + " to " +
                Number(range.max) + (range.unit[0] ? std::string(" ") + range.unit : "");
        return false;
      }
      out.params[static_cast<std::size_t>(i)] = v;
    }
    // Also catches an empty key, as in "=3", which matches neither name nor any range.
    if (!known) {
      error = "unknown setting '" + key + "' (use name, sensitivity, attack, release, mix)";
      return false;
    }
  }
  return true;
}

// Whether two paths name one file: the same path once made absolute and normal, or, for files
// that exist, the same file (links included).
static bool SameFile(const std::string& a, const std::string& b) {
  // equivalent succeeds only when both paths exist, and then it catches links and differently
  // spelled paths to one file. For outputs not yet written, weakly_canonical makes both paths
  // absolute and normal, so "out.wav" and "./out.wav" still compare equal. If either path cannot
  // be canonicalised, the plain strings decide. ec is reused safely because each call clears it on
  // success.
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec) && !ec) return true;
  const auto ca = std::filesystem::weakly_canonical(a, ec);
  if (ec) return a == b;
  const auto cb = std::filesystem::weakly_canonical(b, ec);
  if (ec) return a == b;
  return ca == cb;
}

// Index 0 is the program name and is skipped. A later occurrence of an option overwrites an
// earlier one, except repeated --sender or --receiver lists, which are merged key by key into the
// same InstanceOptions.
bool ParseOptions(int argc, const char* const* argv, Options& out, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool hasInlineValue = false;
    // Only arguments starting with "--" are split, and only at the first '=', so "--sender=name=A"
    // gives the value "name=A"; short options never carry an inline value.
    if (arg.rfind("--", 0) == 0) {
      const std::size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        hasInlineValue = true;
      }
    }
    // The value of an option that takes one, from "--opt=value" or the next argument.
    auto takeValue = [&](std::string& into) {
      if (hasInlineValue) {
        into = value;
        return true;
      }
      if (i + 1 >= argc) {
        error = arg + " needs a value";
        return false;
      }
      // Advances the loop index past the consumed argument, whatever it looks like, so "--duration
      // -5" takes "-5" as the value and fails the range check rather than being reported as an
      // unknown option.
      into = argv[++i];
      return true;
    };
    auto takeNumber = [&](double& into) {
      std::string text;
      if (!takeValue(text)) return false;
      if (!ParseNumber(text, into)) {
        error = arg + ": '" + text + "' is not a number";
        return false;
      }
      return true;
    };

    if (arg == "-h" || arg == "--help") {
      out.help = true;
    } else if (arg == "-q" || arg == "--quiet") {
      out.quiet = true;
    } else if (arg == "--sender" || arg == "--receiver") {
      std::string list;
      if (!takeValue(list)) return false;
      // Prefixes the list's own reason with the option, giving for example "--sender: unknown
      // setting 'gain' ...".
      if (!ParseInstanceList(list, arg == "--sender" ? out.sender : out.receiver, error)) {
        error = arg + ": " + error;
        return false;
      }
    } else if (arg == "--block-size" || arg == "--sender-block-size" ||
               arg == "--receiver-block-size") {
      double v = 0.0;
      if (!takeNumber(v)) return false;
      // The range is checked before the cast, so the uint32_t conversion never sees an
      // out-of-range value, and v != floor(v) rejects fractions such as 256.5. --block-size and
      // the two per-instance sizes are stored separately, so their order on the line does not
      // matter.
      if (v < 1.0 || v > kMaxBlockSize || v != std::floor(v)) {
        error = arg + " must be a whole number from 1 to " + std::to_string(kMaxBlockSize);
        return false;
      }
      const auto frames = static_cast<uint32_t>(v);
      if (arg == "--block-size") out.blockSize = frames;
      if (arg == "--sender-block-size") out.senderBlockSize = frames;
      if (arg == "--receiver-block-size") out.receiverBlockSize = frames;
    } else if (arg == "--receiver-first") {
      out.receiverFirst = true;
    } else if (arg == "--timing") {
      std::string timing;
      if (!takeValue(timing)) return false;
      if (timing != "live" && timing != "aligned") {
        error = "--timing must be live or aligned";
        return false;
      }
      out.aligned = timing == "aligned";
    } else if (arg == "--free-running") {
      double v = 0.0;
      if (!takeNumber(v)) return false;
      // 0 is allowed and is distinct from leaving freeRunning unset, which Options.h documents as
      // lockstep.
      if (!(v >= 0.0 && v <= kMaxFreeRunning)) {
        error = "--free-running must be from 0 to " + Number(kMaxFreeRunning) + " seconds";
        return false;
      }
      out.freeRunning = v;
    } else if (arg == "--sample-rate") {
      double v = 0.0;
      if (!takeNumber(v)) return false;
      if (v < kMinSampleRate || v > kMaxSampleRate) {
        error = "--sample-rate must be from " + Number(kMinSampleRate) + " to " +
                Number(kMaxSampleRate) + " Hz";
        return false;
      }
      out.sampleRate = v;
    } else if (arg == "--duration") {
      double v = 0.0;
      if (!takeNumber(v)) return false;
      if (v < 0.1 || v > kMaxDuration) {
        error = "--duration must be from 0.1 to " + Number(kMaxDuration) + " seconds";
        return false;
      }
      out.duration = v;
      // durationGiven is needed because the default duration of 8 cannot otherwise be told apart
      // from an explicit "--duration 8" in the check after the loop.
      out.durationGiven = true;
    } else if (arg == "--out-wav" || arg == "--out-png" || arg == "--module" || arg == "--format" ||
               arg == "--registry") {
      std::string text;
      if (!takeValue(text)) return false;
      if (text.empty()) {
        error = arg + " needs a non-empty value";
        return false;
      }
      if (arg == "--out-wav") out.outWav = text;
      if (arg == "--out-png") out.outPng = text;
      if (arg == "--module") out.module = text;
      if (arg == "--registry") {
        // The registry name is limited by the same byte count as instance names and may not
        // contain '/'.
        if (text.size() > kMaxNameBytes || text.find('/') != std::string::npos) {
          error = "--registry must be a name of at most " + std::to_string(kMaxNameBytes) +
                  " bytes without '/'";
          return false;
        }
        out.registry = text;
      }
      if (arg == "--format") {
        if (text != "clap" && text != "vst3") {
          error = "--format must be clap or vst3";
          return false;
        }
        out.format = text;
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      error = "unknown option " + arg;
      return false;
    } else {
      out.inputs.push_back(arg);
    }
  }
  // Help is decided after every argument has been parsed, so a bad option anywhere still fails.
  // The checks below are skipped, though, so "-h" with a single input file still shows help.
  if (out.help) return true;
  // One or three files are rejected; none means the built-in demo.
  if (out.inputs.size() != 0 && out.inputs.size() != 2) {
    error = "give two input files (sender, then receiver), or none for the built-in demo";
    return false;
  }
  if (!out.inputs.empty() && out.durationGiven) {
    error = "--duration applies to the built-in demo only; the files set the length";
    return false;
  }
  // Names are compared only when the Sender's is set; when both are empty, each gets its generated
  // default. The comparison is byte for byte.
  if (!out.sender.name.empty() && out.sender.name == out.receiver.name) {
    error = "the Sender and the Receiver need different names";
    return false;
  }
  // Runs on every parse, defaults included, so an --out-png pointed at the WAV's path is rejected
  // before any rendering starts.
  if (SameFile(out.outWav, out.outPng)) {
    error = "--out-wav and --out-png name the same file '" + out.outWav + "'";
    return false;
  }
  return true;
}

// The text is built on the first call into a function-local static, and the returned pointer stays
// valid for the rest of the program.
const char* HelpText() {
  // What differs between the builds: the Windows one reads and writes WAV itself and draws no
  // plot.
#if defined(_WIN32)
  static constexpr const char* kOutput = R"(The Receiver's output is written as a WAV file.
)";
  // Continues the sentence "a drum loop at 120 BPM for the Sender and", which the shared text
  // before it leaves open, so each platform's version must begin by completing it.
  static constexpr const char* kInputFiles =
      R"(a sustained chord for the Receiver, 8 seconds long. Input files must be WAV files (16-,
24- or 32-bit integer PCM or 32-bit float) and must share one sample rate; a mono file is used
on both channels, of a file with more channels the first two. The render is as long as the
Receiver's file; the Sender's track is cut or padded with silence to match.
)";
  // Empty because this build cannot write a PNG, so the option's place in the list simply
  // disappears.
  static constexpr const char* kPlotOption = "";
  static constexpr const char* kModuleOption =
      R"(  --module PATH          The module to load (default: the Pulsetide.clap or
                         Pulsetide.vst3 built with this tool, else next to it); for
                         vst3 the bundle folder or the DLL inside it
)";
#else
  static constexpr const char* kOutput =
      R"(The Receiver's output is written as a WAV file, and a plot of the Sender's input, the
envelope it published and the Receiver's gain as a PNG file.
)";
  static constexpr const char* kInputFiles =
      R"(a sustained chord for the Receiver, 8 seconds long. Input files may be of any format that
libsndfile reads and must share one sample rate; a mono file is used on both channels, of a
file with more channels the first two. The render is as long as the Receiver's file; the
Sender's track is cut or padded with silence to match.
)";
  static constexpr const char* kPlotOption =
      R"(  --out-png PATH         The plot (pulsetide-render.png); with --free-running it shows
                         no published envelope
)";
  static constexpr const char* kModuleOption =
      R"(  --module PATH          The module to load (default: the Pulsetide.clap or
                         Pulsetide.vst3 built with this tool, else next to it, in
                         ~/.clap or ~/.vst3, or in /usr/lib/clap or /usr/lib/vst3); for
                         vst3 the bundle folder or the .so inside it
)";
#endif
  // The first piece is a std::string so that every following + joins strings rather than adding
  // pointers.
  static const std::string text =
      std::string(R"(Usage: pulsetide-render [options] [SENDER_FILE RECEIVER_FILE]

Renders two tracks through the Pulsetide plug-in, loaded from its built module as any host
loads it: a Sender follows the transients of the first track and publishes its groove, a
Receiver bound to the Sender by name rides the level of the second track on that groove.
)") + kOutput +
      R"(
Without input files the built-in demo is rendered: a drum loop at 120 BPM for the Sender and
)" + kInputFiles +
      R"(
Options:
  --sender LIST          Settings of the Sender, LIST = key=value[,key=value...]
  --receiver LIST        Settings of the Receiver, same keys:
                           name=TEXT         display name (1 to 63 bytes, no comma);
                                             default "Render Sender <pid>" and
                                             "Render Receiver <pid>"
                           sensitivity=0..1  how far the groove lifts the Receiver (0.5)
                           attack=0.1..100   follower attack in ms (5)
                           release=5..2000   follower release in ms (80)
                           mix=-24..24       Receiver's gain without groove in dB (0)
                         Attack and release shape the Sender's envelope; sensitivity
                         and mix act in the Receiver.
                         Example: --sender attack=2,release=120 --receiver mix=-6
  --block-size N         Frames per processing block, 1 to 65536 (512)
  --sender-block-size N, --receiver-block-size N
                         One instance's block size, as when the two run in different
                         hosts (default: --block-size); the blocks of both are processed
                         in the order of their first frames
  --receiver-first       Of two blocks that start at the same frame, process the
                         Receiver's first (default: the Sender's), as a host may
  --timing live|aligned  The Receiver's Timing (live): aligned plays the Sender's
                         envelope at the timeline position it was stamped with, a
                         reported latency later; the output is compensated for it
  --free-running SECONDS Process the two on threads of their own, as fast as each can,
                         neither more than SECONDS (0 to 1) ahead of the other; the one
                         --receiver-first names starts first
  --sample-rate HZ       Sample rate of the built-in demo (48000); with files their rate
                         is used, and a different value here is an error
  --duration SECONDS     Length of the built-in demo (8)
  --out-wav PATH         Receiver's output, stereo 32-bit float WAV (pulsetide-render.wav)
)" + kPlotOption +
      R"(  --format clap|vst3     Which module to host (clap); both give the same render
)" + kModuleOption +
      R"(  --registry NAME        Registry segment the two instances meet in (default: the
                         machine's registry, shared with running hosts; the instances
                         join it only for the render)
  -q, --quiet            No progress bar and no summary; errors and warnings only
  -h, --help             This text

Exit status: 0 on success, 1 when the render failed (unreadable input, mismatched rates,
a module that does not load, an output that cannot be written), 2 for a bad command line.
)";
  return text.c_str();
}

}  // namespace pulsetide::render
