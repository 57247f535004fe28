// The layout tables and the texts of a frame.

#include <gtest/gtest.h>

#include "EditorDrawTestUtil.h"

namespace pulsetide::test {
namespace {

TEST(EditorLayout, Placeholder) {
  EXPECT_EQ(HitTest(0, 0), kHitNone);
}

}  // namespace
}  // namespace pulsetide::test
