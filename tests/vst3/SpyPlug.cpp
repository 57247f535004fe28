/*
 * A test plug-in and the global log its hooks write into. MakePlug is the factory the wrapper
 * calls: it notes the registry name it was given, then either fails on request or makes a SpyPlug
 * and points gSpy.plug at it. Each overridden hook of SpyPlug adds one Event through Record, which
 * claims its slot with one atomic increment, so calls from different threads each get their own
 * slot without a lock or an allocation. Of reads back the events of one kind in the order their
 * slots were claimed.
 */
#include "SpyPlug.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <thread>

#include "PulsetideConfig.h"

namespace pulsetide::test {

Spy gSpy;

void Spy::Record(Hook hook, int i, double a, double b) noexcept {
  // fetch_add hands each caller a distinct index: two callers racing get, say, 5 and 6, never the
  // same slot.
  const int n = count.fetch_add(1);
  // Once all 16384 slots are taken, further events are dropped, but count keeps rising past the
  // array size.
  if (n >= static_cast<int>(events.size())) return;
  events[static_cast<size_t>(n)] =
      Event{hook, i, a, b, std::hash<std::thread::id>{}(std::this_thread::get_id())};
}

std::vector<Event> Spy::Of(Hook hook) const {
  std::vector<Event> out;
  // Clamped because count can exceed the array after overflow; reading up to count would run past
  // the end.
  const int n = std::min(count.load(), static_cast<int>(events.size()));
  for (int k = 0; k < n; ++k)
    if (events[static_cast<size_t>(k)].hook == hook) out.push_back(events[static_cast<size_t>(k)]);
  return out;
}

namespace {

class SpyPlug final : public iplug::IPluginBase {
 public:
  SpyPlug() : IPluginBase(MakePulsetideConfig()) {
    GetParam(kSensitivity)->InitDouble("Sensitivity", 0.5, 0.0, 1.0, 0.001, "");
    GetParam(kAttack)->InitDouble("Attack", 5.0, 0.1, 100.0, 0.1, "ms");
    GetParam(kRelease)->InitDouble("Release", 80.0, 5.0, 2000.0, 1.0, "ms");
    GetParam(kMix)->InitDouble("Mix", 0.0, -24.0, 24.0, 0.1, "dB");
    GetParam(kRole)->InitEnum("Role", Both, 3, "", 0, "", {"Sender", "Receiver", "Both"});
  }
  ~SpyPlug() override {
    gSpy.Record(Hook::kDestroy);
    // Cleared only if it still points here, so a plug made later and still alive stays recorded.
    if (gSpy.plug == this) gSpy.plug = nullptr;
  }

  void* OpenWindow(void* parent) override {
    gSpy.Record(Hook::kOpenWindow, 0, static_cast<double>(reinterpret_cast<uintptr_t>(parent)));
    // The parent pointer doubles as the window handle; nullptr reports failure when a test set
    // openWindowFails.
    return gSpy.openWindowFails ? nullptr : parent;
  }
  void CloseWindow() override { gSpy.Record(Hook::kCloseWindow); }
  void OnParentWindowResize(int width, int height) override {
    gSpy.Record(Hook::kParentResize, 0, width, height);
    IPluginBase::OnParentWindowResize(width, height);
  }
  void OnParamChange(int idx) override {
    gSpy.Record(Hook::kParamChange, idx, GetParam(idx) ? GetParam(idx)->Value() : 0.0);
  }
  bool ConstrainEditorResize(int& width, int& height) const override {
    gSpy.Record(Hook::kConstrain, 0, width, height);
    // Whatever size was asked, both values are overwritten with 1000 x 444 and false is returned.
    width = 1000;
    height = 444;
    return false;
  }
  bool SerializeState(iplug::IByteChunk& chunk) const override {
    gSpy.Record(Hook::kSerialize);
    // Short-circuits, so SerializeParams is not even called when serializeFails is set.
    return !gSpy.serializeFails && SerializeParams(chunk);
  }
  int UnserializeState(const iplug::IByteChunk& chunk, int startPos) override {
    // Logs the chunk's size in i and the start position in a.
    gSpy.Record(Hook::kUnserialize, chunk.Size(), startPos);
    return UnserializeParams(chunk, startPos);
  }
  // Doubles the main input: exact in both sample sizes for the values the tests use.
  void ProcessBlock(double** inputs, double** outputs, int nFrames) override {
    // Logs the block length and the first sample of input channels 0 and 2, reading them only when
    // nFrames is positive.
    gSpy.Record(Hook::kProcess, nFrames, nFrames > 0 ? inputs[0][0] : 0.0,
                nFrames > 0 ? inputs[2][0] : 0.0);
    // Only channels 0 and 1 are written, e.g. input 0.25 becomes output 0.5.
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < nFrames; ++i) outputs[c][i] = 2.0 * inputs[c][i];
  }
  void OnReset() override { gSpy.Record(Hook::kReset, 0, GetSampleRate(), GetBlockSize()); }
  void OnMaxBlockSizeChanged() override {
    gSpy.Record(Hook::kMaxBlockSize, GetBlockSize(), GetSampleRate());
  }
  void OnRestoreState() override { gSpy.Record(Hook::kRestoreState); }
  void SetScreenScale(float scale) override { gSpy.Record(Hook::kScreenScale, 0, scale); }
};

}  // namespace
}  // namespace pulsetide::test

namespace iplug {

std::unique_ptr<IPluginBase> MakePlug(const InstanceInfo& info) {
  using pulsetide::test::gSpy;
  gSpy.registryNameGiven = info.registryName != nullptr;
  // A null name is stored as empty, so registryNameGiven is what tells null apart from an empty
  // string.
  gSpy.registryName = info.registryName ? info.registryName : "";
  // The name is recorded before this check, so it is there even when the factory fails.
  if (gSpy.makePlugFails) return nullptr;
  auto plug = std::make_unique<pulsetide::test::SpyPlug>();
  gSpy.plug = plug.get();
  return plug;
}

}  // namespace iplug
