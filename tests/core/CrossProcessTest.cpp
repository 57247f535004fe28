// A Sender in another process drives a Receiver here, block by block in lockstep.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "PulsetideTestUtil.h"

extern char** environ;

namespace pulsetide::test {
namespace {

// A child process talked to over its stdin and stdout, one line per command.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&mPid, argv[0], &actions, nullptr, argv.data(), environ) != 0) mPid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    mIn = fdopen(toChild[1], "w");
    mOut = fdopen(fromChild[0], "r");
  }
  ~Child() {
    if (mIn) fclose(mIn);
    if (mOut) fclose(mOut);
    if (mPid > 0) waitpid(mPid, nullptr, 0);
  }
  bool Running() const { return mPid > 0 && mIn && mOut; }
  // Sends one command and waits for its "ok".
  bool Send(const std::string& command) {
    if (!command.empty()) {
      std::fprintf(mIn, "%s\n", command.c_str());
      std::fflush(mIn);
    }
    char line[64];
    return std::fgets(line, sizeof(line), mOut) && std::string(line) == "ok\n";
  }

 private:
  pid_t mPid = -1;
  FILE* mIn = nullptr;
  FILE* mOut = nullptr;
};

TEST(CrossProcess, SenderInAnotherProcessRidesTheReceiversGain) {
  ScopedRegistry reg("xproc");
  Child sender({PT_GROOVE_PEER, reg.Name(), "0", "Drums"});
  ASSERT_TRUE(sender.Running());
  ASSERT_TRUE(sender.Send(""));  // constructed and joined

  auto receiver = MakeInstance(reg.Name());
  SetParam(*receiver, kRole, Receiver);
  receiver->SetPersistedPeerName("Drums");
  Block b(64, 0.25);

  // One hit: 4 blocks (about 5 ms) at full level, then about 300 ms of silence.
  constexpr int kHitBlocks = 4;
  constexpr int kCycleBlocks = 225;
  auto runHits = [&](int hits) {
    for (int hit = 0; hit < hits; ++hit) {
      double peakGain = 0.0;
      for (int i = 0; i < kCycleBlocks; ++i) {
        ASSERT_TRUE(sender.Send(i < kHitBlocks ? "block 1.0" : "block 0.0"));
        b.Process(*receiver);
        const double gain = b.LastGain();
        if (i == 0) {
          EXPECT_GT(gain, 1.5) << "the first block after the hit already rises";
        }
        peakGain = std::max(peakGain, gain);
      }
      EXPECT_GT(peakGain, 2.5);
      EXPECT_LT(b.LastGain(), 1.05) << "the gain falls back between hits";
    }
  };

  ASSERT_TRUE(sender.Send("block 0.0"));
  b.Process(*receiver);
  EXPECT_NE(receiver->Shm().PeerId(), 0u) << "bound by the sender's display name";
  runHits(3);

  // The binding follows the member, not the name: a renamed sender still drives the receiver.
  ASSERT_TRUE(sender.Send("rename Drums Renamed"));
  runHits(2);

  // Once the sender's instance is gone, the modulation drops.
  ASSERT_TRUE(sender.Send("block 1.0"));
  ASSERT_TRUE(sender.Send("quit"));
  for (int i = 0; i < 100; ++i) b.Process(*receiver);
  EXPECT_NEAR(b.LastGain(), 1.0, 1e-3);
}

}  // namespace
}  // namespace pulsetide::test
