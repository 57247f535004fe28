#include "Pulsetide.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <new>

#if PT_WITH_EDITOR
#include "EditorWindow.h"
#include "PulsetideUI.h"
#endif

namespace pulsetide {

namespace {

// Instances constructed by this module in this process; never decremented.
std::atomic<int> sInstanceCounter{0};

// A parameter's value as the plug-in uses it: a value that is not a finite number (which only
// corrupt input can produce) counts as the parameter's default.
double UsableValue(const iplug::IParam& param) {
  const double v = param.Value();
  return std::isfinite(v) ? v : param.GetDefault();
}

float ClampUnit(double v) {
  return std::clamp(static_cast<float>(v), 0.0f, 1.0f);
}

}  // namespace

Pulsetide::Pulsetide(const iplug::InstanceInfo& info)
    : IPluginBase(MakePulsetideConfig()),
      mShm(info.registryName ? info.registryName : kRegistryName) {
  GetParam(kSensitivity)->InitDouble("Sensitivity", 0.5, 0.0, 1.0, 0.001, "");
  GetParam(kAttack)->InitDouble("Attack", 5.0, 0.1, 100.0, 0.1, "ms");
  GetParam(kRelease)->InitDouble("Release", 80.0, 5.0, 2000.0, 1.0, "ms");
  GetParam(kMix)->InitDouble("Mix", 0.0, -24.0, 24.0, 0.1, "dB");
  GetParam(kRole)->InitEnum("Role", Both, 3, "", 0, "", {"Sender", "Receiver", "Both"});
  GetParam(kTiming)->InitEnum("Timing", Live, 2, "", 0, "", {"Live", "Aligned"});

  const int n = sInstanceCounter.fetch_add(1);
  char name[SharedName::kSize];
  std::snprintf(name, sizeof(name), "Pulsetide #%d", n + 1);
  mInstanceName.Store(name);

  mShm.Open();
  mShm.SetDisplayName(name);
  mShm.SetRole(mRole);
  PublishCachedParams();
  try {
    mHeartbeat = std::thread([this] { mShm.HeartbeatLoop(mStopHeartbeat); });
  } catch (const std::system_error&) {
    // No thread: the slot is refreshed by envelope publications only, and may be swept.
  }
}

Pulsetide::~Pulsetide() {
  // An open editor goes first: its thread reads the plug-in and the registry until it ends.
  CloseWindow();
  mStopHeartbeat.Set();
  if (mHeartbeat.joinable()) mHeartbeat.join();
  mShm.Close();
}

void Pulsetide::PublishCachedParams() {
  if (!mShm.IsOpen()) return;
  mShm.PublishParams(static_cast<float>(mSensitivity.load()), static_cast<float>(mAttackMs.load()),
                     static_cast<float>(mReleaseMs.load()), static_cast<float>(mMixDb.load()));
}

void Pulsetide::OnParamChange(int index) {
  const iplug::IParam* param = GetParam(index);
  if (!param || index >= kNumParams) return;
  const double value = UsableValue(*param);
  switch (index) {
    case kSensitivity:
      mSensitivity = value;
      mProcessor.sensitivity = ClampUnit(value);
      PublishCachedParams();
      break;
    case kAttack:
      mAttackMs = value;
      mProcessor.setAttackRelease(static_cast<float>(value), static_cast<float>(mReleaseMs.load()));
      PublishCachedParams();
      break;
    case kRelease:
      mReleaseMs = value;
      mProcessor.setAttackRelease(static_cast<float>(mAttackMs.load()), static_cast<float>(value));
      PublishCachedParams();
      break;
    case kMix:
      mMixDb = value;
      mProcessor.mixDb = static_cast<float>(value);
      PublishCachedParams();
      break;
    case kRole:
      mRole = std::clamp(static_cast<int>(value), static_cast<int>(Sender), static_cast<int>(Both));
      mShm.SetRole(mRole);
      break;
    case kTiming: {
      const int timing = value >= 0.5 ? Aligned : Live;
      mTiming = timing;
      // The latency goes with the timing and changes only at a reset: the host is asked for one.
      if (timing != mActiveTiming.load()) RequestRestart();
      break;
    }
    default:
      break;
  }
}

void Pulsetide::OnReset() {
  mProcessor.reset(static_cast<float>(GetSampleRate()));
  mProcessor.setAttackRelease(static_cast<float>(mAttackMs.load()),
                              static_cast<float>(mReleaseMs.load()));
  mProcessor.sensitivity = ClampUnit(mSensitivity.load());
  mProcessor.mixDb = static_cast<float>(mMixDb.load());
  mAudioFrames = 0;
  // The timing takes effect here, with the latency it reports: one largest block when Aligned.
  // Not at the reset the first block makes itself: the host was told the latency already.
  if (!mFirstBlockReset) {
    const int timing = mTiming.load();
    const int latency = timing == Aligned ? std::min(GetBlockSize(), mAligned.Capacity()) : 0;
    mActiveTiming = latency > 0 ? timing : Live;
    SetLatency(latency);
  }
  mAligned.Reset(mActiveTiming.load() == Aligned ? GetLatency() : 0);
  mShm.ClearResetWord();
}

void Pulsetide::OnMaxBlockSizeChanged() {
  // Storage for an Aligned Receiver's delay, made here where the host does not process.
  mAligned.Prepare(GetBlockSize());
}

void Pulsetide::SetInstanceName(const char* name, const std::atomic<bool>* cancel) {
  if (!name) return;
  mInstanceName.Store(name);
  mNameIsSet.store(true);
  if (mShm.IsOpen()) {
    char copy[SharedName::kSize];
    mInstanceName.Load(copy);
    mShm.SetDisplayName(copy, cancel);
  }
}

void Pulsetide::SetPersistedPeerName(const char* name) {
  mPersistedPeerName.Store(name);
}

bool Pulsetide::ConstrainEditorResize(int& width, int& height) const {
  const int w0 = width;
  const int h0 = height;
  if (width <= 431) {
    width = 432;
    height = 192;
  } else if (width > 2160) {
    width = 2160;
    height = 960;
  } else {
    height = (width * 320 + 360) / 720;
  }
  return width == w0 && height == h0;
}

void* Pulsetide::OpenWindow(void* parent) {
#if PT_WITH_EDITOR
  if (!parent || mUI.load()) return nullptr;
  int width = 0;
  int height = 0;
  GetEditorOpenSize(width, height);
  auto* ui = new (std::nothrow) PulsetideUI();
  if (!ui) return nullptr;
  if (!ui->Open(parent, width, height, this)) {
    delete ui;
    return nullptr;
  }
  mUI.store(ui);
  return parent;
#else
  (void)parent;
  return nullptr;
#endif
}

void Pulsetide::CloseWindow() {
#if PT_WITH_EDITOR
  // The host's close and the destructor may meet here; the exchange lets one of them through.
  PulsetideUI* ui = mUI.exchange(nullptr);
  if (!ui) return;
  ui->Close();
  delete ui;
#endif
}

bool Pulsetide::OnHostKey(uint32_t character, int virtualKey, bool down) {
#if PT_WITH_EDITOR
  // The host's thread is the one that closes the editor, so the editor stays while it is used.
  PulsetideUI* ui = mUI.load();
  return ui && ui->OfferHostKey(character, virtualKey, down);
#else
  (void)character;
  (void)virtualKey;
  (void)down;
  return false;
#endif
}

void Pulsetide::SetScreenScale(float scale) {
  mHostScale.store(std::isfinite(scale) && scale > 0.0f ? scale : 0.0f);
}

bool Pulsetide::EditorAvailable() {
#if PT_WITH_EDITOR
  bool available = false;
  const double scale = platform::EditorWindow::ProbeDisplayScale(available);
  mDisplayScale.store(static_cast<float>(scale));
  return available;
#else
  return false;
#endif
}

float Pulsetide::EditorScale() const {
  const float host = mHostScale.load();
  if (host > 0.0f) return host;
  const float display = mDisplayScale.load();
  return display > 0.0f ? display : 1.0f;
}

uint64_t Pulsetide::EditorFramesPresented() const {
#if PT_WITH_EDITOR
  // Only the host thread opens and closes the editor, so the one it sees here stays open.
  if (const PulsetideUI* ui = mUI.load()) return ui->FramesPresented();
#endif
  return 0;
}

void Pulsetide::GetEditorOpenSize(int& width, int& height) const {
  IPluginBase::GetEditorOpenSize(width, height);
  if (width <= 0 || height <= 0) {
    width = kEditorWidth;
    height = kEditorHeight;
  }
  // An editor at the design size opens at the display's scale.
  const float scale = EditorScale();
  if (width == kEditorWidth && height == kEditorHeight && scale > 1.05f) {
    width = static_cast<int>(std::lround(kEditorWidth * static_cast<double>(scale)));
    height = static_cast<int>(std::lround(kEditorHeight * static_cast<double>(scale)));
    ConstrainEditorResize(width, height);
  }
}

}  // namespace pulsetide

namespace iplug {

std::unique_ptr<IPluginBase> MakePlug(const InstanceInfo& info) {
  static std::mutex sMutex;
  std::lock_guard<std::mutex> lock(sMutex);
  try {
    return std::make_unique<pulsetide::Pulsetide>(info);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace iplug
