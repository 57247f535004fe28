// The persisted state chunk: layout, restore, legacy chunks, truncation and bad values.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>

#include "PulsetideTestUtil.h"

namespace pulsetide::test {
namespace {

// Builds chunks byte by byte.
struct ChunkBuilder {
  iplug::IByteChunk chunk;
  // Appends a 4-byte int32 in host byte order.
  ChunkBuilder& Int(int32_t v) {
    chunk.Put(&v);
    return *this;
  }
  // Appends an 8-byte double.
  ChunkBuilder& Real(double v) {
    chunk.Put(&v);
    return *this;
  }
  // Writes a fixed 64-byte zero-padded field. A string of 64 or more bytes fills it with no NUL,
  // and anything past 64 bytes is dropped.
  ChunkBuilder& Name(const std::string& s) {
    char field[64] = {};
    std::memcpy(field, s.data(), std::min<size_t>(s.size(), 64));
    chunk.PutBytes(field, 64);
    return *this;
  }
  // Five doubles, 40 bytes, in the order sensitivity, attack, release, mix, role.
  ChunkBuilder& Params(double s, double a, double r, double m, double role) {
    return Real(s).Real(a).Real(r).Real(m).Real(role);
  }
  // Current-format header: magic and version 1 (8 bytes), two 64-byte names, then width and
  // height, for 144 bytes. Adding Params makes 184.
  ChunkBuilder& Current(const std::string& name, const std::string& peer, int w, int h) {
    return Int(Pulsetide::kStateMagic).Int(1).Name(name).Name(peer).Int(w).Int(h);
  }
};

std::string Peer(const Pulsetide& p) {
  char s[64];
  p.GetPersistedPeerName(s);
  return s;
}
std::string Name(const Pulsetide& p) {
  char s[64];
  p.GetInstanceName(s);
  return s;
}

// Each test gets its own "state" registry; Make joins instances to it.
class StateTest : public testing::Test {
 protected:
  std::unique_ptr<Pulsetide> Make() { return MakeInstance(mReg.Name()); }
  ScopedRegistry mReg{"state"};
};

// 184 = 8 header + 128 names + 8 editor size + 40 parameters; 720x320 is the default editor size.
TEST_F(StateTest, FreshInstanceSavesTheDefault184Bytes) {
  auto p = Make();
  iplug::IByteChunk chunk;
  ASSERT_TRUE(p->SerializeState(chunk));
  ASSERT_EQ(chunk.Size(), 184);
  const ChunkBuilder expected =
      ChunkBuilder().Current("", "", 720, 320).Params(0.5, 5.0, 80.0, 0.0, 2.0);
  EXPECT_EQ(std::memcmp(chunk.GetData(), expected.chunk.GetData(), 184), 0);
  // Pins the magic to these four bytes at the chunk start, as Int writes it.
  const uint8_t magic[4] = {0x47, 0x50, 0x54, 0x50};
  EXPECT_EQ(std::memcmp(chunk.GetData(), magic, 4), 0);
}

TEST_F(StateTest, RoundTripCarriesNamesSizeAndParameters) {
  auto a = Make();
  a->SetInstanceName("Kick Bus");
  a->SetPersistedPeerName(std::string(63, 'p').c_str());
  a->SetEditorSize(1080, 480);
  SetParam(*a, kSensitivity, 0.75);
  SetParam(*a, kAttack, 12.3);
  SetParam(*a, kRelease, 450.0);
  SetParam(*a, kMix, -4.5);
  SetParam(*a, kRole, Receiver);
  iplug::IByteChunk chunk;
  ASSERT_TRUE(a->SerializeState(chunk));

  auto b = Make();
  // The return value is the offset just past the data read, here the whole 184-byte chunk.
  EXPECT_EQ(b->UnserializeState(chunk, 0), 184);
  EXPECT_EQ(Name(*b), "Kick Bus");
  EXPECT_TRUE(b->NameIsSet());
  EXPECT_EQ(Peer(*b), std::string(63, 'p'));
  EXPECT_EQ(b->GetEditorWidth(), 1080);
  EXPECT_EQ(b->GetEditorHeight(), 480);
  // Exact equality shows the parameter keeps the double, while the processor gets a float.
  EXPECT_EQ(b->GetParam(kAttack)->Value(), 12.3);
  EXPECT_EQ(b->GetRole(), Receiver);
  EXPECT_FLOAT_EQ(b->Processor().attackMs, 12.3f);
  EXPECT_FLOAT_EQ(b->Processor().releaseMs, 450.0f);
  EXPECT_FLOAT_EQ(b->Processor().sensitivity, 0.75f);
  EXPECT_FLOAT_EQ(b->Processor().mixDb, -4.5f);
  RawRegistry raw(mReg.Name());
  EXPECT_STREQ(raw.Slot(b->Shm().SlotIndex()).displayName, "Kick Bus");
  EXPECT_EQ(raw.Slot(b->Shm().SlotIndex()).role, Receiver);

  // Saving again writes the restored name back: it counts as user-given.
  iplug::IByteChunk again;
  ASSERT_TRUE(b->SerializeState(again));
  EXPECT_EQ(std::memcmp(again.GetData(), chunk.GetData(), 184), 0);
}

// An empty stored name leaves b's own default name in place, still not set. An empty stored peer
// clears b's peer, and the stored 720x320 replaces 900x400.
TEST_F(StateTest, DefaultChunkKeepsTheOwnDefaultNameAndClearsThePeer) {
  auto a = Make();
  iplug::IByteChunk chunk;
  a->SerializeState(chunk);
  auto b = Make();
  const std::string ownName = Name(*b);
  b->SetPersistedPeerName("Someone");
  b->SetEditorSize(900, 400);
  EXPECT_EQ(b->UnserializeState(chunk, 0), 184);
  EXPECT_EQ(Name(*b), ownName);
  EXPECT_FALSE(b->NameIsSet());
  EXPECT_EQ(Peer(*b), "");
  EXPECT_EQ(b->GetEditorWidth(), 720);
  EXPECT_EQ(b->GetEditorHeight(), 320);
}

// A zero in the expected fields means the stored size is refused and the previous one is kept.
struct SizeCase {
  int width, height;
  int expectedWidth, expectedHeight;  // 0: unchanged
};

TEST_F(StateTest, EditorSizeRules) {
  // A stored width inside 100..8000 (with a height inside it too) is taken within the editor's
  // resize limits, 432 to 2160 wide; the height follows from the aspect ratio.
  const SizeCase cases[] = {{100, 320, 432, 192},    {431, 320, 432, 192},
                            {432, 320, 432, 192},    {1080, 320, 1080, 480},
                            {2160, 320, 2160, 960},  {2161, 320, 2160, 960},
                            {8000, 8000, 2160, 960}, {720, 5000, 720, 320},
                            {99, 320, 0, 0},         {8001, 320, 0, 0},
                            {720, 99, 0, 0},         {720, 8001, 0, 0},
                            {-720, 320, 0, 0},       {INT32_MAX, INT32_MAX, 0, 0},
                            {INT32_MIN, 320, 0, 0}};
  // A fresh instance at 555x246 per case lets a refused size show as unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    auto p = Make();
    p->SetEditorSize(555, 246);
    // Trace: 1080 lies within the limits, so it is kept, and its height is 1080*320/720 = 480. For
    // 720x5000 the height only has to lie in 100..8000; the aspect then gives 320.
    const ChunkBuilder b =
        ChunkBuilder().Current("", "", c.width, c.height).Params(0.1, 1.0, 10.0, 1.0, 0.0);
    EXPECT_EQ(p->UnserializeState(b.chunk, 0), 184);
    EXPECT_EQ(p->GetEditorWidth(), c.expectedWidth ? c.expectedWidth : 555);
    EXPECT_EQ(p->GetEditorHeight(), c.expectedHeight ? c.expectedHeight : 246);
    EXPECT_EQ(p->GetParam(kSensitivity)->Value(), 0.1);  // parameters are read in every case
  }
  // The optional size after a legacy chunk follows the same limits.
  ChunkBuilder legacy = ChunkBuilder().Name("Old").Name("").Params(0.2, 2.0, 20.0, -2.0, 0.0);
  legacy.Int(8000).Int(8000);
  auto p = Make();
  EXPECT_EQ(p->UnserializeState(legacy.chunk, 0), 176);
  EXPECT_EQ(p->GetEditorWidth(), 2160);
  EXPECT_EQ(p->GetEditorHeight(), 960);
}

// Role 0.0 maps to Sender. With no size after the legacy data, the default width 720 stays.
TEST_F(StateTest, LegacyChunks) {
  const ChunkBuilder legacy =
      ChunkBuilder().Name("Old Name").Name("Old Peer").Params(0.2, 2.0, 20.0, -2.0, 0.0);
  {
    auto p = Make();
    EXPECT_EQ(p->UnserializeState(legacy.chunk, 0), 168);
    EXPECT_EQ(Name(*p), "Old Name");
    EXPECT_EQ(Peer(*p), "Old Peer");
    EXPECT_EQ(p->GetRole(), Sender);
    EXPECT_EQ(p->GetEditorWidth(), 720);
  }
  {
    ChunkBuilder sized = legacy;
    sized.Int(900).Int(400);
    auto p = Make();
    // The trailing width and height are consumed, so the read ends at 176.
    EXPECT_EQ(p->UnserializeState(sized.chunk, 0), 176);
    EXPECT_EQ(p->GetEditorWidth(), 900);
    EXPECT_EQ(p->GetEditorHeight(), 400);
  }
  for (int32_t flag : {0, 1}) {
    // A bypass flag after a legacy chunk is never taken for a width.
    ChunkBuilder flagged = legacy;
    // A flag of 0 or 1 is outside 100..8000, so it is not read as a width. The 8 bytes stay unread
    // and the result is 168.
    flagged.Int(flag).Int(0);
    auto p = Make();
    EXPECT_EQ(p->UnserializeState(flagged.chunk, 0), 168);
    EXPECT_EQ(p->GetEditorWidth(), 720);
  }
  {
    // Bytes after a name's NUL carry no meaning; a value on the edge of its range is plausible.
    ChunkBuilder b;
    // The NUL sits at index 4; indices 5..63 hold 'x'. The parameters sit on the edges of their
    // ranges.
    char field[64] = "Edge";
    std::memset(field + 5, 'x', 59);
    b.chunk.PutBytes(field, 64);
    b.Name("").Params(1.0, 0.1, 2000.0, -24.0, 2.0);
    auto p = Make();
    EXPECT_EQ(p->UnserializeState(b.chunk, 0), 168);
    EXPECT_EQ(Name(*p), "Edge");
    EXPECT_EQ(p->GetParam(kMix)->Value(), -24.0);
  }
}

TEST_F(StateTest, ValuesOutOfRangeAreClamped) {
  const ChunkBuilder b =
      ChunkBuilder().Current("", "", 720, 320).Params(-1.0, 0.0, 1e9, -100.0, 1.6);
  auto p = Make();
  EXPECT_EQ(p->UnserializeState(b.chunk, 0), 184);
  EXPECT_EQ(p->GetParam(kSensitivity)->Value(), 0.0);
  EXPECT_EQ(p->GetParam(kAttack)->Value(), 0.1);
  EXPECT_EQ(p->GetParam(kRelease)->Value(), 2000.0);
  EXPECT_EQ(p->GetParam(kMix)->Value(), -24.0);
  EXPECT_EQ(p->GetParam(kRole)->Value(), 2.0);  // rounded to the step, then clamped
  EXPECT_EQ(p->GetRole(), Both);
  EXPECT_FLOAT_EQ(p->Processor().sensitivity, 0.0f);
}

// Everything a state load can change, as the instance and its registry slot show it.
struct Observed {
  std::string name, peer, slotName;
  bool nameSet = false;
  int width = 0, height = 0, role = 0, slotRole = 0;
  uint64_t slotParamSerial = 0;
  double params[kNumParams] = {};
  float sensitivity = 0, attackMs = 0, releaseMs = 0, mixDb = 0;

  Observed(Pulsetide& p, RawRegistry& raw)
      : name(Name(p)),
        peer(Peer(p)),
        nameSet(p.NameIsSet()),
        width(p.GetEditorWidth()),
        height(p.GetEditorHeight()),
        role(p.GetRole()),
        sensitivity(p.Processor().sensitivity),
        attackMs(p.Processor().attackMs),
        releaseMs(p.Processor().releaseMs),
        mixDb(p.Processor().mixDb) {
    const RegistrySlot& slot = raw.Slot(p.Shm().SlotIndex());
    slotName = slot.displayName;
    slotRole = slot.role;
    slotParamSerial = slot.paramSerial;
    for (int i = 0; i < kNumParams; ++i) params[i] = p.GetParam(i)->Value();
  }
  bool operator==(const Observed&) const = default;
};

// Lets gtest print both sides when an Observed comparison fails.
std::ostream& operator<<(std::ostream& os, const Observed& o) {
  os << "name '" << o.name << "' (set " << o.nameSet << ") peer '" << o.peer << "' slot '"
     << o.slotName << "' role " << o.role << "/" << o.slotRole << " serial " << o.slotParamSerial
     << " editor " << o.width << "x" << o.height << " params";
  for (double v : o.params) os << " " << v;
  return os << " follower " << o.sensitivity << " " << o.attackMs << " " << o.releaseMs << " "
            << o.mixDb;
}

// Every refused load returns -1 and must leave the instance and its slot exactly as they were.
TEST_F(StateTest, RefusedStatesChangeNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A complete, valid state that would change every field, and cuts of it.
  const ChunkBuilder full =
      ChunkBuilder().Current("New Name", "New Peer", 900, 400).Params(0.9, 9.0, 90.0, 24.0, 1.0);
  // The first size bytes of full.
  const auto cut = [&](int size) {
    ChunkBuilder b;
    b.chunk.PutBytes(full.chunk.GetData(), size);
    return b;
  };
  // A current-format chunk with a chosen version and parameters; the other fields match full.
  const auto current = [](int32_t version, double s, double a, double r, double m, double role) {
    return ChunkBuilder()
        .Int(Pulsetide::kStateMagic)
        .Int(version)
        .Name("New Name")
        .Name("New Peer")
        .Int(900)
        .Int(400)
        .Params(s, a, r, m, role);
  };
  const auto legacy = [](const std::string& name, const std::string& peer, double s, double a,
                         double r, double m, double role) {
    return ChunkBuilder().Name(name).Name(peer).Params(s, a, r, m, role);
  };
  // Flipping the low bit of the first byte breaks the magic.
  ChunkBuilder wrongMagic = full;
  wrongMagic.chunk.GetData()[0] ^= 0x01;
  // The bytes cycle through 'A'..'Z' and hold no zero byte, so no name field in them is
  // terminated.
  ChunkBuilder garbage;
  for (int i = 0; i < 184; ++i) {
    const uint8_t byte = static_cast<uint8_t>(0x41 + i % 26);
    garbage.chunk.PutBytes(&byte, 1);
  }
  // 64 'n' bytes with no NUL. In a legacy chunk this is refused, while a current-format chunk cuts
  // it to 63.
  ChunkBuilder unterminatedName;
  const std::string letters(64, 'n');
  unterminatedName.chunk.PutBytes(letters.data(), 64);
  unterminatedName.Name("").Params(0.5, 5.0, 80.0, 0.0, 2.0);
  ChunkBuilder unterminatedPeer = ChunkBuilder().Name("Old");
  unterminatedPeer.chunk.PutBytes(letters.data(), 64);
  unterminatedPeer.Params(0.5, 5.0, 80.0, 0.0, 2.0);

  struct Case {
    const char* what;
    ChunkBuilder chunk;
    int start = 0;
  };
  // The cut points fall at the field edges: magic 4, version 8, name 72, names 136, header 144,
  // each value 8 more. Only version 1 is accepted. NaN and infinities are refused even though
  // finite out-of-range values are clamped.
  const Case cases[] = {
      {"empty", cut(0)},
      {"3 bytes", cut(3)},
      {"magic only", cut(4)},
      {"inside the version", cut(7)},
      {"version only", cut(8)},
      {"inside the name", cut(71)},
      {"name only", cut(72)},
      {"100 bytes", cut(100)},
      {"names only", cut(136)},
      {"inside the height", cut(143)},
      {"header only", cut(144)},
      {"one value", cut(152)},
      {"four values", cut(176)},
      {"183 bytes", cut(183)},
      {"start before the chunk", full, -1},
      {"start inside the chunk", full, 100},
      {"start at the end", full, 184},
      {"version 0", current(0, 0.9, 9.0, 90.0, 24.0, 1.0)},
      {"version 2", current(2, 0.9, 9.0, 90.0, 24.0, 1.0)},
      {"version -1", current(-1, 0.9, 9.0, 90.0, 24.0, 1.0)},
      {"NaN sensitivity", current(1, nan, 9.0, 90.0, 24.0, 1.0)},
      {"infinite mix", current(1, 0.9, 9.0, 90.0, inf, 1.0)},
      {"minus infinite role", current(1, 0.9, 9.0, 90.0, 24.0, -inf)},
      {"wrong magic", wrongMagic},
      {"184 bytes of letters", garbage},
      {"legacy, unterminated name", unterminatedName},
      {"legacy, unterminated peer", unterminatedPeer},
      {"legacy, NaN attack", legacy("Old", "", 0.5, nan, 80.0, 0.0, 2.0)},
      {"legacy, mix above range", legacy("Old", "", 0.5, 5.0, 80.0, 24.5, 2.0)},
      {"legacy, sensitivity below range", legacy("Old", "", -0.1, 5.0, 80.0, 0.0, 2.0)},
      {"legacy, role above range", legacy("Old", "", 0.5, 5.0, 80.0, 0.0, 3.0)},
      {"legacy, 167 bytes",
       [&] {
         // One byte short of the 168-byte legacy layout.
         ChunkBuilder b;
         const ChunkBuilder whole = legacy("Old", "", 0.5, 5.0, 80.0, 0.0, 2.0);
         b.chunk.PutBytes(whole.chunk.GetData(), 167);
         return b;
       }()},
      {"magic bytes starting a legacy name",
       legacy("GPTP and more", "x", 0.2, 2.0, 20.0, -2.0, 0.0)},
  };
  auto keeper = Make();  // keeps the registry in place
  // RawRegistry opens with open_only, so the segment must exist; keeper holds it while loop
  // instances come and go.
  RawRegistry raw(mReg.Name());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = Make();
    // Every field is moved away from both its default and full's values, so a partial load would
    // show.
    p->SetInstanceName("Before");
    p->SetPersistedPeerName("Before Peer");
    p->SetEditorSize(555, 246);
    SetParam(*p, kSensitivity, 0.25);
    SetParam(*p, kAttack, 42.0);
    SetParam(*p, kRelease, 420.0);
    SetParam(*p, kMix, -6.0);
    SetParam(*p, kRole, Sender);
    const Observed before(*p, raw);
    EXPECT_EQ(p->UnserializeState(c.chunk.chunk, c.start), -1);
    EXPECT_EQ(Observed(*p, raw), before);
  }
  // A cut anywhere is refused the same way.
  for (int size = 0; size < 184; ++size) {
    SCOPED_TRACE(size);
    auto p = Make();
    p->SetInstanceName("Before");
    const Observed before(*p, raw);
    EXPECT_EQ(p->UnserializeState(cut(size).chunk, 0), -1);
    EXPECT_EQ(Observed(*p, raw), before);
  }
  // A fresh instance takes the whole state.
  auto p = Make();
  EXPECT_EQ(p->UnserializeState(full.chunk, 0), 184);
  EXPECT_EQ(Name(*p), "New Name");
  EXPECT_EQ(p->GetParam(kMix)->Value(), 24.0);
}

// A current-format chunk whose two names are 64 bytes with no NUL is accepted, with each name cut
// to 63 bytes.
TEST_F(StateTest, UnterminatedNamesAreCutTo63Bytes) {
  ChunkBuilder b;
  b.Int(Pulsetide::kStateMagic).Int(1);
  const std::string full(64, 'n');
  b.chunk.PutBytes(full.data(), 64);
  b.chunk.PutBytes(full.data(), 64);
  b.Int(720).Int(320).Params(0.5, 5.0, 80.0, 0.0, 2.0);
  auto p = Make();
  EXPECT_EQ(p->UnserializeState(b.chunk, 0), 184);
  EXPECT_EQ(Name(*p), std::string(63, 'n'));
  EXPECT_EQ(Peer(*p), std::string(63, 'n'));
}

}  // namespace
}  // namespace pulsetide::test
