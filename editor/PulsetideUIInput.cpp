// The editor's input: pointer presses, drags and releases over the regions of the layout, the
// resize grip, renaming with the keyboard, peer cycling, and the per-frame refresh of the peer
// list and the scope. Everything runs on the UI thread, except OfferHostKey (the host's thread).
//
// Whatever the user changes here changes the plug-in at once and is then reported to the host
// through the queue to its main thread: a parameter as a gesture (begin, values, end) so that
// the host records it as automation and takes it as the parameter's value, a rename or a peer
// choice as a change of the saved state.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "EditorLayout.h"
#include "EditorWindow.h"
#include "Pulsetide.h"
#include "PulsetideUI.h"

namespace pulsetide {

namespace {

// The longest name the editor lets the user type, in bytes.
constexpr size_t kMaxEditBytes = 62;
// Two presses on the name closer than this start renaming.
constexpr double kDoubleClickSeconds = 0.4;
// Stale members are swept on every this many counted refreshes.
constexpr int kRefreshesPerSweep = 60;
// A grip drag asks for nothing while the size stays within this many pixels of the window's.
constexpr int kResizeSlack = 3;
// Keys the host passes on are queued as characters; the editing keys carry this mark.
constexpr uint32_t kEditingKeyMark = 0x80000000u;

// Slider i spans x from 56 + 156 i for 140 units.
float SliderPosition(int i, float x) {
  return std::clamp((x - (56.0f + 156.0f * static_cast<float>(i))) / 140.0f, 0.0f, 1.0f);
}

// The timing switch's item under x: Live on the left half, Aligned on the right.
int TimingAt(float x) {
  return std::clamp(static_cast<int>(std::floor((x - kTimingX) / kTimingItemWidth)), kTimingLive,
                    kTimingAligned);
}

// The editing key of a key the host passes on (VST3 virtual key codes: Backspace 1, Return 4,
// Escape 6, Enter 19; or the control character itself); 0 for any other key.
unsigned HostEditingKey(uint32_t character, int virtualKey) {
  switch (virtualKey) {
    case 1:
      return 8;
    case 4:
    case 19:
      return 13;
    case 6:
      return 27;
    default:
      break;
  }
  if (character == 8 || character == 13 || character == 10 || character == 27) return character;
  return 0;
}

// UTF-8 of a character from the host; empty for none, control characters and surrogates.
std::string HostCharacterText(uint32_t c) {
  std::string out;
  if (c < 0x20 || c == 0x7f || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
  return out;
}

}  // namespace

double PulsetideUI::SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- Pointer ----

void PulsetideUI::mouseToDesign(float px, float py, float& x, float& y) const {
  const float s = mScale > 0.0f ? mScale : 1.0f;
  x = px / s - mOffsetX;
  y = py / s - mOffsetY;
}

int PulsetideUI::HitTest(float x, float y) const {
  return pulsetide::HitTest(x, y);
}

void PulsetideUI::HandlePress(float px, float py, float rootX, float rootY) {
  mDragStartW = static_cast<float>(mWidth);
  mDragStartH = static_cast<float>(mHeight);
  mDragStartX = rootX;
  mDragStartY = rootY;
  mAskedWidth = 0;
  mAskedHeight = 0;
  float x = 0.0f;
  float y = 0.0f;
  mouseToDesign(px, py, x, y);
  HandleClick(x, y);
}

void PulsetideUI::HandleMotion(float px, float py, float rootX, float rootY) {
  float x = 0.0f;
  float y = 0.0f;
  mouseToDesign(px, py, x, y);
  if (mActive == kHitResize)
    HandleResizeDrag(rootX, rootY);
  else if (mActive == -1)
    mHover = HitTest(x, y);
  else
    HandleDrag(x, y);
}

void PulsetideUI::HandleClick(float x, float y) {
  const int region = HitTest(x, y);
  if (region == kHitResize) {
    mActive = kHitResize;  // renaming, if in progress, goes on
    return;
  }
  if (region != kHitName && mEditing) CancelEdit();
  switch (region) {
    case kHitName: {
      const double now = mClock();
      const double previous = mLastNameClick;
      mLastNameClick = now;
      if (previous >= 0.0 && now - previous < kDoubleClickSeconds && !mEditing) StartEditing();
      break;
    }
    case kHitPeer:
      CyclePeer();
      mActive = kHitPeer;
      break;
    case kHitRole: {
      const int j = std::clamp(static_cast<int>(std::floor((x - 216.0f) / 96.0f)), 0, 2);
      BeginGesture(kRole);
      SetParameterFromEditor(kRole, static_cast<double>(j));
      mActive = kHitRole;
      break;
    }
    case kHitTiming:
      BeginGesture(kTiming);
      SetParameterFromEditor(kTiming, static_cast<double>(TimingAt(x)));
      mActive = kHitTiming;
      break;
    case kHitSensitivity:
    case kHitAttack:
    case kHitRelease:
    case kHitMix:
      mActive = region;
      BeginGesture(region);
      SetParameterFromEditor(
          region, normToParam(SliderPosition(region, x), kSliders[static_cast<size_t>(region)]));
      break;
    default:
      break;
  }
}

void PulsetideUI::HandleDrag(float x, float y) {
  (void)y;  // the value follows the pointer's horizontal position, wherever it is
  if (mActive < kHitSensitivity || mActive > kHitMix) return;
  SetParameterFromEditor(
      mActive, normToParam(SliderPosition(mActive, x), kSliders[static_cast<size_t>(mActive)]));
}

void PulsetideUI::HandleRelease() {
  mActive = -1;
  EndGesture();
}

void PulsetideUI::HandleResizeDrag(float xRoot, float yRoot) {
  if (!mPlug) return;
  const float dx = xRoot - mDragStartX;
  const float dy = yRoot - mDragStartY;
  const float e = std::fabs(dx) >= std::fabs(dy) ? mDragStartW + dx : (mDragStartH + dy) * 2.25f;
  int width = 0;
  int height = 0;
  if (e < 432.0f) {
    width = 432;
    height = 192;
  } else if (e > 2160.0f) {
    width = 2160;
    height = 960;
  } else {
    width = static_cast<int>(e + 0.5f);
    height = static_cast<int>(e / 2.25f + 0.5f);
  }
  if (std::abs(width - mWidth) <= kResizeSlack && std::abs(height - mHeight) <= kResizeSlack)
    return;
  // One request per size: the host's answer arrives as a configure event, frames later.
  if (width == mAskedWidth && height == mAskedHeight) return;
  if (mPlug->EditorResizeFromUI(width, height, true)) {
    mAskedWidth = width;
    mAskedHeight = height;
  }
}

// ---- Parameters and what the host hears of them ----

void PulsetideUI::SetParameterFromEditor(int index, double value) {
  if (!mPlug) return;
  iplug::IParam* param = mPlug->GetParam(index);
  if (!param || !std::isfinite(value)) return;
  // Rounded to the step when stepped (halves away from zero), limited to the range, one store.
  param->Set(value);
  mPlug->OnParamChange(index);
  if (index == mGestureParam && !(mReportedAny && param->Value() == mLastReportedValue))
    mValueUnreported = true;
  // The press itself is reported at once; drag values once per frame (ReportPendingValue).
  if (!mReportedAny) ReportPendingValue();
}

void PulsetideUI::BeginGesture(int index) {
  EndGesture();
  // A gesture the host has not heard end yet comes first; until then no new one begins.
  if (!mPlug || !PostPendingEnd()) return;
  iplug::MainThreadMessage message;
  message.kind = iplug::MainThreadMessage::Kind::kBeginGesture;
  message.a = index;
  if (!mPlug->PostToMainThread(message)) return;  // the host is not listening: no gesture
  mGestureParam = index;
  mReportedAny = false;
  mValueUnreported = false;
}

bool PulsetideUI::PostPendingEnd() {
  if (mEndPending < 0) return true;
  if (!mPlug) return false;
  iplug::MainThreadMessage message;
  message.kind = iplug::MainThreadMessage::Kind::kEndGesture;
  message.a = mEndPending;
  if (!mPlug->PostToMainThread(message)) return false;  // full: the next frame tries again
  mEndPending = -1;
  return true;
}

void PulsetideUI::ReportPendingValue() {
  PostPendingEnd();
  if (!mPlug || mGestureParam < 0 || !mValueUnreported) return;
  const iplug::IParam* param = mPlug->GetParam(mGestureParam);
  if (!param) return;
  iplug::MainThreadMessage message;
  message.kind = iplug::MainThreadMessage::Kind::kParamValue;
  message.a = mGestureParam;
  message.value = param->Value();
  if (!mPlug->PostToMainThread(message)) return;  // full: the next frame tries again
  mLastReportedValue = message.value;
  mReportedAny = true;
  mValueUnreported = false;
}

void PulsetideUI::EndGesture() {
  if (!mPlug || mGestureParam < 0) return;
  ReportPendingValue();
  mEndPending = mGestureParam;
  mGestureParam = -1;
  mValueUnreported = false;
  PostPendingEnd();
}

void PulsetideUI::MarkStateChanged() {
  if (!mPlug) return;
  iplug::MainThreadMessage message;
  message.kind = iplug::MainThreadMessage::Kind::kDirty;
  mPlug->PostToMainThread(message);
}

// ---- Renaming ----

void PulsetideUI::StartEditing() {
  char name[SharedName::kSize];
  if (mPlug)
    mPlug->GetInstanceName(name);
  else
    name[0] = '\0';
  mEditing = true;
  mEditBuffer.assign(name);
  mEditingShared.store(true);
  if (mWindow) mWindow->TakeKeyboardFocus();
}

void PulsetideUI::StopEditing() {
  const bool wasEditing = mEditing;
  mEditing = false;
  mEditBuffer.clear();
  mEditingShared.store(false);
  if (wasEditing && mWindow) mWindow->ReturnKeyboardFocus();
}

void PulsetideUI::HandleKey(unsigned int key, bool pressed) {
  if (!pressed || !mEditing) return;
  switch (key) {
    case 8:
      // The whole last character: its continuation bytes, then its lead byte.
      while (!mEditBuffer.empty() &&
             (static_cast<unsigned char>(mEditBuffer.back()) & 0xc0) == 0x80)
        mEditBuffer.pop_back();
      if (!mEditBuffer.empty()) mEditBuffer.pop_back();
      break;
    case 13:
    case 10:
      CommitEdit();
      break;
    case 27:
      CancelEdit();
      break;
    default:
      break;  // characters arrive as text
  }
}

void PulsetideUI::HandleText(const char* text) {
  if (!mEditing || !text) return;
  const size_t length = std::strlen(text);
  for (size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 32 || byte == 127) return;  // a control character drops the whole text
  }
  if (mEditBuffer.size() + length > kMaxEditBytes) return;
  mEditBuffer.append(text, length);
}

void PulsetideUI::CommitEdit() {
  if (!mEditing) return;
  if (mPlug && !mEditBuffer.empty()) {
    char current[SharedName::kSize];
    mPlug->GetInstanceName(current);
    const bool changed = mEditBuffer != current || !mPlug->NameIsSet();
    mPlug->SetInstanceName(mEditBuffer.c_str(), &mClosing);
    if (changed) MarkStateChanged();
  }
  StopEditing();
}

void PulsetideUI::CancelEdit() {
  StopEditing();
}

bool PulsetideUI::OfferHostKey(uint32_t character, int virtualKey, bool down) {
  if (!mEditingShared.load()) return false;
  if (!down) return true;  // releases while renaming are swallowed
  const unsigned key = HostEditingKey(character, virtualKey);
  {
    std::lock_guard<std::mutex> lock(mHostKeyMutex);
    if (mHostKeys.size() >= 64) return true;  // typed faster than frames run: dropped
    mHostKeys.push_back(key ? (kEditingKeyMark | key) : character);
  }
  if (mWake) mWake->Set();
  return true;
}

void PulsetideUI::RunHostKeys() {
  std::vector<uint32_t> keys;
  {
    std::lock_guard<std::mutex> lock(mHostKeyMutex);
    if (mHostKeys.empty()) return;
    keys.swap(mHostKeys);
  }
  for (const uint32_t key : keys) {
    if (key & kEditingKeyMark)
      HandleKey(key & ~kEditingKeyMark, true);
    else
      HandleText(HostCharacterText(key).c_str());
  }
}

// ---- Peers ----

void PulsetideUI::CyclePeer() {
  if (!mPlug || mPeers.empty()) return;
  const size_t n = mPeers.size();
  size_t next = 0;
  bool none = false;
  for (size_t c = 0; c < n; ++c) {
    if (mPeers[c].memberId == mSelectedPeer && mSelectedPeer != 0) {
      if (c + 1 < n)
        next = c + 1;
      else
        none = true;
      break;
    }
  }
  if (none) {
    mSelectedPeer = 0;
    mPlug->Shm().SetPeer(0, &mClosing);
    mPlug->SetPersistedPeerName("");
  } else {
    const PTInstanceInfo& peer = mPeers[next];
    char name[SharedName::kSize];
    std::memcpy(name, peer.name, sizeof(name));
    name[sizeof(name) - 1] = '\0';
    mSelectedPeer = peer.memberId;
    mPlug->Shm().SetPeer(peer.memberId, &mClosing);
    mPlug->SetPersistedPeerName(name);
  }
  MarkStateChanged();
}

void PulsetideUI::RefreshPeerList() {
  if (!mPlug || !mPlug->Shm().IsOpen()) return;
  if (mScope.size() != static_cast<size_t>(kScopePoints)) mScope.assign(kScopePoints, 0.0f);
  char wanted[SharedName::kSize];
  mPlug->GetPersistedPeerName(wanted);
  mSnapshot.peerId = 0;
  mSnapshot.memberCount = 0;
  mSnapshot.hasLocalScope = false;
  mSnapshot.hasPeerScope = false;
  // A Receiver shows its peer's groove; a Sender or Both its own.
  const bool receiver = mPlug->GetRole() == Receiver;
  float* local = receiver ? nullptr : mScope.data();
  float* peer = receiver ? mScope.data() : nullptr;
  // One try: a frame never waits for the registry; a busy lock skips this refresh.
  if (!mPlug->Shm().SnapshotForUI(mSnapshot, wanted, local, local ? kScopePoints : 0, peer,
                                  peer ? kScopePoints : 0, /*singleTry=*/true))
    return;
  const int count = std::clamp(mSnapshot.memberCount, 0, static_cast<int>(kSlotCount));
  mPeers.assign(mSnapshot.members, mSnapshot.members + count);
  mSelectedPeer = mSnapshot.peerId;
  if (mSelectedPeer != 0) {
    const auto found = std::find_if(mPeers.begin(), mPeers.end(), [this](const PTInstanceInfo& p) {
      return p.memberId == mSelectedPeer;
    });
    if (found == mPeers.end()) {
      // The peer has left. Its name stays remembered, so it is found again when it returns.
      mPlug->Shm().SetPeer(0, &mClosing);
      mSelectedPeer = 0;
    } else {
      char name[SharedName::kSize];
      std::memcpy(name, found->name, sizeof(name));
      name[sizeof(name) - 1] = '\0';
      if (std::strncmp(name, wanted, sizeof(name)) != 0) {
        // The followed peer was renamed: the remembered name follows it.
        mPlug->SetPersistedPeerName(name);
        MarkStateChanged();
      }
    }
  }
  if (++mRefreshCount >= kRefreshesPerSweep) {
    mPlug->Shm().SweepStale(&mClosing);
    mRefreshCount = 0;
  }
}

// ---- The window's input ----

void PulsetideUI::WindowInput::OnWindowInput(const platform::InputEvent& event) {
  using Type = platform::InputEvent::Type;
  switch (event.type) {
    case Type::kPress:
      if (event.button == 1) mUi.HandlePress(event.x, event.y, event.rootX, event.rootY);
      break;
    case Type::kRelease:
      // The wheel's steps come as press and release of buttons 4 to 7: no button is let go.
      if (event.button < 4 || event.button > 7) mUi.HandleRelease();
      break;
    case Type::kMotion:
      mUi.HandleMotion(event.x, event.y, event.rootX, event.rootY);
      break;
    case Type::kLeave:
      mUi.HandleLeave();
      break;
    case Type::kKey:
      mUi.HandleKey(event.key, event.pressed);
      break;
    case Type::kText:
      mUi.HandleText(event.text);
      break;
  }
}

}  // namespace pulsetide
