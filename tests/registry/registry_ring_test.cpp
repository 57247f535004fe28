// Ring arithmetic of the envelope rings, on a slot of our own and through a member's slot.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "PulsetideSHM.h"
#include "RegistryTestSupport.h"

namespace pulsetide::test {
namespace {

// Distinct, recognisable point values.
std::vector<float> Points(int count, float base) {
  std::vector<float> p(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) p[static_cast<std::size_t>(i)] = base + static_cast<float>(i);
  return p;
}

struct WriteCase {
  uint32_t writeCount;
  int count;
  uint32_t expectedCount;
  // Ring positions that the points fill, in order.
  std::vector<std::pair<uint32_t, uint32_t>> ranges;  // [first, last] inclusive
};

class RingWriteTest : public ::testing::TestWithParam<WriteCase> {};

// Starts from a zeroed slot so that every ring position a write does not touch must still read
// 0.0f, and presets writeCount to place the write anywhere in the ring, including just before the
// 32-bit count wraps.
TEST_P(RingWriteTest, FillsThePositionsAfterWriteCount) {
  const WriteCase& c = GetParam();
  auto slot = std::make_unique<RegistrySlot>();
  std::memset(static_cast<void*>(slot.get()), 0, sizeof(RegistrySlot));
  slot->writeCount = c.writeCount;
  const std::vector<float> points = Points(c.count, 1.0f);
  RingWrite(*slot, points.data(), c.count);
  EXPECT_EQ(slot->writeCount, c.expectedCount);

  // Builds the expected ring by walking the listed ranges in order and taking successive points
  // from k.
  std::vector<float> expected(kRingLength, 0.0f);
  // When more points are written than the ring holds, only the newest kRingLength survive. For
  // example, 10000 points into an 8192-position ring start k at 1808, so points 0 to 1807 appear
  // nowhere.
  std::size_t k = points.size() > static_cast<std::size_t>(kRingLength)
                      ? points.size() - static_cast<std::size_t>(kRingLength)
                      : 0;
  for (const auto& [first, last] : c.ranges) {
    for (uint32_t pos = first; pos <= last; ++pos) expected[pos] = points[k++];
  }
  // The ranges must account for exactly the surviving points, no more and no fewer.
  EXPECT_EQ(k, points.size());
  for (int pos = 0; pos < kRingLength; ++pos) {
    ASSERT_EQ(slot->ring[pos], expected[static_cast<std::size_t>(pos)]) << "position " << pos;
  }
}

// Worked cases. From 8100, 256 points fill 92 positions, 8100 to 8191, then 164 positions, 0 to
// 163. From 4294967290, which is 2^32 minus 6 and so position 8186, 10 points fill 8186 to 8191
// and then 0 to 3, and the count wraps to 4. From 5, with 10000 points, point 1808 lands at (5 +
// 1808) & 8191 = 1813.
INSTANTIATE_TEST_SUITE_P(
    Ring, RingWriteTest,
    ::testing::Values(WriteCase{0, 0, 0, {}}, WriteCase{0, 256, 256, {{0, 255}}},
                      WriteCase{8100, 256, 8356, {{8100, 8191}, {0, 163}}},
                      WriteCase{4294967290u, 10, 4, {{8186, 8191}, {0, 3}}},
                      // More points than the ring holds: the newest 8192 survive, in place.
                      WriteCase{5, 10000, 10005, {{1813, 8191}, {0, 1812}}}));

TEST(RingRead, NewestPointsOldestFirst) {
  auto slot = std::make_unique<RegistrySlot>();
  std::memset(static_cast<void*>(slot.get()), 0, sizeof(RegistrySlot));

  // Right after a claim: 6000 zeros.
  std::vector<float> out(6000, -1.0f);
  RingRead(*slot, out.data(), 6000);
  for (float v : out) ASSERT_EQ(v, 0.0f);

  // After 100 points: the last 100 are those points, the first 5900 zeros.
  const std::vector<float> points = Points(100, 10.0f);
  RingWrite(*slot, points.data(), 100);
  // Reading 6000 after 100 writes starts at position (100 − 6000) mod 8192 = 2292. The 5900
  // positions it passes before 0 were never written, so they still hold zeros.
  RingRead(*slot, out.data(), 6000);
  for (int j = 0; j < 5900; ++j) ASSERT_EQ(out[static_cast<std::size_t>(j)], 0.0f) << j;
  for (int j = 0; j < 100; ++j) {
    ASSERT_EQ(out[static_cast<std::size_t>(5900 + j)], points[static_cast<std::size_t>(j)]);
  }
}

TEST(RingRead, ContinuesAcrossTheWrapOfWriteCount) {
  auto slot = std::make_unique<RegistrySlot>();
  std::memset(static_cast<void*>(slot.get()), 0, sizeof(RegistrySlot));
  // Six short of the wrap, 20 points leave writeCount at 14. The read must step back across the
  // wrap, in modular arithmetic, to return the points in their original order.
  slot->writeCount = 4294967290u;
  const std::vector<float> points = Points(20, 1.0f);
  RingWrite(*slot, points.data(), 20);
  EXPECT_EQ(slot->writeCount, 14u);
  std::vector<float> out(20);
  RingRead(*slot, out.data(), 20);
  EXPECT_EQ(out, points);
}

TEST(RingRead, CountsBeyondTheRingRepeatPositionsAndStayInTheBuffer) {
  auto slot = std::make_unique<RegistrySlot>();
  std::memset(static_cast<void*>(slot.get()), 0, sizeof(RegistrySlot));
  const std::vector<float> points = Points(kRingLength, 1.0f);
  RingWrite(*slot, points.data(), kRingLength);
  // A count longer than the ring makes the read revisit positions with period kRingLength. The
  // extra sentinel element past n shows that exactly n values are written.
  const int n = kRingLength + 1000;
  std::vector<float> out(static_cast<std::size_t>(n) + 1, -7.0f);
  RingRead(*slot, out.data(), n);
  for (int j = 0; j + kRingLength < n; ++j) {
    ASSERT_EQ(out[static_cast<std::size_t>(j)], out[static_cast<std::size_t>(j + kRingLength)]);
  }
  EXPECT_EQ(out[static_cast<std::size_t>(n - 1)], points.back());
  EXPECT_EQ(out[static_cast<std::size_t>(n)], -7.0f);  // one past the count is untouched

  std::vector<float> untouched(4, -7.0f);
  // Zero and negative counts must leave the buffer as it was.
  RingRead(*slot, untouched.data(), 0);
  RingRead(*slot, untouched.data(), -5);
  for (float v : untouched) EXPECT_EQ(v, -7.0f);
}

// The same arithmetic through a member's PublishEnvelope, seen in the segment's bytes.
TEST(RingThroughMember, PublishEnvelopeWritesAtTheDocumentedOffsets) {
  const SegmentCleaner segment(UniqueSegmentName("ring"));
  PulsetideSHM member(segment.CName());
  member.Open();
  ASSERT_TRUE(member.IsOpen());
  RawSegment raw(segment.Name());
  // SlotFieldOffset turns a field offset within slot 0 into a byte offset within the segment. The
  // assertion pins that layout, so a change to the layout fails here before any ring check runs.
  const std::size_t ring = SlotFieldOffset(0, offsetof(RegistrySlot, ring));
  const std::size_t writeCount = SlotFieldOffset(0, offsetof(RegistrySlot, writeCount));
  ASSERT_EQ(writeCount, 32888u);

  // Sets the count through raw bytes so that the member's own publish starts six positions before
  // the wrap.
  raw.Write<uint32_t>(writeCount, 4294967290u);
  const std::vector<float> points = Points(10, 100.0f);
  member.PublishEnvelope(points.data(), 10, 0.0f, 0.0f, 0.0f);
  EXPECT_EQ(raw.Read<uint32_t>(writeCount), 4u);
  // Each point takes 4 bytes, so ring position p sits at ring + 4p.
  for (int k = 0; k < 6; ++k) EXPECT_EQ(raw.Read<float>(ring + 4u * (8186u + k)), points[k]);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(raw.Read<float>(ring + 4u * k), points[6 + k]);

  PulsetideSHM::UISnapshot out;
  std::vector<float> scope(10);
  // The local scope copies the newest 10 points, oldest first, so it equals what was just
  // published.
  ASSERT_TRUE(member.SnapshotForUI(out, nullptr, scope.data(), 10, nullptr, 0));
  EXPECT_TRUE(out.hasLocalScope);
  EXPECT_EQ(scope, points);
}

// Copies of a range of point numbers into a smaller ring numbered the same way.
struct CopyCase {
  const char* what;
  uint32_t from, to, dstLength;
  uint32_t expectedCopied;
  uint32_t firstCopied;  // the oldest point number copied
};

TEST(RingCopyRange, CopiesTheRangeToTheSameNumbersInTheSmallerRing) {
  auto slot = std::make_unique<RegistrySlot>();
  std::memset(static_cast<void*>(slot.get()), 0, sizeof(RegistrySlot));
  const CopyCase cases[] = {
      {"a few points", 100, 121, 4096, 21, 100},
      {"nothing new", 500, 500, 4096, 0, 0},
      {"across the end of both rings", 8180, 8200, 4096, 20, 8180},
      {"across the wrap of the count", 4294967290u, 10, 8192, 16, 4294967290u},
      {"more than the smaller ring holds: the newest", 0, 10000, 4096, 4096, 10000 - 4096},
      {"a count that went back: the newest", 9000, 100, 1024, 1024, 100u - 1024u},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each ring position holds the low bits of the point number last written there.
    for (uint32_t k = 0; k < static_cast<uint32_t>(kRingLength); ++k)
      slot->ring[(c.to - 1 - k) & kRingMask] = static_cast<float>((c.to - 1 - k) & 0xFFFFF);
    std::vector<float> dst(c.dstLength, -1.0f);
    EXPECT_EQ(RingCopyRange(slot->ring, c.from, c.to, dst.data(), c.dstLength), c.expectedCopied);
    for (uint32_t k = 0; k < c.dstLength; ++k) {
      const uint32_t number = c.firstCopied + k;
      // Positions that were not copied keep their −1 sentinel.
      const float v = dst[number & (c.dstLength - 1)];
      if (k < c.expectedCopied)
        ASSERT_EQ(v, static_cast<float>(number & 0xFFFFF)) << k;
      else
        ASSERT_EQ(v, -1.0f) << k;  // the rest is untouched
    }
  }
}

}  // namespace
}  // namespace pulsetide::test
