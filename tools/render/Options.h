#pragma once
// The command line of pulsetide-render.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "RenderHost.h"

namespace pulsetide::render {

// What one of the two instances is told on the command line.
struct InstanceOptions {
  std::string name;                                        // empty: a generated one
  std::array<std::optional<double>, kNumParams> params{};  // unset: the plug-in's default
};

struct Options {
  std::vector<std::string> inputs;  // none, or sender file then receiver file
  InstanceOptions sender;
  InstanceOptions receiver;
  uint32_t blockSize = 512;
  std::optional<uint32_t> senderBlockSize;    // unset: blockSize
  std::optional<uint32_t> receiverBlockSize;  // unset: blockSize
  bool receiverFirst = false;  // of two blocks that start together, the Receiver's goes first
  bool aligned = false;        // --timing aligned
  std::optional<double> freeRunning;  // seconds one thread may run ahead; unset: lockstep
  std::optional<double> sampleRate;   // default 48000 for the built-in material
  double duration = 8.0;              // built-in material only
  bool durationGiven = false;
  std::string outWav = "pulsetide-render.wav";
#if defined(_WIN32)
  std::string outPng;  // none by default: this build cannot draw one
#else
  std::string outPng = "pulsetide-render.png";
#endif
  std::string module;  // empty: the built one
  std::string format = "clap";
  std::string registry;  // empty: the machine-wide registry
  bool quiet = false;
  bool help = false;
};

inline constexpr uint32_t kMaxBlockSize = 65536;
inline constexpr double kMinSampleRate = 1000.0;
inline constexpr double kMaxSampleRate = 768000.0;
inline constexpr double kMaxDuration = 600.0;
// The most one free-running instance may run ahead of the other: well inside the 2 s of points
// the registry's ring holds.
inline constexpr double kMaxFreeRunning = 1.0;

// Parses argv; false with a one-line reason in error.
bool ParseOptions(int argc, const char* const* argv, Options& out, std::string& error);
// Parses one instance's "key=value,key=value" list into out.
bool ParseInstanceList(const std::string& list, InstanceOptions& out, std::string& error);

const char* HelpText();

}  // namespace pulsetide::render
