// The persisted state chunk: the instance's display name, the followed peer's name, the editor
// size and the parameter values. The reader also takes the older header-less layout.
//
// Current layout (little-endian, offsets from the start of the state):
//   0 int32 magic 0x50545047 ("PTPG")   4 int32 version (1)
//   8 char[64] instance name            72 char[64] peer name
//   136 int32 editor width              140 int32 editor height
//   144 float64[5] parameter values (Sensitivity, Attack, Release, Mix, Role)   = 184 bytes
// The Timing parameter, which older builds do not know, travels in the state extension that the
// formats write after everything older builds read: int32 magic 0x50545854 ("PTXT"), int32
// length of the rest (8), float64 Timing.
// Legacy layout: 0 char[64] instance name, 64 char[64] peer name, 128 float64[5] values, then
// optionally 168 int32 width and 172 int32 height.
//
// Loading reads the whole state into a StateRecord first and applies it only once every field
// has been read and checked: a state that is refused (truncated, an unknown version, values that
// are not numbers, a header-less chunk that does not look like one) changes nothing.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Pulsetide.h"

namespace pulsetide {

namespace {
constexpr int kNameField = 64;
constexpr int kMinStoredSize = 100;
constexpr int kMaxStoredSize = 8000;
// Parameter values every layout stores, in index order.
constexpr int kStateParams = 5;

constexpr int kOffName = 8;
constexpr int kOffPeer = 72;
constexpr int kOffWidth = 136;
constexpr int kOffHeight = 140;
constexpr int kOffParams = 144;
constexpr int kLegacyOffPeer = 64;
constexpr int kLegacyOffParams = 128;
constexpr int kLegacySize = 168;

static_assert(kOffName == 2 * sizeof(int32_t));
static_assert(kOffPeer == kOffName + kNameField);
static_assert(kOffWidth == kOffPeer + kNameField);
static_assert(kOffHeight == kOffWidth + sizeof(int32_t));
static_assert(kOffParams == kOffHeight + sizeof(int32_t));
static_assert(kStateParams <= kNumParams);
static_assert(Pulsetide::kStateSize == kOffParams + kStateParams * sizeof(double));
static_assert(kLegacyOffPeer == kNameField);
static_assert(kLegacyOffParams == 2 * kNameField);
static_assert(kLegacySize == kLegacyOffParams + kStateParams * sizeof(double));
static_assert(sizeof(int32_t) == 4 && sizeof(double) == 8);
static_assert(Pulsetide::kStateExtSize == 2 * sizeof(int32_t) + sizeof(double));

bool StoredSizeInRange(int32_t v) {
  return v >= kMinStoredSize && v <= kMaxStoredSize;
}

// Reads consecutive fields from a position. The first field that does not lie whole inside the
// chunk fails, and so does every later one.
class FieldReader {
 public:
  FieldReader(const iplug::IByteChunk& chunk, int pos) : mChunk(chunk), mPos(pos) {}

  bool Int(int32_t& v) { return Read(&v, sizeof(v)); }
  bool Real(double& v) { return Read(&v, sizeof(v)); }
  // A 64-byte name field, as stored (not necessarily terminated).
  bool Name(char (&field)[kNameField]) { return Read(field, kNameField); }
  // The next two int32 values without consuming them.
  bool PeekPair(int32_t& a, int32_t& b) const {
    return mPos >= 0 && mChunk.Get(&a, mPos) >= 0 && mChunk.Get(&b, mPos + 4) >= 0;
  }
  void Skip(int n) { mPos = mPos >= 0 ? mPos + n : -1; }
  int Pos() const { return mPos; }

 private:
  bool Read(void* out, int n) {
    mPos = mChunk.GetBytes(out, n, mPos);
    return mPos >= 0;
  }
  const iplug::IByteChunk& mChunk;
  int mPos;
};

bool Terminated(const char (&field)[kNameField]) {
  return std::memchr(field, '\0', kNameField) != nullptr;
}

}  // namespace

// A state as read, before any of it is applied.
struct Pulsetide::StateRecord {
  char name[kNameField] = {};  // terminated; empty: the instance keeps its name
  char peer[kNameField] = {};  // terminated; empty: no peer
  int32_t editorWidth = 0;     // 0: the editor keeps its size
  double params[kStateParams] = {};
  int end = -1;  // the position after the last byte of the state
};

bool Pulsetide::SerializeState(iplug::IByteChunk& chunk) const {
  const int32_t magic = kStateMagic;
  const int32_t version = kStateVersion;
  // Every display name is saved, a default one too, so that a reopened project gives each
  // instance the name that other instances' links point to, whatever order the host creates
  // them in. Older builds take it for a name the user gave.
  char name[kNameField];
  mInstanceName.Load(name);
  char peer[kNameField];
  mPersistedPeerName.Load(peer);
  int32_t width = GetEditorWidth();
  int32_t height = GetEditorHeight();
  if (width < 1) width = kEditorWidth;
  if (height < 1) height = kEditorHeight;

  if (chunk.Put(&magic) < 0 || chunk.Put(&version) < 0 || chunk.PutBytes(name, kNameField) < 0 ||
      chunk.PutBytes(peer, kNameField) < 0 || chunk.Put(&width) < 0 || chunk.Put(&height) < 0)
    return false;
  // The chunk's parameters, as every build reads them; later ones go in the extension.
  for (int i = 0; i < kStateParams; ++i) {
    const double v = GetParam(i)->Value();
    if (chunk.Put(&v) < 0) return false;
  }
  return true;
}

bool Pulsetide::SerializeStateExtension(iplug::IByteChunk& chunk) const {
  const int32_t magic = kStateExtMagic;
  const int32_t length = kStateExtSize - 2 * static_cast<int32_t>(sizeof(int32_t));
  const double timing = GetParam(kTiming)->Value();
  return chunk.Put(&magic) >= 0 && chunk.Put(&length) >= 0 && chunk.Put(&timing) >= 0;
}

void Pulsetide::UnserializeStateExtension(const iplug::IByteChunk& chunk, int pos) {
  // Without an extension (an older build's state), or with one that cannot be read, the
  // defaults apply: the Live timing.
  double timing = Live;
  int32_t magic = 0;
  int32_t length = 0;
  double value = 0.0;
  FieldReader r(chunk, pos);
  if (r.Int(magic) && magic == kStateExtMagic && r.Int(length) &&
      length >= static_cast<int32_t>(sizeof(double)) && r.Real(value) && std::isfinite(value))
    timing = value >= 0.5 ? Aligned : Live;
  GetParam(kTiming)->Set(timing);
  OnParamChange(kTiming);
}

bool Pulsetide::ParseState(const iplug::IByteChunk& chunk, int startPos, StateRecord& out) const {
  out = StateRecord{};
  int32_t magic = 0;
  if (startPos < 0 || chunk.Get(&magic, startPos) < 0) return false;
  const bool legacy = magic != kStateMagic;
  FieldReader r(chunk, startPos);

  // Header and names.
  if (!legacy) {
    int32_t version = 0;
    r.Skip(sizeof(magic));
    if (!r.Int(version) || version != kStateVersion) return false;
  }
  if (!r.Name(out.name) || !r.Name(out.peer)) return false;
  // Anything without the magic is taken for the header-less layout only when it looks like one:
  // both names terminated inside their fields, every value a number inside its range (below).
  if (legacy && (!Terminated(out.name) || !Terminated(out.peer))) return false;
  // A name field holds at most 63 bytes and a NUL.
  out.name[kNameField - 1] = '\0';
  out.peer[kNameField - 1] = '\0';

  // Editor size of the current layout. Sizes outside the stored range are ignored; the height
  // only takes part in that check.
  int32_t width = 0;
  int32_t height = 0;
  if (!legacy) {
    if (!r.Int(width) || !r.Int(height)) return false;
    if (StoredSizeInRange(width) && StoredSizeInRange(height)) out.editorWidth = width;
  }

  // Parameter values.
  for (int i = 0; i < kStateParams; ++i) {
    double& v = out.params[i];
    if (!r.Real(v) || !std::isfinite(v)) return false;
    const iplug::IParam* param = GetParam(i);
    if (legacy && (v < param->GetMin() || v > param->GetMax())) return false;
  }

  // Optional editor size after a legacy chunk. The 4-byte bypass flag of a VST3 state (0 or 1)
  // that follows a legacy chunk is never taken for a width.
  if (legacy && r.PeekPair(width, height) && StoredSizeInRange(width) &&
      StoredSizeInRange(height)) {
    out.editorWidth = width;
    r.Skip(2 * sizeof(int32_t));
  }

  out.end = r.Pos();
  return out.end >= 0;
}

void Pulsetide::ApplyState(const StateRecord& state) {
  // A name applies as a rename does, and counts as set; an empty one keeps the current name.
  if (state.name[0] != '\0') SetInstanceName(state.name);
  SetPersistedPeerName(state.peer);
  if (state.editorWidth > 0) {
    // Width as stored, within the editor's resize limits; the height follows from the aspect.
    int width = state.editorWidth;
    int height = (width * kEditorHeight + kEditorWidth / 2) / kEditorWidth;
    ConstrainEditorResize(width, height);
    SetEditorSize(width, height);
  }
  for (int i = 0; i < kStateParams; ++i) GetParam(i)->Set(state.params[i]);
  OnParamReset();  // announces every parameter, as a preset recall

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
}

int Pulsetide::UnserializeState(const iplug::IByteChunk& chunk, int startPos) {
  StateRecord state;
  if (!ParseState(chunk, startPos, state)) return -1;  // refused: nothing changes
  ApplyState(state);
  return state.end;
}

}  // namespace pulsetide
