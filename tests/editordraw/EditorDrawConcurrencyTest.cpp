// Editors of several instances paint on their own UI threads at once; they share the process's
// font face and nothing else.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "EditorDrawTestUtil.h"

namespace pulsetide::test {
namespace {

TEST(EditorDrawConcurrency, PaintersOnSeveralThreads) {
  EditorFrameState s = DefaultState();
  s.scope = GrooveScope();
  s.hover = kHitScope;
  const Frame expected = Render(s);

  constexpr int kThreads = 4;
  std::vector<Frame> frames(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      EditorPainter painter;  // finds and loads the font concurrently with the others
      EditorFrameState mine = s;
      for (int frame = 0; frame < 30; ++frame) {
        mine.params[0] = 0.01 * frame;
        mine.hover = frame % 2 == 0 ? kHitScope : kHitPeer;
        painter.Paint(mine);
      }
      painter.Paint(s);
      frames[static_cast<size_t>(t)] = Snapshot(painter);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Frame& f : frames) EXPECT_EQ(f, expected);
}

}  // namespace
}  // namespace pulsetide::test
