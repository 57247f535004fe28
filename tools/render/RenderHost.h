#pragma once
// The plug-in host side of pulsetide-render, behind a small format-neutral interface: a
// RenderHost loads one module and makes configured, running instances of the plug-in; a
// RenderInstance processes blocks of stereo 64-bit audio. Each plug-in format has its own
// implementation in a file of its own (ClapRenderHost.cpp, and the VST3 one next to it).
//
// Everything runs on the caller's thread: this is an offline host, which is the main thread and
// the audio thread at once.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace pulsetide::render {

// Parameter indices and plain-value ranges of the plug-in, in its own order.
enum ParamIndex { kSensitivity = 0, kAttack, kRelease, kMix, kRole, kNumParams };
enum RoleValue { kRoleSender = 0, kRoleReceiver = 1, kRoleBoth = 2 };

struct ParamRange {
  const char* key;  // the name on the command line
  const char* name;
  const char* unit;
  double defaultValue;
  double min;
  double max;
};
inline constexpr std::array<ParamRange, kNumParams> kParamRanges = {{
    {"sensitivity", "Sensitivity", "", 0.5, 0.0, 1.0},
    {"attack", "Attack", "ms", 5.0, 0.1, 100.0},
    {"release", "Release", "ms", 80.0, 5.0, 2000.0},
    {"mix", "Mix", "dB", 0.0, -24.0, 24.0},
    {"role", "Role", "", 2.0, 0.0, 2.0},
}};

// Longest display name the registry holds (63 bytes and the terminator).
inline constexpr std::size_t kMaxNameBytes = 63;

// What one instance is told before it processes: everything travels in its state.
struct InstanceSetup {
  std::string displayName;  // the name other instances see (user-given)
  std::string peerName;     // display name of the instance to follow; empty for none
  std::array<double, kNumParams> params{};  // plain values, ParamIndex order
  bool aligned = false;                     // the Timing parameter: Aligned, or Live
};

// Settings shared by every instance a host makes.
struct HostSettings {
  double sampleRate = 48000.0;
  uint32_t maxBlockFrames = 512;
  // Registry segment the instances join; empty for the machine-wide one. Reaches the plug-in
  // through the format's test seam (CLAP: the host extension of ClapTestSeam.h).
  std::string registryName;
};

class RenderInstance {
 public:
  virtual ~RenderInstance() = default;
  // One block of frames <= HostSettings::maxBlockFrames frames: in[0..1] are read, out[0..1]
  // written. The transport plays, and the block starts at timeline position `position` (in
  // samples). False when the plug-in reported an error.
  virtual bool Process(const double* const in[2], double* const out[2], uint32_t frames,
                       int64_t position) = 0;
  // The latency the plug-in reports, in samples.
  virtual uint32_t Latency() const = 0;
};

class RenderHost {
 public:
  virtual ~RenderHost() = default;
  // Loads the module at path. False, with a one-line reason in error, when it is not a module
  // of this format or does not hold the plug-in.
  virtual bool Load(const std::string& path, std::string& error) = 0;
  // Creates an instance, hands it the setup and starts it processing. Null, with a one-line
  // reason, on failure. Instances may outlive the host object; the module stays loaded until
  // the last of them is gone.
  virtual std::unique_ptr<RenderInstance> CreateInstance(const InstanceSetup& setup,
                                                         std::string& error) = 0;
};

// The format implementations. A null result means the format is not part of this build.
std::unique_ptr<RenderHost> MakeClapRenderHost(const HostSettings& settings);
std::unique_ptr<RenderHost> MakeVst3RenderHost(const HostSettings& settings);

// A host over one loaded module of a format: Module::Open(path, settings, error) loads it, and
// Instance(module, settings).Start(setup, error) brings up one plug-in instance in it.
template <class Module, class Instance>
class ModuleRenderHost final : public RenderHost {
 public:
  explicit ModuleRenderHost(const HostSettings& settings) : mSettings(settings) {}

  bool Load(const std::string& path, std::string& error) override {
    mModule = Module::Open(path, mSettings, error);
    return mModule != nullptr;
  }

  std::unique_ptr<RenderInstance> CreateInstance(const InstanceSetup& setup,
                                                 std::string& error) override {
    if (!mModule) {
      error = "no module loaded";
      return nullptr;
    }
    auto instance = std::make_unique<Instance>(mModule, mSettings);
    if (!instance->Start(setup, error)) return nullptr;
    return instance;
  }

 private:
  HostSettings mSettings;
  std::shared_ptr<Module> mModule;
};

}  // namespace pulsetide::render
