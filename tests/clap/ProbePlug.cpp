// A plug-in of the tests' own behind the CLAP wrapper: the parameters and buses of the product,
// a simple audio rule that shows which channels it was given, and a report of every hook call
// to the host's probe extension.

#include <cmath>
#include <cstdint>
#include <memory>

#include "ClapAbi.h"
#include "IPluginBase.h"
#include "ProbeSeam.h"

namespace {

iplug::Config ProbeConfig() {
  iplug::Config c;
  c.nParams = 5;
  c.nPresets = 1;
  c.channelIOStr = "2-2 2.2-2";
  c.pluginName = "Probe";
  c.mfrName = "Velloran";
  c.plugDoesChunks = true;
  c.plugHasUI = true;
  c.plugWidth = 720;
  c.plugHeight = 320;
  c.plugMinWidth = 240;
  c.plugMaxWidth = 2160;
  c.plugMinHeight = 106;
  c.plugMaxHeight = 960;
  c.plugHostResize = true;
  return c;
}

class ProbePlug final : public iplug::IPluginBase {
 public:
  explicit ProbePlug(const iplug::InstanceInfo& info) : IPluginBase(ProbeConfig()) {
    GetParam(0)->InitDouble("Sensitivity", 0.5, 0.0, 1.0, 0.001, "");
    GetParam(1)->InitDouble("Attack", 5.0, 0.1, 100.0, 0.1, "ms");
    GetParam(2)->InitDouble("Release", 80.0, 5.0, 2000.0, 1.0, "ms");
    GetParam(3)->InitDouble("Mix", 0.0, -24.0, 24.0, 0.1, "dB");
    GetParam(4)->InitEnum("Role", 2, 3, "", 0, "", {"Sender", "Receiver", "Both"});
    const auto* host = static_cast<const clap_host_t*>(info.formatContext);
    if (host && host->get_extension)
      mProbe = static_cast<const pt_clap_test_probe_t*>(
          host->get_extension(host, PT_CLAP_EXT_TEST_PROBE));
    Record("Construct", info.registryName ? 1.0 : 0.0, 0.0);
  }
  ~ProbePlug() override { Record("Destruct", 0.0, 0.0); }

  void* OpenWindow(void* parent) override {
    Record("OpenWindow", static_cast<double>(reinterpret_cast<uintptr_t>(parent)), 0.0);
    return parent;
  }
  void CloseWindow() override { Record("CloseWindow", 0.0, 0.0); }
  void OnParentWindowResize(int width, int height) override {
    Record("OnParentWindowResize", width, height);
    IPluginBase::OnParentWindowResize(width, height);
  }
  void OnParamChange(int idx) override { Record("OnParamChange", idx, GetParam(idx)->Value()); }
  int UnserializeState(const iplug::IByteChunk& chunk, int startPos) override {
    const int pos = UnserializeParams(chunk, startPos);
    Record("UnserializeState", chunk.Size(), pos);
    return pos;
  }
  // Output = main input + 10 x auxiliary input, channel by channel.
  void ProcessBlock(double** inputs, double** outputs, int nFrames) override {
    Record("ProcessBlock", nFrames, 0.0);
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < nFrames; ++i) outputs[c][i] = inputs[c][i] + 10.0 * inputs[c + 2][i];
  }
  void OnReset() override { Record("OnReset", GetSampleRate(), GetBlockSize()); }
  void OnMaxBlockSizeChanged() override { Record("OnMaxBlockSizeChanged", GetBlockSize(), 0.0); }
  void OnRestoreState() override { Record("OnRestoreState", 0.0, 0.0); }
  // Asks for an enlarged frame the way the editor does on a scaled display.
  void SetScreenScale(float scale) override {
    Record("SetScreenScale", scale, 0.0);
    const bool ok = EditorResizeFromUI(static_cast<int>(std::lround(720.0 * scale)),
                                       static_cast<int>(std::lround(320.0 * scale)), true);
    Record("EditorResizeFromUI", ok ? 1.0 : 0.0, 0.0);
  }

 private:
  void Record(const char* hook, double a, double b) const {
    if (mProbe && mProbe->record) mProbe->record(mProbe->ctx, hook, a, b);
  }
  const pt_clap_test_probe_t* mProbe = nullptr;
};

}  // namespace

namespace iplug {
std::unique_ptr<IPluginBase> MakePlug(const InstanceInfo& info) {
  return std::make_unique<ProbePlug>(info);
}
}  // namespace iplug
