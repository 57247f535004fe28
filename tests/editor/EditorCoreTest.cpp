// The editor linked into a test program with the plug-in: the size rules, the queue to the
// host's main thread, and (under an X server, see RunUnderXvfb.sh) an open editor among the
// audio thread and other instances, for ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "PulsetideTestUtil.h"
// After the others: Xlib's macros.
#include <X11/Xlib.h>

namespace pulsetide::test {
namespace {

// ---- The size the editor opens at, and the size the host is told ----

TEST(EditorRules, OpenSizeFromTheStoredSizeAndTheScale) {
  struct Case {
    int storedW, storedH;
    float hostScale;  // 0: none
    int w, h;
  };
  const Case cases[] = {
      {720, 320, 0.0f, 720, 320},    // the configured size, no scale
      {0, 0, 0.0f, 720, 320},        // a stored side of 0 or less: the configured size
      {-5, 320, 1.5f, 1080, 480},    // ... which is then scaled
      {720, 320, 1.5f, 1080, 480},   // the design size at 1.5
      {720, 320, 1.05f, 720, 320},   // 1.05 and below: unscaled
      {720, 320, 1.06f, 763, 339},   // just above
      {720, 320, 4.0f, 2160, 960},   // limited to the largest allowed size
      {1000, 444, 2.0f, 1000, 444},  // any other size opens as stored
      {720, 321, 2.0f, 720, 321},    // ... even one pixel away
      {720, 320, -1.0f, 720, 320},   // no usable host scale: none
  };
  for (const Case& c : cases) {
    ScopedRegistry reg("editor_rules");
    auto p = MakeInstance(reg.Name());
    p->SetEditorSize(c.storedW, c.storedH);
    p->SetScreenScale(c.hostScale);
    int w = 0, h = 0;
    p->GetEditorOpenSize(w, h);
    EXPECT_EQ(w, c.w) << c.storedW << "x" << c.storedH << " at " << c.hostScale;
    EXPECT_EQ(h, c.h) << c.storedW << "x" << c.storedH << " at " << c.hostScale;
  }
}

TEST(EditorRules, FrameResizeReportsBecomeTheStoredSizeExceptInCubaseAndNuendo) {
  struct Case {
    const char* host;
    int w, h;
    int storedW, storedH;
  };
  const Case cases[] = {
      {"Bitwig Studio", 900, 400, 900, 400}, {"Bitwig Studio", 0, 400, 720, 320},
      {"Bitwig Studio", 900, -1, 720, 320},  {"Cubase 13", 900, 400, 720, 320},
      {"Nuendo 12", 900, 400, 720, 320},
  };
  for (const Case& c : cases) {
    ScopedRegistry reg("editor_rules");
    auto p = MakeInstance(reg.Name());
    p->SetHostName(c.host);
    p->OnParentWindowResize(c.w, c.h);
    EXPECT_EQ(p->GetEditorWidth(), c.storedW) << c.host << " " << c.w << "x" << c.h;
    EXPECT_EQ(p->GetEditorHeight(), c.storedH) << c.host << " " << c.w << "x" << c.h;
  }
}

// ---- The queue from the editor's thread to the host's main thread ----

TEST(MainThreadQueue, DeliversInOrderOnTheDrainingThreadAndRefusesWhenFull) {
  ScopedRegistry reg("editor_queue");
  auto p = MakeInstance(reg.Name());
  struct Seen {
    std::thread::id main = std::this_thread::get_id();
    std::vector<std::pair<int, int>> sizes;
    bool offThread = false;
  } seen;
  p->SetEditorResizeHandler(
      [](void* ctx, int w, int h) {
        auto* s = static_cast<Seen*>(ctx);
        s->offThread |= std::this_thread::get_id() != s->main;
        s->sizes.push_back({w, h});
        return w != 999;  // the host refuses one size
      },
      &seen);
  std::atomic<int> wakes{0};
  p->SetMainThreadWaker([](void* ctx) { static_cast<std::atomic<int>*>(ctx)->fetch_add(1); },
                        &wakes);
  std::thread ui([&] {
    EXPECT_TRUE(p->EditorResizeFromUI(800, 356, true));
    EXPECT_TRUE(p->EditorResizeFromUI(999, 444, true));
    EXPECT_FALSE(p->EditorResizeFromUI(0, 444, true));
  });
  ui.join();
  EXPECT_EQ(wakes.load(), 2);
  EXPECT_TRUE(seen.sizes.empty()) << "nothing runs before the host's main thread drains";
  EXPECT_EQ(p->RunMainThreadMessages(), 2);
  EXPECT_FALSE(seen.offThread);
  const std::vector<std::pair<int, int>> expected = {{800, 356}, {999, 444}};
  EXPECT_EQ(seen.sizes, expected);
  EXPECT_EQ(p->GetEditorWidth(), 800) << "a refused size is not stored";

  // A full ring refuses; a dropped ring is empty.
  iplug::MainThreadMessage m;
  m.kind = iplug::MainThreadMessage::Kind::kDirty;
  int pushed = 0;
  while (p->PostToMainThread(m)) ++pushed;
  EXPECT_EQ(pushed, static_cast<int>(iplug::MainThreadQueue::kCapacity));
  EXPECT_EQ(p->DropMainThreadMessages(), pushed);
  EXPECT_EQ(p->RunMainThreadMessages(), 0);
}

TEST(MainThreadQueue, OneProducerOneConsumerLoseNothing) {
  iplug::MainThreadQueue q;
  constexpr int kCount = 200000;
  std::thread producer([&] {
    for (int i = 0; i < kCount;) {
      iplug::MainThreadMessage m;
      m.a = i;
      if (q.Push(m)) ++i;
    }
  });
  int next = 0;
  while (next < kCount) {
    iplug::MainThreadMessage m;
    if (q.Pop(m)) {
      ASSERT_EQ(m.a, next);
      ++next;
    }
  }
  producer.join();
}

// ---- An open editor among the other threads ----

TEST(EditorConcurrency, EditorOpenWhileAudioRunsAndAnotherInstanceRenamesItself) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (RunUnderXvfb.sh)";
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const Window parent =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 720, 320, 0, 0, 0);
  XMapWindow(display, parent);
  XSync(display, False);

  ScopedRegistry reg("editor_concurrency");
  auto sender = MakeInstance(reg.Name());
  auto receiver = MakeInstance(reg.Name());
  auto other = MakeInstance(reg.Name());
  SetParam(*sender, kRole, Sender);
  SetParam(*receiver, kRole, Receiver);
  sender->SetInstanceName("Drums");
  receiver->SetPersistedPeerName("Drums");
  sender->OnReset();
  receiver->OnReset();

  std::atomic<bool> stop{false};
  auto audio = [&](Pulsetide* p) {
    Block b(64, 0.2);
    int i = 0;
    while (!stop.load()) {
      std::fill(b.inL.begin(), b.inL.end(), (++i % 40) < 3 ? 0.9 : 0.05);
      b.inR = b.inL;
      b.Process(*p);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  };
  std::thread senderAudio(audio, sender.get());
  std::thread receiverAudio(audio, receiver.get());
  std::thread renamer([&] {
    for (int i = 0; !stop.load(); ++i) {
      other->SetInstanceName(i % 2 ? "Bass" : "Keys");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  // The host's thread: the receiver's editor opens and closes, the sender's stays open, while
  // parameters change from the host's side.
  void* handle = reinterpret_cast<void*>(static_cast<uintptr_t>(parent));
  ASSERT_EQ(sender->OpenWindow(handle), handle);
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(receiver->OpenWindow(handle), handle);
    for (int i = 0; i < 20; ++i) {
      SetParam(*receiver, kMix, (i % 7) - 3.0);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    receiver->CloseWindow();
  }
  ASSERT_EQ(receiver->OpenWindow(handle), handle);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Destroying an instance with its editor open closes the editor first.
  stop.store(true);
  senderAudio.join();
  receiverAudio.join();
  renamer.join();
  receiver.reset();
  sender->CloseWindow();
  sender->CloseWindow();  // a second close does nothing
  XDestroyWindow(display, parent);
  XCloseDisplay(display);
}

}  // namespace
}  // namespace pulsetide::test
