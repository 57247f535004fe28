// pulsetide-render end to end: the tool is run as a user runs it, on a registry segment of the
// test's own, and what it writes is checked with libsndfile and Cairo.

#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "TestRegistry.h"

namespace {

namespace fs = std::filesystem;
using pulsetide::test::ScopedRegistry;

struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A scratch folder of the test's own, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "pt_render_XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) mPath = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!mPath.empty()) fs::remove_all(mPath, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& Path() const { return mPath; }
  std::string operator/(const std::string& name) const { return (mPath / name).string(); }

 private:
  fs::path mPath;
};

// Runs the tool with args, stdout and stderr captured.
RunResult RunTool(const TempDir& dir, const std::vector<std::string>& args) {
  const std::string outPath = dir / "stdout.txt";
  const std::string errPath = dir / "stderr.txt";
  std::vector<char*> argv;
  std::string tool = PT_RENDER_TOOL;
  argv.push_back(tool.data());
  std::vector<std::string> copies(args);
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  RunResult result;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0) ::_exit(127);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::chdir(dir.Path().c_str());
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    result.exitCode = WEXITSTATUS(status);
  result.out = ReadText(outPath);
  result.err = ReadText(errPath);
  return result;
}

struct Audio {
  int rate = 0;
  int channels = 0;
  std::vector<float> samples;  // interleaved
  long Frames() const { return channels ? static_cast<long>(samples.size()) / channels : 0; }
  float At(long frame, int channel) const {
    return samples[static_cast<std::size_t>(frame * channels + channel)];
  }
};

bool ReadWav(const std::string& path, Audio& out) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return false;
  out.rate = info.samplerate;
  out.channels = info.channels;
  out.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
  const sf_count_t got = sf_readf_float(f, out.samples.data(), info.frames);
  sf_close(f);
  return got == info.frames;
}

void WriteWav(const std::string& path, int rate, int channels,
              const std::vector<float>& interleaved) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(interleaved.size()) / channels);
  sf_close(f);
}

// One second of mono 1 kHz tone at 0.2, enough for an error case.
void WriteTone(const std::string& path, int rate) {
  std::vector<float> s(static_cast<std::size_t>(rate));
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = 0.2f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * i / rate));
  WriteWav(path, rate, 1, s);
}

// A 16-bit stereo WAV whose header announces ten seconds of audio while the file holds four
// frames, as a copy cut short leaves it.
void WriteCutShortWav(const std::string& path) {
  auto u32 = [](uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  auto u16 = [](uint16_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8)};
  };
  const uint32_t announced = 44100 * 4 * 10;
  std::string wav = "RIFF" + u32(36 + announced) + "WAVE" + "fmt " + u32(16) + u16(1) + u16(2) +
                    u32(44100) + u32(44100 * 4) + u16(4) + u16(16) + "data" + u32(announced);
  for (int i = 0; i < 4 * 2; ++i) wav += u16(static_cast<uint16_t>(1000 * i));
  std::ofstream(path, std::ios::binary) << wav;
}

int CountLines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// "Receiver gain 1.00x to 2.53x" from the summary.
bool ParseGainRange(const std::string& summary, double& low, double& high) {
  const std::size_t at = summary.find("Receiver gain ");
  return at != std::string::npos &&
         std::sscanf(summary.c_str() + at, "Receiver gain %lfx to %lfx", &low, &high) == 2;
}

// The built-in demo: valid audio of the expected shape, a readable plot, the Receiver bound to
// the Sender in the test's registry, and its gain lifted by the drums.
TEST(RenderTool, DemoRendersThroughTheModule) {
  TempDir dir;
  ScopedRegistry registry("render_demo");

  const RunResult run = RunTool(dir, {"--registry", registry.Name(), "--out-wav", dir / "demo.wav",
                                      "--out-png", dir / "demo.png"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // The instances met in the test's registry (the segment outlives its members).
  EXPECT_TRUE(fs::exists("/dev/shm/" + std::string(registry.Name())));

  Audio wav;
  ASSERT_TRUE(ReadWav(dir / "demo.wav", wav));
  EXPECT_EQ(wav.rate, 48000);
  EXPECT_EQ(wav.channels, 2);
  EXPECT_EQ(wav.Frames(), 8 * 48000);
  double energy = 0.0;
  float peak = 0.0f;
  for (float v : wav.samples) {
    ASSERT_TRUE(std::isfinite(v));
    energy += static_cast<double>(v) * v;
    peak = std::max(peak, std::abs(v));
  }
  EXPECT_GT(std::sqrt(energy / static_cast<double>(wav.samples.size())), 0.02);
  EXPECT_LT(peak, 1.0f);  // the demo chord leaves room for the largest groove gain

  cairo_surface_t* png = cairo_image_surface_create_from_png((dir / "demo.png").c_str());
  ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
  EXPECT_GE(cairo_image_surface_get_width(png), 800);
  EXPECT_GE(cairo_image_surface_get_height(png), 600);
  cairo_surface_destroy(png);

  EXPECT_NE(run.out.find("followed Sender"), std::string::npos) << run.out;
  double low = 0.0;
  double high = 0.0;
  ASSERT_TRUE(ParseGainRange(run.out, low, high)) << run.out;
  EXPECT_NEAR(low, 1.0, 0.02);  // Mix 0 dB between the hits
  EXPECT_GT(high, 1.8);         // and well above it on them
}

// The groove from a click track, measured in the written file: the Receiver's gain jumps right
// after each click and is back at its Mix gain before the next one, whatever the block size.
// The inputs also cover the channel rules: a mono Sender, a Receiver with a third channel that
// must be ignored.
class RenderClicks : public ::testing::TestWithParam<int> {};

TEST_P(RenderClicks, GainRisesOnEachClick) {
  constexpr int kRate = 44100;
  constexpr int kFrames = 2 * kRate;
  constexpr double kClickPeriod = 0.5;
  constexpr double kFirstClick = 0.5;
  constexpr float kToneLevel = 0.2f;
  TempDir dir;
  ScopedRegistry registry("render_clicks");

  // Each hit: a 150 Hz tone starting at full level and dying away over a few tenths of a second.
  std::vector<float> clicks(kFrames, 0.0f);
  for (double t0 = kFirstClick; t0 < 2.0; t0 += kClickPeriod) {
    const auto start = static_cast<std::size_t>(t0 * kRate);
    for (std::size_t i = 0; i < kRate / 4 && start + i < clicks.size(); ++i) {
      const double t = static_cast<double>(i) / kRate;
      clicks[start + i] = static_cast<float>(0.9 * std::sin(2.0 * std::numbers::pi * 150.0 * t) *
                                             std::exp(-t / 0.05));
    }
  }
  std::vector<float> tone(static_cast<std::size_t>(kFrames) * 3);
  for (int i = 0; i < kFrames; ++i) {
    const float s =
        kToneLevel * static_cast<float>(std::sin(2.0 * std::numbers::pi * 220.0 * i / kRate));
    tone[static_cast<std::size_t>(3 * i)] = s;
    tone[static_cast<std::size_t>(3 * i + 1)] = s;
    tone[static_cast<std::size_t>(3 * i + 2)] = (i % 7) * 0.1f;  // never reaches the plug-in
  }
  WriteWav(dir / "clicks.wav", kRate, 1, clicks);
  WriteWav(dir / "tone.wav", kRate, 3, tone);

  const RunResult run = RunTool(
      dir, {"--registry", registry.Name(), "--quiet", "--block-size", std::to_string(GetParam()),
            "--receiver", "sensitivity=1,mix=-6", "--out-wav", dir / "out.wav", "--out-png",
            dir / "out.png", dir / "clicks.wav", dir / "tone.wav"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "");  // --quiet

  Audio out;
  ASSERT_TRUE(ReadWav(dir / "out.wav", out));
  ASSERT_EQ(out.rate, kRate);
  ASSERT_EQ(out.channels, 2);
  ASSERT_EQ(out.Frames(), kFrames);

  // The gain at frame i, where the tone is loud enough to tell.
  const double mixGain = std::pow(10.0, -6.0 / 20.0);
  auto gainAt = [&](long i, int channel) {
    const float in = tone[static_cast<std::size_t>(3 * i + channel)];
    return std::abs(in) > 0.05f ? out.At(i, channel) / in : NAN;
  };
  auto maxGain = [&](double from, double to) {
    double g = 0.0;
    for (long i = static_cast<long>(from * kRate); i < static_cast<long>(to * kRate); ++i)
      for (int c = 0; c < 2; ++c)
        if (const double v = gainAt(i, c); std::isfinite(v)) g = std::max(g, v);
    return g;
  };
  auto minGain = [&](double from, double to) {
    double g = 1e9;
    for (long i = static_cast<long>(from * kRate); i < static_cast<long>(to * kRate); ++i)
      for (int c = 0; c < 2; ++c)
        if (const double v = gainAt(i, c); std::isfinite(v)) g = std::min(g, v);
    return g;
  };
  // Before the first click: the Mix gain alone, once the smoother has come down from 1. The
  // Receiver's block k follows the Sender's block k, so the gain may rise from the start of the
  // block that holds the click: that block is left out.
  const double blockSeconds = GetParam() / static_cast<double>(kRate);
  EXPECT_NEAR(maxGain(0.35, kFirstClick - blockSeconds), mixGain, 0.01 * mixGain);
  for (double t0 = kFirstClick; t0 < 2.0; t0 += kClickPeriod) {
    SCOPED_TRACE("click at " + std::to_string(t0) + " s");
    EXPECT_GT(maxGain(t0, t0 + 0.1), 2.0 * mixGain);
    EXPECT_LT(minGain(t0 + 0.4, t0 + 0.49), 1.05 * mixGain);
  }
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, RenderClicks, ::testing::Values(64, 1000));

// Every failure is one line on stderr, a non-zero exit and no output file.
struct ErrorCase {
  const char* label;
  std::vector<std::string> args;  // "{dir}" is replaced by the scratch folder
  int exitCode;
  const char* message;
};

// Test names carry the label; the arguments add nothing readable to the log.
void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.label;
}

class RenderErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(RenderErrors, OneLineAndNonZeroExit) {
  const ErrorCase& c = GetParam();
  TempDir dir;
  ScopedRegistry registry("render_errors");
  WriteTone(dir / "a44.wav", 44100);
  WriteTone(dir / "b48.wav", 48000);
  WriteTone(dir / "c44.wav", 44100);
  WriteCutShortWav(dir / "short.wav");
  std::ofstream(dir / "not-a-module.clap") << "this is not a shared library\n";
  fs::create_directories(dir / "Empty.vst3/Contents");

  std::vector<std::string> args = {"--registry",    registry.Name(), "--out-wav",
                                   dir / "out.wav", "--out-png",     dir / "out.png"};
  for (std::string a : c.args) {
    if (const std::size_t at = a.find("{dir}"); at != std::string::npos)
      a.replace(at, 5, dir.Path().string());
    args.push_back(a);
  }
  const RunResult run = RunTool(dir, args);
  EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
  EXPECT_EQ(CountLines(run.err), 1) << run.err;
  EXPECT_EQ(run.err.rfind("pulsetide-render: error: ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(dir / "out.wav"));
  EXPECT_FALSE(fs::exists(dir / "out.png"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenderErrors,
    ::testing::Values(
        ErrorCase{"MissingFile", {"{dir}/missing.wav", "{dir}/c44.wav"}, 1, "cannot read"},
        ErrorCase{"NotAudio", {"{dir}/not-a-module.clap", "{dir}/c44.wav"}, 1, "cannot read"},
        ErrorCase{"RatesDiffer", {"{dir}/a44.wav", "{dir}/b48.wav"}, 1, "sample rates differ"},
        ErrorCase{"WavCutShort", {"{dir}/short.wav", "{dir}/c44.wav"}, 1, "is cut short"},
        ErrorCase{"SameOutputFile", {"--out-png", "{dir}/./out.wav"}, 2, "name the same file"},
        ErrorCase{"RateOptionDiffers",
                  {"--sample-rate", "48000", "{dir}/a44.wav", "{dir}/c44.wav"},
                  1,
                  "does not match"},
        ErrorCase{"ModuleNotClap", {"--module", "{dir}/not-a-module.clap"}, 1, "cannot load"},
        ErrorCase{"ModuleMissing", {"--module", "{dir}/nowhere.clap"}, 1, "not found"},
        ErrorCase{"OneInputOnly", {"{dir}/a44.wav"}, 2, "two input files"},
        ErrorCase{"ParamOutOfRange", {"--receiver", "sensitivity=2"}, 2, "outside 0 to 1"},
        ErrorCase{"UnknownSetting", {"--sender", "speed=3"}, 2, "unknown setting"},
        ErrorCase{"BadBlockSize", {"--block-size", "0"}, 2, "--block-size"},
        ErrorCase{
            "SameNames", {"--sender", "name=A", "--receiver", "name=A"}, 2, "different names"},
        ErrorCase{"UnknownOption", {"--colour"}, 2, "unknown option"},
        ErrorCase{"UnknownFormat", {"--format", "au"}, 2, "--format must be clap or vst3"},
        // A module of the other format is refused by what it does not export.
        ErrorCase{"Vst3GivenClapModule",
                  {"--format", "vst3", "--module", PT_RENDER_CLAP_MODULE},
                  1,
                  "is not a VST3 module (it exports no GetPluginFactory)"},
        ErrorCase{"Vst3GivenNoLibrary",
                  {"--format", "vst3", "--module", "{dir}/not-a-module.clap"},
                  1,
                  "cannot load"},
        ErrorCase{"Vst3GivenEmptyBundle",
                  {"--format", "vst3", "--module", "{dir}/Empty.vst3"},
                  1,
                  "is not a VST3 bundle"},
        ErrorCase{"Vst3GivenPlainFolder",
                  {"--format", "vst3", "--module", "{dir}"},
                  1,
                  "is not a VST3 bundle"},
        ErrorCase{
            "Vst3Missing", {"--format", "vst3", "--module", "{dir}/nowhere.vst3"}, 1, "not found"}),
    [](const ::testing::TestParamInfo<ErrorCase>& param) { return param.param.label; });

#ifdef PT_RENDER_VST3_LIBRARY
INSTANTIATE_TEST_SUITE_P(
    Vst3Library, RenderErrors,
    ::testing::Values(ErrorCase{"ClapGivenVst3Module",
                                {"--module", PT_RENDER_VST3_LIBRARY},
                                1,
                                "is not a CLAP module (it exports no clap_entry)"}),
    [](const ::testing::TestParamInfo<ErrorCase>& param) { return param.param.label; });
#endif

// The same render through either module. Both formats hand the plug-in the same state and run
// the same block path on 64-bit buffers, so the Receiver's output is the same to the bit.
struct FormatCase {
  const char* label;
  bool clickFiles;                // a generated click/tone pair instead of the built-in demo
  std::vector<std::string> args;  // for both formats
  const char* vst3Module;         // --module for VST3; null: the tool's default
};

void PrintTo(const FormatCase& c, std::ostream* os) {
  *os << c.label;
}

class RenderFormats : public ::testing::TestWithParam<FormatCase> {};

#ifdef PT_RENDER_VST3_LIBRARY
constexpr const char* kVst3Library = PT_RENDER_VST3_LIBRARY;
#else
constexpr const char* kVst3Library = nullptr;
#endif

// One second: a click track (decaying 150 Hz hits every quarter second) and a stereo tone.
void WriteClickTonePair(const TempDir& dir, int rate) {
  std::vector<float> clicks(static_cast<std::size_t>(rate), 0.0f);
  for (std::size_t start = static_cast<std::size_t>(rate) / 8; start < clicks.size();
       start += static_cast<std::size_t>(rate) / 4) {
    for (std::size_t i = 0; i < static_cast<std::size_t>(rate) / 10 && start + i < clicks.size();
         ++i) {
      const double t = static_cast<double>(i) / rate;
      clicks[start + i] = static_cast<float>(0.9 * std::sin(2.0 * std::numbers::pi * 150.0 * t) *
                                             std::exp(-t / 0.03));
    }
  }
  std::vector<float> tone(2 * static_cast<std::size_t>(rate));
  for (std::size_t i = 0; i < static_cast<std::size_t>(rate); ++i) {
    const double t = static_cast<double>(i) / rate;
    tone[2 * i] = static_cast<float>(0.25 * std::sin(2.0 * std::numbers::pi * 220.0 * t));
    tone[2 * i + 1] = static_cast<float>(0.2 * std::sin(2.0 * std::numbers::pi * 331.0 * t));
  }
  WriteWav(dir / "clicks.wav", rate, 1, clicks);
  WriteWav(dir / "tone.wav", rate, 2, tone);
}

// Renders the case through one format into dir/<format>.wav and reads the result back.
void RenderThrough(const FormatCase& c, const TempDir& dir, int format, Audio& out) {
  const char* formats[2] = {"clap", "vst3"};
  SCOPED_TRACE(formats[format]);
  ScopedRegistry registry(format == 0 ? "render_fmt_clap" : "render_fmt_vst3");
  const std::string wav = dir / (std::string(formats[format]) + ".wav");
  std::vector<std::string> args = {"--format",      formats[format], "--registry",
                                   registry.Name(), "--out-wav",     wav,
                                   "--out-png",     dir / "plot.png"};
  if (format == 1 && c.vst3Module) args.insert(args.end(), {"--module", c.vst3Module});
  args.insert(args.end(), c.args.begin(), c.args.end());
  if (c.clickFiles) args.insert(args.end(), {dir / "clicks.wav", dir / "tone.wav"});

  const RunResult run = RunTool(dir, args);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // The groove reached the Receiver: the outputs compared below are not both plain Mix gain.
  EXPECT_NE(run.out.find("followed Sender"), std::string::npos) << run.out;
  double low = 0.0;
  double high = 0.0;
  ASSERT_TRUE(ParseGainRange(run.out, low, high)) << run.out;
  EXPECT_GT(high, 1.5 * low) << run.out;
  ASSERT_TRUE(ReadWav(wav, out));
}

// Counts the samples whose bit patterns differ, so that even a sign of zero or a NaN payload
// counts; first is the index of the first one.
std::size_t CountDifferences(const Audio& a, const Audio& b, std::size_t& first) {
  std::size_t differing = 0;
  first = 0;
  for (std::size_t i = 0; i < a.samples.size(); ++i) {
    uint32_t x = 0;
    uint32_t y = 0;
    std::memcpy(&x, &a.samples[i], sizeof(x));
    std::memcpy(&y, &b.samples[i], sizeof(y));
    if (x != y && differing++ == 0) first = i;
  }
  return differing;
}

TEST_P(RenderFormats, ClapAndVst3GiveTheSameOutput) {
#ifndef PT_RENDER_VST3_BUNDLE
  GTEST_SKIP() << "this build has no VST3 bundle";
#else
  const FormatCase& c = GetParam();
  TempDir dir;
  if (c.clickFiles) WriteClickTonePair(dir, 44100);

  // Each instance's heartbeat thread takes the registry lock as it starts, which on a busy
  // machine may fall in the first blocks, and every 3 s after. A block whose single lock
  // attempt meets it loses that block's publication or reading, which the audio path accepts
  // by design, and the render then differs from there on. Such a meeting is rare and never
  // repeats at the same block, so a pair of renders that differs is rendered again.
  constexpr int kAttempts = 6;
  std::string lastDifference;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Audio out[2];
    for (int f = 0; f < 2; ++f) {
      RenderThrough(c, dir, f, out[f]);
      if (HasFatalFailure()) return;
    }
    ASSERT_EQ(out[0].rate, out[1].rate);
    ASSERT_EQ(out[0].channels, out[1].channels);
    ASSERT_EQ(out[0].samples.size(), out[1].samples.size());
    ASSERT_GT(out[0].Frames(), 0);
    std::size_t first = 0;
    const std::size_t differing = CountDifferences(out[0], out[1], first);
    if (differing == 0) return;
    lastDifference = std::to_string(differing) + " samples differ, the first at " +
                     std::to_string(first) + ": clap " + std::to_string(out[0].samples[first]) +
                     ", vst3 " + std::to_string(out[1].samples[first]);
  }
  ADD_FAILURE() << "no pair of renders in " << kAttempts << " was identical; last time "
                << lastDifference;
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenderFormats,
    ::testing::Values(
        // The built-in demo with every default, the VST3 bundle found by the tool itself.
        FormatCase{"Demo", false, {}, nullptr},
        // Generated files, small blocks, every parameter away from its default, and the
        // library inside the bundle named directly.
        FormatCase{"ClicksBlock64",
                   true,
                   {"--block-size", "64", "--sender", "attack=2,release=120,sensitivity=0.8",
                    "--receiver", "sensitivity=1,mix=-6,attack=10,release=300"},
                   kVst3Library},
        // A block as long as hosts may announce, longer than the file: the modules process it
        // in parts alike.
        FormatCase{"ClicksBlock65536", true, {"--block-size", "65536"}, nullptr}),
    [](const ::testing::TestParamInfo<FormatCase>& param) { return param.param.label; });

// An output that cannot be written fails the render, in one line.
TEST(RenderTool, UnwritableOutputFails) {
  TempDir dir;
  ScopedRegistry registry("render_unwritable");
  const RunResult run = RunTool(dir, {"--registry", registry.Name(), "--quiet", "--duration", "0.5",
                                      "--out-wav", dir / "no/such/folder/out.wav"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(CountLines(run.err), 1) << run.err;
  EXPECT_NE(run.err.find("cannot write"), std::string::npos) << run.err;
}

// The two instances' blocks may differ in size and in order, as between two hosts or in a host
// that processes the Receiver's track first. Clicks fall in the middle of 1024-frame blocks, far
// enough apart for the gain to come back to the Mix gain in between.
//
// Each instance's heartbeat thread takes the registry lock every 3 s; on a loaded machine it
// may be preempted while holding it, and the render, running hundreds of times faster than
// real time, then loses the Sender's publications for a stretch of blocks (as the audio path
// accepts by design). So a render whose checks fail is rendered again, as the format test
// does: a real fault fails every time.
class RenderBlockOrder : public ::testing::Test {
 protected:
  static constexpr int kRate = 44100;
  static constexpr int kFrames = 3 * kRate;
  static constexpr int kBlock = 1024;
  static constexpr int kClickBlocks[] = {4, 24, 44, 64};

  void SetUp() override {
    std::vector<float> clicks(kFrames, 0.0f);
    for (int block : kClickBlocks) {
      const int start = block * kBlock + kBlock / 2;
      for (int i = 0; i < kRate / 10 && start + i < kFrames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        clicks[static_cast<std::size_t>(start + i)] = static_cast<float>(
            0.9 * std::sin(2.0 * std::numbers::pi * 150.0 * t) * std::exp(-t / 0.03));
      }
    }
    mTone.resize(2 * static_cast<std::size_t>(kFrames));
    for (std::size_t i = 0; i < static_cast<std::size_t>(kFrames); ++i) {
      const auto s =
          static_cast<float>(0.25 * std::sin(2.0 * std::numbers::pi * 220.0 * i / kRate));
      mTone[2 * i] = s;
      mTone[2 * i + 1] = s;
    }
    WriteWav(mDir / "clicks.wav", kRate, 1, clicks);
    WriteWav(mDir / "tone.wav", kRate, 2, mTone);
  }

  // Renders with the extra arguments; the summary's text, and the output in mOut.
  std::string Render(const std::vector<std::string>& extra) {
    ScopedRegistry registry("render_order");
    std::vector<std::string> args = {"--registry",    registry.Name(), "--receiver",
                                     "sensitivity=1", "--out-wav",     mDir / "out.wav",
                                     "--out-png",     mDir / "out.png"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {mDir / "clicks.wav", mDir / "tone.wav"});
    const RunResult run = RunTool(mDir, args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(ReadWav(mDir / "out.wav", mOut));
    EXPECT_EQ(mOut.Frames(), kFrames);
    return run.out;
  }

  // The largest gain over frames [from, to) where the tone is loud enough to tell.
  double MaxGain(long from, long to) const {
    double g = 0.0;
    for (long i = std::max(0L, from); i < std::min(to, mOut.Frames()); ++i) {
      const float in = mTone[static_cast<std::size_t>(2 * i)];
      if (std::abs(in) > 0.05f) g = std::max(g, static_cast<double>(mOut.At(i, 0) / in));
    }
    return g;
  }

  // Runs attempt until it reports no failure, at most three times; fails with the last report.
  static void Retried(const std::function<std::string()>& attempt) {
    std::string failure;
    for (int n = 0; n < 3; ++n) {
      failure = attempt();
      if (failure.empty() || ::testing::Test::HasFatalFailure()) return;
    }
    ADD_FAILURE() << failure;
  }

  static std::string Describe(const char* what, int click, double value) {
    return std::string(what) + " at the click in block " + std::to_string(click) + ": " +
           std::to_string(value) + "\n";
  }

  TempDir mDir;
  std::vector<float> mTone;
  Audio mOut;
};

TEST_F(RenderBlockOrder, ReceiverFirstHearsEachClickOnlyAfterTheSendersBlock) {
  Retried([this] {
    const std::string out = Render({"--block-size", std::to_string(kBlock), "--receiver-first"});
    std::string failure;
    if (out.find("followed Sender") == std::string::npos) failure += "not followed: " + out;
    for (int block : kClickBlocks) {
      // The Receiver's block ran before the Sender's block that holds the click.
      const double before = MaxGain(block * kBlock, (block + 1) * kBlock);
      const double after = MaxGain((block + 1) * kBlock, (block + 3) * kBlock);
      if (!(before < 1.01)) failure += Describe("gain in its own block", block, before);
      if (!(after > 1.5)) failure += Describe("gain after it", block, after);
    }
    return failure;
  });
}

TEST_F(RenderBlockOrder, SenderFirstHearsEachClickInItsOwnBlock) {
  Retried([this] {
    Render({"--block-size", std::to_string(kBlock)});
    std::string failure;
    for (int block : kClickBlocks) {
      const double before = MaxGain((block - 2) * kBlock, block * kBlock);
      const double during = MaxGain(block * kBlock, (block + 1) * kBlock);
      if (!(before < 1.01)) failure += Describe("gain before it", block, before);
      if (!(during > 1.5)) failure += Describe("gain in its own block", block, during);
    }
    return failure;
  });
}

TEST_F(RenderBlockOrder, BlockSizesMayDifferBetweenTheTwo) {
  Retried([this] {
    const std::string out =
        Render({"--sender-block-size", "2048", "--receiver-block-size", "64", "--receiver-first"});
    std::string failure;
    if (out.find("blocks of 64)") == std::string::npos) failure += "summary: " + out;
    for (int block : kClickBlocks) {
      const long click = block * kBlock + kBlock / 2;
      const double peak = MaxGain(click, click + kRate / 10);
      const double later = MaxGain(click + 16 * kBlock, click + 18 * kBlock);
      if (!(peak > 1.2)) failure += Describe("peak gain", block, peak);
      if (!(later < 1.01)) failure += Describe("gain 16 blocks later", block, later);
    }
    return failure;
  });
}

// The Receiver follows the Sender's envelope point by point, so its gain over the same clicks
// peaks as high and as late at any block size (to within the points' own resolution, 0.25 ms).
TEST_F(RenderBlockOrder, TheGrooveIsTheSameAtEveryBlockSize) {
  struct Peak {
    double gain;
    long at;
  };
  auto peaks = [this] {
    std::vector<Peak> out;
    for (int block : kClickBlocks) {
      const long click = block * kBlock + kBlock / 2;
      Peak p{0.0, 0};
      for (long i = click; i < click + kRate / 10; ++i) {
        const float in = mTone[static_cast<std::size_t>(2 * i)];
        if (std::abs(in) < 0.05f) continue;
        if (const double g = mOut.At(i, 0) / in; g > p.gain) p = {g, i};
      }
      out.push_back(p);
    }
    return out;
  };
  std::vector<Peak> large;
  Retried([&] {
    Render({"--block-size", "2048"});
    large = peaks();
    std::string failure;
    for (std::size_t k = 0; k < large.size(); ++k)
      if (!(large[k].gain > 1.5))
        failure += Describe("peak gain at 2048", kClickBlocks[k], large[k].gain);
    return failure;
  });
  // Small blocks, and blocks longer than the part the modules hand the plug-in at once (a
  // host may announce any size; both modules cut it up alike). Following begins on the newest
  // points the Sender holds, so the clicks of the Sender's first block, published before the
  // Receiver's first block reads, are not followed at any size: at 65536 frames (1.5 s) the
  // clicks in the second block count.
  struct Case {
    const char* format;
    const char* block;
    long from;  // clicks from this frame on count
  };
  std::vector<Case> cases = {{"clap", "64", 0}, {"clap", "256", 0}, {"clap", "65536", 65536}};
#ifdef PT_RENDER_VST3_BUNDLE
  cases.push_back({"vst3", "65536", 65536});
#endif
  for (const Case& c : cases) {
    const std::string label = std::string(c.format) + " " + c.block;
    Retried([&] {
      Render({"--format", c.format, "--block-size", c.block});
      const std::vector<Peak> small = peaks();
      std::string failure;
      for (std::size_t k = 0; k < small.size(); ++k) {
        const int click = kClickBlocks[k];
        if (click * kBlock < c.from) continue;
        if (!(std::fabs(small[k].gain - large[k].gain) <= 0.01 * large[k].gain))
          failure += Describe(("peak gain at " + label).c_str(), click, small[k].gain);
        // The peak of a 220 Hz tone's gain is read at its loud samples, about every 2.3 ms.
        if (std::labs(small[k].at - large[k].at) > kRate / 220)
          failure += Describe(("peak frame at " + label).c_str(), click,
                              static_cast<double>(small[k].at - large[k].at));
      }
      return failure;
    });
  }
}

// With the Receiver Aligned, its output (compensated for the latency it reports) is the same
// at every block size, whichever instance goes first, and on free-running threads; and it lifts
// no later after a click than a Live Receiver processed after the Sender in blocks of 64.
TEST_F(RenderBlockOrder, AlignedRendersAreTheSameAtEveryBlockSizeOrderAndThreading) {
  auto peakFrames = [this] {
    std::vector<long> at;
    for (int block : kClickBlocks) {
      const long click = block * kBlock + kBlock / 2;
      double best = 0.0;
      long where = click;
      for (long i = click; i < click + kRate / 10; ++i) {
        const float in = mTone[static_cast<std::size_t>(2 * i)];
        if (std::abs(in) < 0.05f) continue;
        if (const double g = mOut.At(i, 0) / in; g > best) best = g, where = i;
      }
      at.push_back(where);
    }
    return at;
  };
  Render({"--block-size", "64"});
  const std::vector<long> live = peakFrames();

  const std::string summary = Render({"--block-size", "64", "--timing", "aligned"});
  EXPECT_NE(summary.find("timing Aligned, latency 128 samples"), std::string::npos) << summary;
  const Audio reference = mOut;
  const std::vector<long> aligned = peakFrames();
  for (std::size_t k = 0; k < live.size(); ++k)
    EXPECT_LE(aligned[k], live[k]) << "click " << kClickBlocks[k];
  EXPECT_GT(MaxGain(0, kFrames), 1.5);

  const std::vector<std::vector<std::string>> cases = {
      {"--block-size", "64", "--receiver-first"},
      {"--block-size", "1024"},
      {"--block-size", "4096", "--receiver-first"},
      {"--block-size", "1024", "--free-running", "0.5"},
      {"--block-size", "4096", "--free-running", "0.5", "--receiver-first"},
  };
  for (std::vector<std::string> extra : cases) {
    std::string what;
    for (const std::string& a : extra) what += a + " ";
    extra.insert(extra.end(), {"--timing", "aligned"});
    Render(extra);
    float difference = 0.0f;
    for (long i = 0; i < kFrames; ++i)
      for (int c = 0; c < 2; ++c)
        difference = std::max(difference, std::fabs(mOut.At(i, c) - reference.At(i, c)));
    EXPECT_LT(difference, 1e-6f) << what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    BlockOptions, RenderErrors,
    ::testing::Values(ErrorCase{"BadReceiverBlockSize",
                                {"--receiver-block-size", "0"},
                                2,
                                "--receiver-block-size must be a whole number"},
                      ErrorCase{"BadSenderBlockSize",
                                {"--sender-block-size", "70000"},
                                2,
                                "--sender-block-size must be a whole number"}),
    [](const ::testing::TestParamInfo<ErrorCase>& param) { return param.param.label; });

}  // namespace
