// The persisted state chunk: layout, restore, legacy chunks, truncation and bad values.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "PulsetideTestUtil.h"

namespace pulsetide::test {
namespace {

// Builds chunks byte by byte.
struct ChunkBuilder {
  iplug::IByteChunk chunk;
  ChunkBuilder& Int(int32_t v) {
    chunk.Put(&v);
    return *this;
  }
  ChunkBuilder& Real(double v) {
    chunk.Put(&v);
    return *this;
  }
  ChunkBuilder& Name(const std::string& s) {
    char field[64] = {};
    std::memcpy(field, s.data(), std::min<size_t>(s.size(), 64));
    chunk.PutBytes(field, 64);
    return *this;
  }
  ChunkBuilder& Params(double s, double a, double r, double m, double role) {
    return Real(s).Real(a).Real(r).Real(m).Real(role);
  }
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

class StateTest : public testing::Test {
 protected:
  std::unique_ptr<Pulsetide> Make() { return MakeInstance(mReg.Name()); }
  ScopedRegistry mReg{"state"};
};

TEST_F(StateTest, FreshInstanceSavesTheDefault184Bytes) {
  auto p = Make();
  iplug::IByteChunk chunk;
  ASSERT_TRUE(p->SerializeState(chunk));
  ASSERT_EQ(chunk.Size(), 184);
  const ChunkBuilder expected =
      ChunkBuilder().Current("", "", 720, 320).Params(0.5, 5.0, 80.0, 0.0, 2.0);
  EXPECT_EQ(std::memcmp(chunk.GetData(), expected.chunk.GetData(), 184), 0);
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
  EXPECT_EQ(b->UnserializeState(chunk, 0), 184);
  EXPECT_EQ(Name(*b), "Kick Bus");
  EXPECT_TRUE(b->NameIsSet());
  EXPECT_EQ(Peer(*b), std::string(63, 'p'));
  EXPECT_EQ(b->GetEditorWidth(), 1080);
  EXPECT_EQ(b->GetEditorHeight(), 480);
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

struct SizeCase {
  int width, height;
  int expectedWidth, expectedHeight;  // 0: unchanged
};

TEST_F(StateTest, EditorSizeRules) {
  const SizeCase cases[] = {{100, 320, 100, 44},   {8000, 320, 8000, 3556}, {1080, 320, 1080, 480},
                            {720, 5000, 720, 320}, {99, 320, 0, 0},         {8001, 320, 0, 0},
                            {720, 99, 0, 0},       {720, 8001, 0, 0},       {-720, 320, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    auto p = Make();
    p->SetEditorSize(555, 246);
    const ChunkBuilder b =
        ChunkBuilder().Current("", "", c.width, c.height).Params(0.1, 1.0, 10.0, 1.0, 0.0);
    EXPECT_EQ(p->UnserializeState(b.chunk, 0), 184);
    EXPECT_EQ(p->GetEditorWidth(), c.expectedWidth ? c.expectedWidth : 555);
    EXPECT_EQ(p->GetEditorHeight(), c.expectedHeight ? c.expectedHeight : 246);
    EXPECT_EQ(p->GetParam(kSensitivity)->Value(), 0.1);  // parameters are read in every case
  }
}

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
    EXPECT_EQ(p->UnserializeState(sized.chunk, 0), 176);
    EXPECT_EQ(p->GetEditorWidth(), 900);
    EXPECT_EQ(p->GetEditorHeight(), 400);
  }
  for (int32_t flag : {0, 1}) {
    // A bypass flag after a legacy chunk is never taken for a width.
    ChunkBuilder flagged = legacy;
    flagged.Int(flag).Int(0);
    auto p = Make();
    EXPECT_EQ(p->UnserializeState(flagged.chunk, 0), 168);
    EXPECT_EQ(p->GetEditorWidth(), 720);
  }
  {
    // A legacy chunk whose name starts with the magic bytes reads as the current layout.
    const ChunkBuilder magicName =
        ChunkBuilder().Name("GPTP and more").Name("x").Params(0.2, 2.0, 20.0, -2.0, 0.0);
    auto p = Make();
    const std::string ownName = Name(*p);
    const int r = p->UnserializeState(magicName.chunk, 0);
    EXPECT_EQ(r, -1);  // 168 bytes read as the current layout stop inside the parameters
    EXPECT_NE(Name(*p), "GPTP and more");
  }
}

TEST_F(StateTest, ShortChunksChangeNothingButStillAnnounceEveryParameter) {
  for (int size = 0; size <= 3; ++size) {
    auto p = Make();
    SetParam(*p, kAttack, 42.0);
    RawRegistry raw(mReg.Name());
    const uint64_t serial = raw.Slot(p->Shm().SlotIndex()).paramSerial;
    iplug::IByteChunk chunk;
    chunk.PutBytes("\x47\x50\x54", size);
    EXPECT_EQ(p->UnserializeState(chunk, 0), -1);
    EXPECT_EQ(p->GetParam(kAttack)->Value(), 42.0);
    // Four continuous parameters announced, each publishing the values again.
    EXPECT_EQ(raw.Slot(p->Shm().SlotIndex()).paramSerial, serial + 4);
  }
}

TEST_F(StateTest, TruncationAtEveryOffsetNeverReadsPastTheEnd) {
  const ChunkBuilder full =
      ChunkBuilder().Current("Name", "Peer", 900, 400).Params(0.9, 9.0, 90.0, 9.0, 1.0);
  for (int size = 0; size < 184; ++size) {
    SCOPED_TRACE(size);
    auto p = Make();
    iplug::IByteChunk cut;
    cut.PutBytes(full.chunk.GetData(), size);
    EXPECT_EQ(p->UnserializeState(cut, 0), -1);
    // Names apply once their whole field is present; parameters once each value is.
    EXPECT_EQ(Name(*p) == "Name", size >= 72);
    EXPECT_EQ(Peer(*p) == "Peer", size >= 136);
    EXPECT_EQ(p->GetEditorWidth() == 900, size >= 144);
    EXPECT_EQ(p->GetParam(kSensitivity)->Value() == 0.9, size >= 152);
    EXPECT_EQ(p->GetParam(kMix)->Value() == 9.0, size >= 176);
    EXPECT_EQ(p->GetParam(kRole)->Value(), 2.0);
    // The post-restore step does not run for an incomplete state.
    EXPECT_EQ(p->GetRole(), Both);
  }
  // A start position inside or past the chunk, or negative.
  auto p = Make();
  for (int start : {-1, 100, 184, 1000}) EXPECT_EQ(p->UnserializeState(full.chunk, start), -1);
}

TEST_F(StateTest, ValuesOutOfRangeAreClampedAndNonNumbersTakeTheDefault) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const ChunkBuilder b =
      ChunkBuilder().Current("", "", 720, 320).Params(nan, -inf, 1e9, -100.0, 1.6);
  auto p = Make();
  EXPECT_EQ(p->UnserializeState(b.chunk, 0), 184);
  EXPECT_EQ(p->GetParam(kSensitivity)->Value(), 0.5);
  EXPECT_EQ(p->GetParam(kAttack)->Value(), 5.0);
  EXPECT_EQ(p->GetParam(kRelease)->Value(), 2000.0);
  EXPECT_EQ(p->GetParam(kMix)->Value(), -24.0);
  EXPECT_EQ(p->GetParam(kRole)->Value(), 2.0);  // rounded to the step, then clamped
  EXPECT_EQ(p->GetRole(), Both);
  EXPECT_FLOAT_EQ(p->Processor().sensitivity, 0.5f);
}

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
