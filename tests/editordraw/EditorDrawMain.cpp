// The editor drawing tests. Frames are compared with the reference images in reference/.
// After an intended change of the picture, look at the frames the tests write into
// <build>/tests/editordraw/frames/, then store them as the new references with:
//   build/release/tests/editordraw/editordraw_tests --write-references
// and look at the changed files in reference/ before committing them.

#include <gtest/gtest.h>

#include <cstring>

#include "EditorDrawTestUtil.h"

namespace pulsetide::test {
bool gWriteReferences = false;
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--write-references") == 0) pulsetide::test::gWriteReferences = true;
  }
  return RUN_ALL_TESTS();
}
