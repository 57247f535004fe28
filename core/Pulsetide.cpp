#include "Pulsetide.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <new>

namespace pulsetide {

namespace {

// Instances constructed by this module in this process; never decremented.
std::atomic<int> sInstanceCounter{0};

// Default names are this prefix and a number: "Pulsetide #1", "Pulsetide #2", ...
constexpr char kDefaultNamePrefix[] = "Pulsetide #";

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

  // The default name: the lowest "Pulsetide #N" that no live member on the machine carries,
  // chosen by the registry claim; without a registry, this module's count of instances.
  const int n = sInstanceCounter.fetch_add(1);
  mShm.Open(kDefaultNamePrefix);
  char name[SharedName::kSize];
  if (mShm.DefaultName()[0] != '\0')
    std::snprintf(name, sizeof(name), "%s", mShm.DefaultName());
  else
    std::snprintf(name, sizeof(name), "%s%d", kDefaultNamePrefix, n + 1);
  mInstanceName.Store(name);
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
  // Remembered also while not a member: a slot claimed later gets them.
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
  // The timing takes effect here, with the latency it reports: kAlignedLatencyBlocks largest
  // blocks when Aligned.
  // Not at the reset the first block makes itself: the host was told the latency already.
  if (!mFirstBlockReset) {
    const int timing = mTiming.load();
    const int latency = timing == Aligned
                            ? std::min(kAlignedLatencyBlocks * GetBlockSize(), mAligned.Capacity())
                            : 0;
    mActiveTiming = latency > 0 ? timing : Live;
    SetLatency(latency);
  }
  mAligned.Reset(mActiveTiming.load() == Aligned ? GetLatency() : 0);
  mSerialPeer = 0;
  mSerialStrikes = 0;
  mShm.ClearResetWord();
}

void Pulsetide::OnMaxBlockSizeChanged() {
  // Storage for an Aligned Receiver's delay, made here where the host does not process.
  mAligned.Prepare(kAlignedLatencyBlocks * std::min(GetBlockSize(), kMaxAlignedLatency));
}

void Pulsetide::SetInstanceName(const char* name, const std::atomic<bool>* cancel) {
  if (!name) return;
  mInstanceName.Store(name);
  mNameIsSet.store(true);
  // Remembered also while not a member: a slot claimed later gets it.
  char copy[SharedName::kSize];
  mInstanceName.Load(copy);
  mShm.SetDisplayName(copy, cancel);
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
  const iplug::EditorFactory* factory = iplug::GetEditorFactory();
  if (!factory || !parent || mUI.load()) return nullptr;
  // The monitor the host's window is on, where windows have a scale of their own; the host's
  // scale, when it gave one, still wins.
  const double windowScale = factory->windowScale(parent);
  if (windowScale > 0.0) mDisplayScale.store(static_cast<float>(windowScale));
  int width = 0;
  int height = 0;
  GetEditorOpenSize(width, height);
  iplug::IEditor* editor = factory->open(*this, parent, width, height);
  if (!editor) return nullptr;
  mUI.store(editor);
  return parent;
}

void Pulsetide::CloseWindow() {
  // The host's close and the destructor may meet here; the exchange lets one of them through.
  // Deleting the editor closes it.
  delete mUI.exchange(nullptr);
}

bool Pulsetide::OnHostKey(uint32_t character, int virtualKey, bool down) {
  // The host's thread is the one that closes the editor, so the editor stays while it is used.
  iplug::IEditor* editor = mUI.load();
  return editor && editor->OfferHostKey(character, virtualKey, down);
}

void Pulsetide::SetScreenScale(float scale) {
  mHostScale.store(std::isfinite(scale) && scale > 0.0f ? scale : 0.0f);
}

bool Pulsetide::EditorAvailable() {
  const iplug::EditorFactory* factory = iplug::GetEditorFactory();
  if (!factory) return false;
  double scale = 0.0;
  const bool available = factory->probeDisplay(scale);
  mDisplayScale.store(static_cast<float>(scale));
  return available;
}

float Pulsetide::EditorScale() const {
  const float host = mHostScale.load();
  if (host > 0.0f) return host;
  const float display = mDisplayScale.load();
  return display > 0.0f ? display : 1.0f;
}

uint64_t Pulsetide::EditorFramesPresented() const {
  // Only the host thread opens and closes the editor, so the one it sees here stays open.
  if (const iplug::IEditor* editor = mUI.load()) return editor->FramesPresented();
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
