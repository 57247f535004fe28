// The persisted state chunk: a user-given instance name, the followed peer's name, the editor
// size and the parameter values. The reader also takes the older header-less layout, and
// applies what it can of a truncated chunk.
//
// Current layout (little-endian, offsets from the start of the state):
//   0 int32 magic 0x50545047 ("PTPG")   4 int32 version (1)
//   8 char[64] instance name            72 char[64] peer name
//   136 int32 editor width              140 int32 editor height
//   144 float64[5] parameter values (Sensitivity, Attack, Release, Mix, Role)   = 184 bytes
// Legacy layout: 0 char[64] instance name, 64 char[64] peer name, 128 float64[5] values, then
// optionally 168 int32 width and 172 int32 height.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Pulsetide.h"

namespace pulsetide {

namespace {
constexpr int kNameField = 64;
constexpr int kMinStoredSize = 100;
constexpr int kMaxStoredSize = 8000;

constexpr int kOffName = 8;
constexpr int kOffPeer = 72;
constexpr int kOffWidth = 136;
constexpr int kOffHeight = 140;
constexpr int kOffParams = 144;
constexpr int kLegacyOffPeer = 64;
constexpr int kLegacyOffParams = 128;

static_assert(kOffName == 2 * sizeof(int32_t));
static_assert(kOffPeer == kOffName + kNameField);
static_assert(kOffWidth == kOffPeer + kNameField);
static_assert(kOffHeight == kOffWidth + sizeof(int32_t));
static_assert(kOffParams == kOffHeight + sizeof(int32_t));
static_assert(Pulsetide::kStateSize == kOffParams + kNumParams * sizeof(double));
static_assert(kLegacyOffParams == 2 * kNameField);

bool StoredSizeInRange(int32_t v) {
  return v >= kMinStoredSize && v <= kMaxStoredSize;
}
}  // namespace

bool Pulsetide::SerializeState(iplug::IByteChunk& chunk) const {
  const int32_t magic = kStateMagic;
  const int32_t version = kStateVersion;
  char name[kNameField] = {};
  if (mNameIsSet.load()) mInstanceName.Load(name);
  char peer[kNameField];
  mPersistedPeerName.Load(peer);
  int32_t width = GetEditorWidth();
  int32_t height = GetEditorHeight();
  if (width < 1) width = kEditorWidth;
  if (height < 1) height = kEditorHeight;

  if (chunk.Put(&magic) < 0 || chunk.Put(&version) < 0 || chunk.PutBytes(name, kNameField) < 0 ||
      chunk.PutBytes(peer, kNameField) < 0 || chunk.Put(&width) < 0 || chunk.Put(&height) < 0)
    return false;
  return SerializeParams(chunk);
}

// Reads one 64-byte name field at pos and applies it. Returns the position after it, or -1.
int Pulsetide::ReadNameField(const iplug::IByteChunk& chunk, int pos, bool instanceName) {
  char field[kNameField];
  const int next = chunk.GetBytes(field, kNameField, pos);
  if (next < 0) return -1;
  field[kNameField - 1] = '\0';
  if (instanceName) {
    if (field[0] != '\0') SetInstanceName(field);
  } else {
    SetPersistedPeerName(field);
  }
  return next;
}

// Width as stored; the height follows from the fixed aspect ratio (width * 4 / 9, rounded).
void Pulsetide::ApplyEditorSize(int width) {
  SetEditorSize(width, (width * 320 + 360) / 720);
}

int Pulsetide::UnserializeState(const iplug::IByteChunk& chunk, int startPos) {
  const int p = startPos;
  int pos = -1;
  bool legacy = false;

  int32_t magic = 0;
  if (p >= 0 && chunk.Get(&magic, p) >= 0) {
    if (magic == kStateMagic) {
      int32_t version = 0;
      int32_t width = 0, height = 0;
      if (chunk.Get(&version, p + 4) >= 0 && ReadNameField(chunk, p + kOffName, true) >= 0 &&
          ReadNameField(chunk, p + kOffPeer, false) >= 0 && chunk.Get(&width, p + kOffWidth) >= 0 &&
          chunk.Get(&height, p + kOffHeight) >= 0) {
        if (StoredSizeInRange(width) && StoredSizeInRange(height)) ApplyEditorSize(width);
        pos = p + kOffParams;
      }
    } else {
      legacy = true;
      if (ReadNameField(chunk, p, true) >= 0 &&
          ReadNameField(chunk, p + kLegacyOffPeer, false) >= 0)
        pos = p + kLegacyOffParams;
    }
  }

  int r = UnserializeParams(chunk, pos);
  if (r < 0) return r;

  if (legacy) {
    int32_t width = 0, height = 0;
    if (chunk.Get(&width, r) >= 0 && chunk.Get(&height, r + 4) >= 0 && StoredSizeInRange(width) &&
        StoredSizeInRange(height)) {
      ApplyEditorSize(width);
      r += 8;
    }
  }

  // Post-restore: the cached values, the role in the registry, and the follower's tuning.
  mSensitivity = GetParam(kSensitivity)->Value();
  mAttackMs = GetParam(kAttack)->Value();
  mReleaseMs = GetParam(kRelease)->Value();
  mMixDb = GetParam(kMix)->Value();
  mRole = static_cast<int>(GetParam(kRole)->Value());
  mShm.SetRole(mRole);
  mProcessor.setAttackRelease(static_cast<float>(mAttackMs.load()),
                              static_cast<float>(mReleaseMs.load()));
  mProcessor.sensitivity = std::clamp(static_cast<float>(mSensitivity.load()), 0.0f, 1.0f);
  mProcessor.mixDb = static_cast<float>(mMixDb.load());
  return r;
}

}  // namespace pulsetide
