// Faults injected into the registry and its members the way crashing hosts and other local
// users produce them: objects planted at the registry's name, registries of other users,
// members killed, frozen or stopped while holding the lock, slots of crashed hosts.
//
// Every participant is a process of its own (this program, started as "worker ..."), some of
// them running as other users. The program enters a mount namespace with a /dev/shm of its
// own before anything else, so the machine's registry name is used without touching the
// machine's registry; where that is not possible every test is skipped. Cases that need other
// users need root and are skipped without it. Every wait has a deadline: a hang fails the case.
//
//   registry_fault_test                                                 the tests
//   registry_fault_test worker [--uid N] [--xdg DIR] [--pidns] MODE ...  one participant
//
// A worker runs as user N, with DIR as its runtime folder (XDG_RUNTIME_DIR; without --xdg it
// has none), and with --pidns as the first process of a process id space of its own, with the
// same addresses every time (address randomisation off), as processes in containers and under
// Wine come up.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Pulsetide.h"
#include "PulsetideSHM.h"
#include "RegistryPlatform.h"
#include "RegistryTestSupport.h"
#include "SharedRegistry.h"

namespace pulsetide::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool sPrivateShm = false;
std::string sSelf;

// Users the cases run as when this program runs as root: the user whose instances are
// examined, and another local user.
constexpr uid_t kVictim = 4100;
constexpr uid_t kOther = 4200;

constexpr double kRate = 44100.0;
constexpr int kBlock = 256;

// ---- The private /dev/shm ----

bool EnterPrivateShm() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return ::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=64m") == 0;
}

std::string ShmPath(const std::string& name) {
  return "/dev/shm/" + name;
}

std::string PerUser(uid_t uid) {
  return std::string(kRegistryName) + "_u" + std::to_string(uid);
}

// ---- Workers ----

void BecomeUser(uid_t uid) {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
      ::setresuid(uid, uid, uid) != 0) {
    std::fprintf(stderr, "worker: cannot become user %u\n", static_cast<unsigned>(uid));
    std::exit(3);
  }
}

// Stops when the test closes the worker's standard input.
std::atomic<bool> sInputEnded{false};
void WatchInput() {
  std::thread([] {
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof(buffer)) > 0) {
    }
    sInputEnded = true;
  }).detach();
}

std::unique_ptr<Pulsetide> MakeInstance(int role, const char* name) {
  iplug::InstanceInfo info;
  auto p = std::make_unique<Pulsetide>(info);
  p->SetSampleRate(kRate);
  p->GetParam(kRole)->Set(role);
  p->OnParamChange(kRole);
  p->GetParam(kSensitivity)->Set(1.0);
  p->OnParamChange(kSensitivity);
  if (name != nullptr) p->SetInstanceName(name);
  return p;
}

// Runs blocks at the pace of real time until the input ends. The Sender hears a strong burst
// every 100 ms; the Receiver hears a steady 0.5 and reports its gain every fourth block.
int RunInstance(int role, const char* name, const char* wanted) {
  auto p = MakeInstance(role, name);
  if (wanted != nullptr) p->SetPersistedPeerName(wanted);
  std::vector<double> inL(kBlock), inR(kBlock), outL(kBlock), outR(kBlock);
  const PulsetideSHM& shm = p->Shm();
  // Then the process id and the client's address: what older builds made the member id of.
  std::printf("ready %d %" PRIx64 " %s %d %p\n", static_cast<int>(shm.SlotIndex()), shm.MemberId(),
              shm.SegmentName().c_str(), static_cast<int>(::getpid()),
              static_cast<const void*>(&shm));
  std::fflush(stdout);
  WatchInput();
  uint64_t frame = 0;
  uint32_t noise = 12345;
  auto next = Clock::now();
  for (int block = 0; !sInputEnded; ++block) {
    for (int i = 0; i < kBlock; ++i, ++frame) {
      if (role == Receiver) {
        inL[static_cast<size_t>(i)] = inR[static_cast<size_t>(i)] = 0.5;
      } else {
        noise = noise * 1664525u + 1013904223u;
        const double t = static_cast<double>(frame % 4410) / kRate;
        const double n = static_cast<double>(noise >> 8) / 8388608.0 - 1.0;
        inL[static_cast<size_t>(i)] = inR[static_cast<size_t>(i)] = 0.9 * std::exp(-t / 0.01) * n;
      }
    }
    double* in[2] = {inL.data(), inR.data()};
    double* out[2] = {outL.data(), outR.data()};
    p->ProcessBlock(in, out, kBlock);
    if (role == Receiver && block % 4 == 0) {
      std::printf("gain %.9g %" PRIx64 "\n", outL[kBlock - 1] / 0.5, shm.PeerId());
      std::fflush(stdout);
    }
    next += std::chrono::microseconds(kBlock * 1000000LL / static_cast<int64_t>(kRate));
    std::this_thread::sleep_until(next);
  }
  return 0;
}

// A bare member: opens, names itself, reports, and then closes at the end of its input or
// ends at once without closing (crash).
int RunMember(const char* name, bool crash) {
  auto* shm = new PulsetideSHM();  // leaked on purpose when it crashes
  shm->Open();
  if (name != nullptr) shm->SetDisplayName(name);
  std::printf("ready %d %" PRIx64 " %s\n", static_cast<int>(shm->SlotIndex()), shm->MemberId(),
              shm->SegmentName().c_str());
  std::fflush(stdout);
  if (crash) _exit(0);
  char buffer[64];
  while (::read(STDIN_FILENO, buffer, sizeof(buffer)) > 0) {
  }
  delete shm;
  return 0;
}

// Takes the lock of the registry this user's instances use the way members do (its stamp in
// the lock word), and stops itself while holding it. When continued it releases the lock.
// With "unrecorded" it takes the lock as a build that records nothing would, and ends.
int RunLockHolder(bool stamped) {
  platform::ObjectHandle object;
  if (platform::OpenObject(kRegistryName, true, object) != platform::ObjectStatus::kOk) return 4;
  platform::Mapping mapping;
  if (!mapping.Map(object, kRegistrySize, true)) return 4;
  auto& registry = *static_cast<SharedRegistry*>(mapping.Address());
  const auto deadline = Clock::now() + 5s;
  const auto self = static_cast<int32_t>(platform::ProcessStamp());
  while (!(stamped ? TryLockStamped(registry, self) : TryLockOnce(registry))) {
    if (Clock::now() > deadline) return 5;
    std::this_thread::sleep_for(100us);
  }
  std::printf("held\n");
  std::fflush(stdout);
  if (!stamped) _exit(0);
  ::raise(SIGSTOP);
  UnlockStamped(registry, self);
  std::printf("released\n");
  std::fflush(stdout);
  return 0;
}

// Opens count bare members in this process, reports how many got a slot, and closes them all at
// the end of its input.
int RunMembers(int count) {
  std::vector<std::unique_ptr<PulsetideSHM>> members;
  int joined = 0;
  for (int i = 0; i < count; ++i) {
    members.push_back(std::make_unique<PulsetideSHM>());
    members.back()->Open();
    joined += members.back()->IsOpen() ? 1 : 0;
  }
  std::printf("ready %d 0 %s\n", joined, kRegistryName);
  std::fflush(stdout);
  char buffer[64];
  while (::read(STDIN_FILENO, buffer, sizeof(buffer)) > 0) {
  }
  return 0;
}

// Runs the rest of the command line as the first process of a process id space of its own,
// with address randomisation off, and ends with it (it is killed when this process is).
int RunInOwnPidSpace(int argc, char** argv, int at) {
  if (::unshare(CLONE_NEWPID) != 0 || ::personality(ADDR_NO_RANDOMIZE) == -1) return 6;
  const pid_t child = ::fork();
  if (child < 0) return 6;
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<char*> args = {argv[0], argv[1]};
    for (int i = at; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv("/proc/self/exe", args.data());
    _exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// worker [--uid N] [--xdg DIR] [--pidns] sender NAME | receiver WANTED | member NAME |
//        crash NAME | members COUNT | hold-lock | hold-lock-unrecorded | fifo | folder |
//        chmod MODE | plant NAME
int RunWorker(int argc, char** argv) {
  int a = 2;
  if (a + 1 < argc && std::strcmp(argv[a], "--uid") == 0) {
    BecomeUser(static_cast<uid_t>(std::atoi(argv[a + 1])));
    a += 2;
  }
  if (a + 1 < argc && std::strcmp(argv[a], "--xdg") == 0) {
    ::setenv("XDG_RUNTIME_DIR", argv[a + 1], 1);
    a += 2;
  }
  if (a < argc && std::strcmp(argv[a], "--pidns") == 0) return RunInOwnPidSpace(argc, argv, a + 1);
  if (a >= argc) return 2;
  const std::string mode = argv[a];
  const char* arg = a + 1 < argc ? argv[a + 1] : nullptr;
  if (mode == "sender") return RunInstance(Sender, arg, nullptr);
  if (mode == "receiver") return RunInstance(Receiver, "Listener", arg);
  if (mode == "member") return RunMember(arg, false);
  if (mode == "crash") return RunMember(arg, true);
  if (mode == "members" && arg != nullptr) return RunMembers(std::atoi(arg));
  if (mode == "hold-lock") return RunLockHolder(true);
  if (mode == "hold-lock-unrecorded") return RunLockHolder(false);
  if (mode == "fifo") return ::mkfifo(ShmPath(kRegistryName).c_str(), 0666) == 0 ? 0 : 4;
  if (mode == "folder") return ::mkdir(ShmPath(kRegistryName).c_str(), 0755) == 0 ? 0 : 4;
  if (mode == "plant" && arg != nullptr) {
    // A registry-sized object that everyone may write, at a name of the attacker's choice.
    const int fd = ::open(ShmPath(arg).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return 4;
    const bool sized = ::fchmod(fd, 0666) == 0 && ::ftruncate(fd, kRegistrySize) == 0;
    ::close(fd);
    return sized ? 0 : 4;
  }
  if (mode == "chmod" && arg != nullptr)
    return ::chmod(ShmPath(kRegistryName).c_str(),
                   static_cast<mode_t>(std::strtol(arg, nullptr, 8)));
  return 2;
}

// ---- The test side ----

struct Ready {
  int slot = -2;
  uint64_t memberId = 0;
  std::string segment;
  std::string pidAndAddress;  // instances only
};

std::vector<std::string> WorkerArgs(std::optional<uid_t> uid, std::vector<std::string> rest) {
  std::vector<std::string> args = {sSelf, "worker"};
  if (uid) {
    args.push_back("--uid");
    args.push_back(std::to_string(*uid));
  }
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

// Options of a worker before its mode: {"--xdg", dir}, {"--pidns"}.
std::vector<std::string> With(std::vector<std::string> options, std::vector<std::string> rest) {
  options.insert(options.end(), rest.begin(), rest.end());
  return options;
}

// Starts a worker that reports "ready" and returns it with what it reported; a worker that does
// not report within the limit fails the case (it hangs) and is killed.
std::unique_ptr<ChildProcess> Start(std::optional<uid_t> uid, std::vector<std::string> rest,
                                    Ready& ready, std::chrono::milliseconds limit = 5s) {
  auto child = std::make_unique<ChildProcess>(WorkerArgs(uid, std::move(rest)));
  EXPECT_TRUE(child->Started());
  const auto line = child->ReadLine(limit);
  EXPECT_TRUE(line.has_value()) << "no report within " << limit.count() << " ms: it hangs";
  if (line) {
    std::istringstream in(*line);
    std::string word, id;
    std::string pid, address;
    in >> word >> ready.slot >> id >> ready.segment >> pid >> address;
    ready.pidAndAddress = pid + " " + address;
    ready.memberId = std::strtoull(id.c_str(), nullptr, 16);
  }
  return child;
}

// Runs a worker to its end within the limit; its exit status.
int RunToEnd(std::optional<uid_t> uid, std::vector<std::string> rest) {
  ChildProcess child(WorkerArgs(uid, std::move(rest)));
  child.CloseStdin();
  return child.Wait();
}

void Kill(std::unique_ptr<ChildProcess>& child) {
  child->Signal(SIGKILL);
  child->Wait();  // reaped: its process is gone
}

struct GainReport {
  double gain = 0.0;
  uint64_t peer = 0;
};

std::optional<GainReport> NextGain(ChildProcess& receiver) {
  const auto line = receiver.ReadLine(2s);
  if (!line) return std::nullopt;
  GainReport r;
  char id[32] = {};
  if (std::sscanf(line->c_str(), "gain %lf %31s", &r.gain, id) != 2) return std::nullopt;
  r.peer = std::strtoull(id, nullptr, 16);
  return r;
}

// Reads the receiver's reports until pred holds or the limit passes; the seconds it took, or
// nothing.
template <class Pred>
std::optional<double> WaitFor(ChildProcess& receiver, std::chrono::milliseconds limit, Pred pred,
                              GainReport* last = nullptr) {
  const auto start = Clock::now();
  while (Clock::now() - start < limit) {
    const auto r = NextGain(receiver);
    if (!r) return std::nullopt;
    if (last != nullptr) *last = *r;
    if (pred(*r)) return std::chrono::duration<double>(Clock::now() - start).count();
  }
  return std::nullopt;
}

bool Root() {
  return ::geteuid() == 0;
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sPrivateShm) GTEST_SKIP() << "no private /dev/shm (mount namespaces unavailable)";
    platform::RemoveObject(kRegistryName);
  }
  void TearDown() override {
    ::unlink(ShmPath(kRegistryName).c_str());
    for (uid_t uid : {kVictim, kOther, ::geteuid()}) platform::RemoveObject(PerUser(uid).c_str());
  }
};

// Item: a FIFO (or anything that is not a shared memory object) at the registry's name.
TEST_F(FaultTest, ObjectThatIsNotARegistryNeverHangsAnInstance) {
  const std::optional<uid_t> other = Root() ? std::optional<uid_t>(kOther) : std::nullopt;
  const std::optional<uid_t> victim = Root() ? std::optional<uid_t>(kVictim) : std::nullopt;
  ASSERT_EQ(RunToEnd(other, {"fifo"}), 0);
  Ready a, b;
  auto first = Start(victim, {"member", "One"}, a);
  auto second = Start(victim, {"member", "Two"}, b);
  // Both came up, and they meet under the per-user name.
  const std::string perUser = PerUser(victim.value_or(::geteuid()));
  EXPECT_EQ(a.segment, perUser);
  EXPECT_EQ(b.segment, perUser);
  EXPECT_GE(a.slot, 0);
  EXPECT_GE(b.slot, 0);
  EXPECT_NE(a.slot, b.slot);

#ifdef PT_INSPECT_TOOL
  // The tool neither hangs on it nor calls it "no registry".
  ChildProcess inspect({PT_INSPECT_TOOL});
  inspect.CloseStdin();
  const auto line = inspect.ReadLine(5s);
  ASSERT_TRUE(line.has_value()) << "pulsetide-inspect hangs";
  const std::string all = *line + "\n" + inspect.ReadAll();
  EXPECT_EQ(all.find("no registry"), std::string::npos) << all;
  EXPECT_NE(all.find("not a shared memory object"), std::string::npos) << all;
  inspect.Wait();
#endif
}

// Item: a registry of another user, or one that other users can access, is never joined.
TEST_F(FaultTest, RegistryOthersCanUseIsNeverJoined) {
  if (!Root()) GTEST_SKIP() << "needs root to run as two users";
  struct Case {
    const char* what;
    uid_t owner;
    const char* mode;
  };
  const Case cases[] = {
      {"another user's, writable by everyone", kOther, "0666"},
      {"another user's, readable by everyone (an older build)", kOther, "0644"},
      {"this user's, readable by everyone (an older build)", kVictim, "0644"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ready drums, listener;
    // The owner's Sender "Drums", publishing strong transients, in a registry opened to others.
    auto sender = Start(c.owner, {"sender", "Drums"}, drums);
    ASSERT_EQ(drums.segment, kRegistryName);
    ASSERT_EQ(RunToEnd(c.owner, {"chmod", c.mode}), 0);
    auto receiver = Start(kVictim, {"receiver", "Drums"}, listener);
    EXPECT_EQ(listener.segment, PerUser(kVictim));
    // Never driven by the planted Sender: its gain stays at the Mix gain.
    GainReport last;
    EXPECT_FALSE(WaitFor(
        *receiver, 1500ms, [](const GainReport& r) { return r.gain != 1.0; }, &last))
        << "gain " << last.gain;
    EXPECT_EQ(last.peer, 0u);
    // Its name is not in the planted registry.
    {
      RawSegment planted(kRegistryName);
      for (int i = 0; i < kSlotCount; ++i)
        EXPECT_STRNE(planted.Slot(i).displayName, "Listener") << i;
    }
    // Shrinking the planted object does nothing to the victim (it never mapped it).
    ASSERT_EQ(::truncate(ShmPath(kRegistryName).c_str(), 0), 0);
    EXPECT_TRUE(NextGain(*receiver).has_value()) << "the receiver died";
    receiver->CloseStdin();
    EXPECT_EQ(receiver->Wait(), 0);
    Kill(sender);
    ::unlink(ShmPath(kRegistryName).c_str());
    platform::RemoveObject(PerUser(kVictim).c_str());
  }
}

// Item: another user's private registry takes the name; this user's instances still meet.
TEST_F(FaultTest, InstancesMeetUnderPerUserNameWhenAnotherUserHoldsTheName) {
  if (!Root()) GTEST_SKIP() << "needs root to run as two users";
  {
    Ready theirs;
    auto member = Start(kOther, {"member", "Theirs"}, theirs);
    ASSERT_EQ(theirs.segment, kRegistryName);
    member->CloseStdin();
    ASSERT_EQ(member->Wait(), 0);  // closed: the object stays
  }
  Ready drums, listener;
  auto sender = Start(kVictim, {"sender", "Drums"}, drums);
  auto receiver = Start(kVictim, {"receiver", "Drums"}, listener);
  EXPECT_EQ(drums.segment, PerUser(kVictim));
  EXPECT_EQ(listener.segment, PerUser(kVictim));
  ASSERT_GE(drums.slot, 0);
  ASSERT_GE(listener.slot, 0);
  EXPECT_TRUE(WaitFor(*receiver, 3s, [&](const GainReport& r) {
    return r.peer == drums.memberId && r.gain > 1.5;
  })) << "the receiver never followed its Sender";
  receiver->CloseStdin();
  sender->CloseStdin();
}

// Item: a Receiver whose Sender is killed, frozen, or closes, returns to its Mix gain and
// follows whoever carries the name next.
TEST_F(FaultTest, ReceiverLetsGoOfVanishedSenderAndFollowsItsSuccessor) {
  Ready s1, r;
  auto sender = Start(std::nullopt, {"sender", "Drums"}, s1);
  auto receiver = Start(std::nullopt, {"receiver", "Drums"}, r);
  auto strong = [&](uint64_t id) {
    return [id](const GainReport& g) { return g.peer == id && g.gain > 2.0; };
  };
  ASSERT_TRUE(WaitFor(*receiver, 3s, strong(s1.memberId)));

  // Killed at a strong moment.
  Kill(sender);
  const auto nearUnity =
      WaitFor(*receiver, 3s, [](const GainReport& g) { return std::fabs(g.gain - 1.0) < 1e-3; });
  ASSERT_TRUE(nearUnity) << "still modulated by a killed Sender";
  EXPECT_LT(*nearUnity, 1.6);
  std::printf("killed Sender: gain within 0.1%% of unity after %.3f s\n", *nearUnity);
  // Settles on unity exactly: a Mix of 0 dB passes the input unchanged.
  EXPECT_TRUE(WaitFor(*receiver, 3s, [](const GainReport& g) { return g.gain == 1.0; }));

  // Its successor under the same name is followed (the dead slot still looks alive).
  Ready s2;
  sender = Start(std::nullopt, {"sender", "Drums"}, s2);
  const auto followed = WaitFor(*receiver, 3s, strong(s2.memberId));
  ASSERT_TRUE(followed) << "the successor is not followed";
  std::printf("successor followed (strongly modulated) after %.3f s\n", *followed);

  // Frozen: no modulation while it is stopped, followed again when it continues.
  sender->Signal(SIGSTOP);
  const auto frozen =
      WaitFor(*receiver, 3s, [](const GainReport& g) { return std::fabs(g.gain - 1.0) < 1e-3; });
  ASSERT_TRUE(frozen) << "still modulated by a frozen Sender";
  EXPECT_LT(*frozen, 1.6);
  sender->Signal(SIGCONT);
  EXPECT_TRUE(WaitFor(*receiver, 3s, strong(s2.memberId)));

  // Closed normally and back again under the same name.
  sender->CloseStdin();
  EXPECT_EQ(sender->Wait(), 0);
  EXPECT_TRUE(WaitFor(*receiver, 3s, [&](const GainReport& g) {
    return g.peer != s2.memberId && std::fabs(g.gain - 1.0) < 1e-3;
  }));
  Ready s3;
  sender = Start(std::nullopt, {"sender", "Drums"}, s3);
  const auto back =
      WaitFor(*receiver, 3s, [&](const GainReport& g) { return g.peer == s3.memberId; });
  ASSERT_TRUE(back) << "a Sender that came back is not followed";
  EXPECT_LT(*back, 0.5);
  receiver->CloseStdin();
  sender->CloseStdin();
}

// Item: binding by name prefers a live member to a dead one that carries the same name.
TEST_F(FaultTest, BindingByNameSkipsMembersSilentForLong) {
  Ready dead;
  {
    auto crashed = Start(std::nullopt, {"crash", "Drums"}, dead);
    crashed->Wait();
  }
  ASSERT_EQ(dead.slot, 0);
  {
    RawSegment raw(kRegistryName);
    raw.Slot(0).lastAlive = NowSeconds() - 20;  // the host crashed 20 s ago
  }
  Ready live, r;
  auto sender = Start(std::nullopt, {"sender", "Drums"}, live);
  auto receiver = Start(std::nullopt, {"receiver", "Drums"}, r);
  GainReport last;
  EXPECT_TRUE(WaitFor(
      *receiver, 2s, [&](const GainReport& g) { return g.peer == live.memberId; }, &last))
      << "bound to " << std::hex << last.peer << ", the dead member is " << dead.memberId;
  receiver->CloseStdin();
  sender->CloseStdin();
}

// Item: slots of crashed instances are freed while a member lives.
TEST_F(FaultTest, SlotsOfCrashedInstancesAreReclaimed) {
  Ready live;
  // An instance with its heartbeat: it stays live however long the crashes below take.
  auto member = Start(std::nullopt, {"sender", "Live"}, live);
  ASSERT_EQ(live.slot, 0);
  for (int i = 1; i < kSlotCount; ++i) {
    Ready gone;
    auto crashed = Start(std::nullopt, {"crash", "Gone"}, gone);
    crashed->Wait();
    ASSERT_EQ(gone.slot, i);
  }
  {
    RawSegment raw(kRegistryName);
    for (int i = 1; i < kSlotCount; ++i) raw.Slot(i).lastAlive = NowSeconds() - 11;
  }
  Ready next;
  auto newcomer = Start(std::nullopt, {"member", "New"}, next);
  EXPECT_EQ(next.segment, kRegistryName);
  EXPECT_GE(next.slot, 1) << "the registry looked full";
  member->CloseStdin();
  newcomer->CloseStdin();
}

// Item: a dead registry is removed however recently a failed open wrote to it.
TEST_F(FaultTest, DeadRegistryWithStuckLockIsReplacedDespiteRecentWrites) {
  Ready gone;
  {
    auto member = Start(std::nullopt, {"member", "Gone"}, gone);
    member->CloseStdin();
    member->Wait();
  }
  // A host of a build that records no lock holder crashed inside the lock.
  ASSERT_EQ(RunToEnd(std::nullopt, {"hold-lock-unrecorded"}), 0);
  {
    RawSegment raw(kRegistryName);
    raw.Slot(0).lastAlive = NowSeconds() - 60;
    raw.Slot(0).active = 1;  // and its member never closed
    ASSERT_EQ(raw.LockValue(), 1);
  }
  // Instances keep arriving: each failed open writes through its mapping, so the object's
  // modification time stays recent.
  Ready next;
  auto member = Start(std::nullopt, {"member", "Next"}, next);
  EXPECT_EQ(next.slot, 0) << "the dead registry was kept";
  RawSegment fresh(kRegistryName);
  EXPECT_EQ(fresh.Slot(0).memberId, next.memberId);
  member->CloseStdin();
}

// Item: a member killed while holding the lock does not freeze the others; a live holder never
// loses its lock.
TEST_F(FaultTest, LockOfKilledHolderIsRecoveredAndLiveHolderKeepsIt) {
  Ready drums;
  auto sender = Start(std::nullopt, {"sender", "Drums"}, drums);
  ASSERT_EQ(drums.slot, 0);
  RawSegment raw(kRegistryName);
  auto written = [&raw] {
    return std::atomic_ref<uint32_t>(raw.Slot(0).writeCount).load(std::memory_order_relaxed);
  };
  // Whether the Sender publishes within the limit; the seconds until it did.
  auto publishes = [&](std::chrono::milliseconds limit) -> std::optional<double> {
    const uint32_t before = written();
    const auto start = Clock::now();
    while (Clock::now() - start < limit) {
      if (written() != before) return std::chrono::duration<double>(Clock::now() - start).count();
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  };
  ASSERT_TRUE(publishes(1s));

  // A live holder, stopped inside the lock for longer than a holder that cannot be checked is
  // given, keeps it: nobody publishes meanwhile.
  ChildProcess holder(WorkerArgs(std::nullopt, {"hold-lock"}));
  ASSERT_EQ(holder.ReadLine(5s).value_or(""), "held");
  EXPECT_FALSE(publishes(std::chrono::milliseconds(kStuckLockMs + 1000)))
      << "a live holder lost its lock";
  EXPECT_NE(raw.LockValue(), 0);
  EXPECT_NE(raw.LockValue(), kUnstampedHolder);  // the lock word names its holder
  holder.Signal(SIGCONT);
  EXPECT_EQ(holder.ReadLine(5s).value_or(""), "released");
  EXPECT_EQ(holder.Wait(), 0);
  ASSERT_TRUE(publishes(1s));

  // A holder killed while stopped inside the lock: the others publish again within a second.
  ChildProcess killed(WorkerArgs(std::nullopt, {"hold-lock"}));
  ASSERT_EQ(killed.ReadLine(5s).value_or(""), "held");
  EXPECT_FALSE(publishes(200ms));
  killed.Signal(SIGKILL);
  killed.Wait();
  const auto recovered = publishes(3s);
  ASSERT_TRUE(recovered) << "the registry stays frozen";
  EXPECT_LT(*recovered, 1.0);
  std::printf("lock of a killed holder recovered after %.3f s\n", *recovered);
  sender->CloseStdin();
}

// ---- A memory file system that is nearly full ----

// Mounts a tmpfs of its own over /dev/shm for a case, and takes it away again.
class TinyShm {
 public:
  explicit TinyShm(const char* options) {
    mMounted = ::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, options) == 0;
  }
  ~TinyShm() {
    if (mMounted) ::umount2("/dev/shm", MNT_DETACH);
  }
  bool Mounted() const { return mMounted; }

 private:
  bool mMounted = false;
};

// Item: creating the registry where less room is left than it needs ends the instance's hopes of
// a registry, not the host: the space is reserved before the first write, and without it the
// instance runs alone and leaves nothing behind.
TEST_F(FaultTest, NearlyFullShmNeverKillsTheHost) {
  struct Case {
    const char* what;
    const char* options;
    std::size_t filler;  // bytes already taken by another file
  };
  const Case cases[] = {
      {"256 KiB in all", "mode=1777,size=256k", 0},
      {"1 MiB with 700 KiB taken", "mode=1777,size=1m", 700 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TinyShm shm(c.options);
    ASSERT_TRUE(shm.Mounted());
    if (c.filler > 0) {
      const int fd = ::open("/dev/shm/filler", O_RDWR | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(c.filler)), 0);
      ::close(fd);
    }
    Ready alone;
    auto member = Start(std::nullopt, {"sender", "Drums"}, alone);
    EXPECT_EQ(alone.slot, -1);
    member->CloseStdin();
    EXPECT_EQ(member->Wait(), 0) << "the host died";
    struct stat info {};
    EXPECT_NE(::stat(ShmPath(kRegistryName).c_str(), &info), 0) << "a registry was left behind";
  }
}

// ---- Objects at the name, and the per-user registry ----

// Item: anything at the name that cannot be used as a registry, a folder too (which glibc's
// shm_open answers with EINVAL), sends this user's instances to their own registry.
TEST_F(FaultTest, FolderAtTheNameSendsInstancesToTheirOwnRegistry) {
  const std::optional<uid_t> other = Root() ? std::optional<uid_t>(kOther) : std::nullopt;
  const std::optional<uid_t> victim = Root() ? std::optional<uid_t>(kVictim) : std::nullopt;
  ASSERT_EQ(RunToEnd(other, {"folder"}), 0);
  Ready drums, listener;
  auto sender = Start(victim, {"sender", "Drums"}, drums);
  auto receiver = Start(victim, {"receiver", "Drums"}, listener);
  const std::string perUser = PerUser(victim.value_or(::geteuid()));
  EXPECT_EQ(drums.segment, perUser);
  EXPECT_EQ(listener.segment, perUser);
  EXPECT_TRUE(WaitFor(*receiver, 3s, [&](const GainReport& r) {
    return r.peer == drums.memberId && r.gain > 1.5;
  })) << "the receiver never followed its Sender";
  receiver->CloseStdin();
  sender->CloseStdin();
  ::rmdir(ShmPath(kRegistryName).c_str());
}

// A runtime folder of a user, as the system makes one: owned by the user, closed to others.
class RuntimeFolder {
 public:
  explicit RuntimeFolder(uid_t uid) {
    char path[] = "/tmp/pt-runtime-XXXXXX";
    if (::mkdtemp(path) != nullptr && ::chown(path, uid, uid) == 0 && ::chmod(path, 0700) == 0)
      mPath = path;
  }
  ~RuntimeFolder() {
    if (mPath.empty()) return;
    ::unlink(Registry().c_str());
    ::rmdir(mPath.c_str());
  }
  const std::string& Path() const { return mPath; }
  std::string Registry() const { return mPath + "/" + kRegistryName; }

 private:
  std::string mPath;
};

// Item: another user who takes both the shared name and the per-user name cannot keep this
// user's instances apart: with a runtime folder they meet in a file there, which nobody else can
// create.
TEST_F(FaultTest, RegistryInTheRuntimeFolderCannotBeSquatted) {
  if (!Root()) GTEST_SKIP() << "needs root to run as two users";
  ASSERT_EQ(RunToEnd(kOther, {"plant", kRegistryName}), 0);
  ASSERT_EQ(RunToEnd(kOther, {"plant", PerUser(kVictim)}), 0);
  const RuntimeFolder runtime(kVictim);
  ASSERT_FALSE(runtime.Path().empty());
  Ready drums, listener;
  auto sender = Start(kVictim, With({"--xdg", runtime.Path()}, {"sender", "Drums"}), drums);
  auto receiver = Start(kVictim, With({"--xdg", runtime.Path()}, {"receiver", "Drums"}), listener);
  EXPECT_EQ(drums.segment, runtime.Registry());
  EXPECT_EQ(listener.segment, runtime.Registry());
  ASSERT_GE(drums.slot, 0);
  EXPECT_TRUE(WaitFor(*receiver, 3s, [&](const GainReport& r) {
    return r.peer == drums.memberId && r.gain > 1.5;
  })) << "the receiver never followed its Sender";
  struct stat info {};
  ASSERT_EQ(::stat(runtime.Registry().c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, kVictim);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  receiver->CloseStdin();
  sender->CloseStdin();
}

// Item: a registry that members still use is never removed, also when it looks broken (here one
// byte too long): a newcomer meets this user's others in the per-user registry instead, and the
// members keep their link.
TEST_F(FaultTest, RegistryWithLiveMembersIsNeverReplaced) {
  Ready drums, listener;
  auto sender = Start(std::nullopt, {"sender", "Drums"}, drums);
  auto receiver = Start(std::nullopt, {"receiver", "Drums"}, listener);
  ASSERT_TRUE(WaitFor(*receiver, 3s, [&](const GainReport& r) { return r.gain > 1.5; }));
  struct stat before {};
  ASSERT_EQ(::stat(ShmPath(kRegistryName).c_str(), &before), 0);
  ASSERT_EQ(::truncate(ShmPath(kRegistryName).c_str(), kRegistrySize + 1), 0);

  Ready late;
  auto newcomer = Start(std::nullopt, {"member", "Late"}, late);
  EXPECT_EQ(late.segment, PerUser(::geteuid()));
  EXPECT_GE(late.slot, 0);
  struct stat after {};
  ASSERT_EQ(::stat(ShmPath(kRegistryName).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the registry was replaced under its members";
  EXPECT_TRUE(WaitFor(*receiver, 2s, [&](const GainReport& r) {
    return r.peer == drums.memberId && r.gain > 1.5;
  }));
  newcomer->CloseStdin();
  receiver->CloseStdin();
  sender->CloseStdin();
}

// ---- The lock ----

// A process id that no process has any more (it ran and was reaped).
pid_t GonePid() {
  const pid_t child = ::fork();
  if (child == 0) _exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// Item: a lock held with no live holder, however it came to be, is taken over: after it was
// seen held without a break for far longer than any holder needs, or as soon as its recorded
// holder is known to be gone.
TEST_F(FaultTest, LockHeldWithNoLiveHolderIsTakenOver) {
  Ready drums;
  auto sender = Start(std::nullopt, {"sender", "Drums"}, drums);
  ASSERT_EQ(drums.slot, 0);
  RawSegment raw(kRegistryName);
  auto written = [&raw] {
    return std::atomic_ref<uint32_t>(raw.Slot(0).writeCount).load(std::memory_order_relaxed);
  };
  struct Case {
    const char* what;
    int32_t word;
    uint32_t record;
    double within;  // seconds
  };
  const auto gone = static_cast<uint32_t>(GonePid());
  const uint32_t ownSpace = platform::ProcessStamp() & ~((1u << 22) - 1);
  const Case cases[] = {
      {"held as 1 with no record: a build that records nothing died inside it", kUnstampedHolder, 0,
       kStuckLockMs / 1000.0 + 1.5},
      {"held as 1 by a recorded holder that is gone", kUnstampedHolder, gone, 1.5},
      {"a value no build writes", -7, 0, kStuckLockMs / 1000.0 + 1.5},
      {"the stamp of a holder that is gone", static_cast<int32_t>(ownSpace | gone), 0, 1.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Planted between two holds of the Sender's, as a holder that dies inside the lock leaves it.
    int32_t expected = 0;
    const auto plantBy = Clock::now() + 2s;
    while (!LockWord(raw.Registry())
                .compare_exchange_strong(expected, c.word, std::memory_order_acquire)) {
      expected = 0;
      ASSERT_LT(Clock::now(), plantBy) << "the lock never came free";
    }
    LockHolderWord(raw.Registry()).store(c.record);
    const uint32_t before = written();
    const auto start = Clock::now();
    std::optional<double> took;
    while (Clock::now() - start < std::chrono::duration<double>(c.within + 2.0)) {
      if (written() != before) {
        took = std::chrono::duration<double>(Clock::now() - start).count();
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(took) << "the lock stays held for good";
    EXPECT_LT(*took, c.within);
    EXPECT_EQ(LoadLockHolder(raw.Registry()), 0u);
    std::printf("%s: the Sender publishes again after %.3f s\n", c.what, *took);
  }
  sender->CloseStdin();
}

// ---- Healing ----

// Item: one write to a live member's id does not detach it: it claims a slot again (and keeps
// its name), and its Receiver follows it again.
TEST_F(FaultTest, MemberWhoseIdWasOverwrittenClaimsASlotAgain) {
  Ready drums, listener;
  auto sender = Start(std::nullopt, {"sender", "Drums"}, drums);
  auto receiver = Start(std::nullopt, {"receiver", "Drums"}, listener);
  ASSERT_TRUE(WaitFor(*receiver, 3s, [&](const GainReport& r) { return r.gain > 1.5; }));
  RawSegment raw(kRegistryName);
  std::atomic_ref<uint64_t>(raw.Slot(drums.slot).memberId).store(0xDEAD);
  const auto start = Clock::now();
  int found = -1;
  while (found < 0 && Clock::now() - start < 6s) {
    for (int i = 0; i < kSlotCount && found < 0; ++i) {
      if (LoadActive(raw.Slot(i)) != 0 && LoadMemberId(raw.Slot(i)) == drums.memberId) found = i;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(found, 0) << "the Sender stays detached";
  EXPECT_NE(found, drums.slot);
  std::printf("the Sender claimed slot %d again after %.3f s\n", found,
              std::chrono::duration<double>(Clock::now() - start).count());
  EXPECT_TRUE(WaitFor(*receiver, 6s, [&](const GainReport& r) {
    return r.peer == drums.memberId && r.gain > 1.5;
  })) << "the Receiver never followed it again";
  char name[kNameSize];
  CopyName(name, raw.Slot(found).displayName);
  EXPECT_STREQ(name, "Drums");
  receiver->CloseStdin();
  sender->CloseStdin();
}

// Item: slots that only look alive (a heartbeat from the future, or the owner's process gone
// while its heartbeat is fresh) do not keep anyone out.
TEST_F(FaultTest, SlotsThatOnlyLookAliveAreFreed) {
  struct Case {
    const char* what;
    bool liveMember;     // a live member stays in slot 0 all along
    bool crashedOwners;  // the other slots belong to processes that are gone; else planted
  };
  const Case cases[] = {
      {"every slot alive in the future, nobody live", false, false},
      {"a live member, the other slots alive in the future", true, false},
      {"a live member, the other slots of crashed members with a fresh heartbeat", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::RemoveObject(kRegistryName);
    std::unique_ptr<ChildProcess> live;
    Ready first;
    if (c.liveMember) {
      // An instance with its heartbeat: it stays live however long the crashes below take.
      live = Start(std::nullopt, {"sender", "Live"}, first);
      ASSERT_EQ(first.slot, 0);
    } else {
      auto crashed = Start(std::nullopt, {"crash", "Gone"}, first);
      crashed->Wait();
    }
    for (int i = 1; c.crashedOwners && i < kSlotCount; ++i) {
      Ready gone;
      auto crashed = Start(std::nullopt, {"crash", "Gone"}, gone);
      crashed->Wait();
      ASSERT_EQ(gone.slot, i);
    }
    {
      RawSegment raw(kRegistryName);
      std::mt19937_64 random(7);
      for (int i = c.liveMember ? 1 : 0; i < kSlotCount; ++i) {
        RegistrySlot& slot = raw.Slot(i);
        if (c.crashedOwners) {
          slot.lastAlive = NowSeconds();  // as fresh as a live member's
        } else {
          slot.active = 1;
          slot.memberId = random();
          slot.lastAlive = NowSeconds() + 1000000;
        }
      }
    }
    Ready next;
    auto newcomer = Start(std::nullopt, {"member", "New"}, next);
    EXPECT_EQ(next.segment, kRegistryName);
    EXPECT_GE(next.slot, 0) << "the registry looked full";
    newcomer->CloseStdin();
    newcomer->Wait();
    if (live) live->CloseStdin();
  }
}

// Item: after a storm of random writes over the registry's header and the small fields of every
// slot (the lock word, ids, flags, times, names, links), the members find each other again.
TEST_F(FaultTest, RegistryRecoversFromAStormOfRandomWrites) {
  Ready drums, listener;
  auto sender = Start(std::nullopt, {"sender", "Drums"}, drums);
  auto receiver = Start(std::nullopt, {"receiver", "Drums"}, listener);
  ASSERT_TRUE(WaitFor(*receiver, 3s, [&](const GainReport& r) { return r.gain > 1.5; }));
  RawSegment raw(kRegistryName);
  std::mt19937_64 random(20261214);
  const auto stormEnd = Clock::now() + 1s;
  while (Clock::now() < stormEnd) {
    for (int k = 0; k < 64; ++k) {
      const int slot = static_cast<int>(random() % (kSlotCount + 1));
      // The header (slot kSlotCount stands for it), or a slot's fields before its ring.
      const std::size_t offset =
          slot == kSlotCount
              ? (random() % 2) * 8
              : SlotFieldOffset(slot, 0) + (random() % (offsetof(RegistrySlot, ring) / 8)) * 8;
      std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(raw.Bytes() + offset))
          .store(random(), std::memory_order_relaxed);
    }
    std::this_thread::sleep_for(1ms);
  }
  // Its last writes leave the lock word and the Sender's id changed.
  std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(raw.Bytes())).store(random() | 1);
  std::atomic_ref<uint64_t>(raw.Slot(drums.slot).memberId).store(random());

  // Recovered: the Sender publishes from a slot with its id, and the Receiver's slot follows it.
  auto slotOf = [&raw](uint64_t id) {
    for (int i = 0; i < kSlotCount; ++i)
      if (LoadActive(raw.Slot(i)) != 0 && LoadMemberId(raw.Slot(i)) == id) return i;
    return -1;
  };
  const auto start = Clock::now();
  std::optional<uint32_t> seenCount;
  bool publishing = false;
  bool linked = false;
  while (!(publishing && linked) && Clock::now() - start < 15s) {
    std::this_thread::sleep_for(20ms);
    const int sending = slotOf(drums.memberId);
    const int listening = slotOf(listener.memberId);
    if (sending >= 0) {
      const uint32_t count =
          std::atomic_ref<uint32_t>(raw.Slot(sending).writeCount).load(std::memory_order_relaxed);
      publishing = publishing || (seenCount && count != *seenCount);
      seenCount = count;
    }
    linked = listening >= 0 &&
             std::atomic_ref<uint64_t>(raw.Slot(listening).linkedId).load() == drums.memberId;
  }
  ASSERT_TRUE(publishing) << "the Sender never publishes again";
  ASSERT_TRUE(linked) << "the Receiver never links to its Sender again";
  std::printf("the Sender publishes and its Receiver is linked %.3f s after the storm\n",
              std::chrono::duration<double>(Clock::now() - start).count());
  while (receiver->ReadLine(5ms)) {
  }
  EXPECT_TRUE(WaitFor(*receiver, 3s, [&](const GainReport& r) {
    return r.peer == drums.memberId && r.gain > 1.5;
  }));
  receiver->CloseStdin();
  sender->CloseStdin();
}

// Item: ids never repeat, also between processes that come up with the same process id and the
// same addresses (here each the first process of a process id space of its own; under Wine the
// first process after a wineserver starts), and a dead member never shadows a live one of the
// same name.
TEST_F(FaultTest, IdsDifferBetweenProcessesWithTheSamePidAndAddresses) {
  if (!Root()) GTEST_SKIP() << "needs root for process id spaces of its own";
  Ready r, first, second;
  auto receiver = Start(std::nullopt, {"receiver", "Drums"}, r);
  auto sender = Start(std::nullopt, With({"--pidns"}, {"sender", "Drums"}), first);
  ASSERT_GE(first.slot, 0);
  ASSERT_TRUE(WaitFor(*receiver, 3s, [&](const GainReport& g) {
    return g.peer == first.memberId && g.gain > 1.5;
  }));
  Kill(sender);
  sender = Start(std::nullopt, With({"--pidns"}, {"sender", "Drums"}), second);
  ASSERT_GE(second.slot, 0);
  // The same process id and address, of which older builds made the id: only the id differs.
  EXPECT_EQ(second.pidAndAddress, first.pidAndAddress);
  EXPECT_NE(second.memberId, first.memberId);
  const auto followed = WaitFor(*receiver, 4s, [&](const GainReport& g) {
    return g.peer == second.memberId && g.gain > 1.5;
  });
  ASSERT_TRUE(followed) << "the new Sender is ignored";
  std::printf("the Sender that came back is followed after %.3f s\n", *followed);
  receiver->CloseStdin();
  sender->CloseStdin();
}

// Item: the 17th instance waits for a slot and links once one frees; meanwhile the tool says the
// registry is full.
TEST_F(FaultTest, SeventeenthInstanceLinksOnceASlotFrees) {
  Ready drums, crowd, late;
  auto sender = Start(std::nullopt, {"sender", "Drums"}, drums);
  auto members = Start(std::nullopt, {"members", std::to_string(kSlotCount - 1)}, crowd);
  ASSERT_EQ(crowd.slot, kSlotCount - 1);
  auto receiver = Start(std::nullopt, {"receiver", "Drums"}, late);
  EXPECT_EQ(late.slot, -1);
  EXPECT_FALSE(WaitFor(*receiver, 1s, [](const GainReport& g) { return g.gain != 1.0; }));
#ifdef PT_INSPECT_TOOL
  {
    ChildProcess inspect({PT_INSPECT_TOOL});
    inspect.CloseStdin();
    const std::string all = inspect.ReadAll();
    EXPECT_EQ(inspect.Wait(), 0);
    EXPECT_NE(all.find("The registry is full"), std::string::npos) << all;
  }
#endif
  members->CloseStdin();
  EXPECT_EQ(members->Wait(), 0);
  const auto linked = WaitFor(
      *receiver, 8s, [&](const GainReport& g) { return g.peer == drums.memberId && g.gain > 1.5; });
  ASSERT_TRUE(linked) << "the 17th instance never links";
  std::printf("the 17th instance follows its Sender %.3f s after slots freed\n", *linked);
  receiver->CloseStdin();
  sender->CloseStdin();
}

}  // namespace
}  // namespace pulsetide::test

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "worker") == 0)
    return pulsetide::test::RunWorker(argc, argv);
  // Workers get a runtime folder only when a case gives them one.
  ::unsetenv("XDG_RUNTIME_DIR");
  pulsetide::test::sSelf = "/proc/self/exe";
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n > 0) {
    path[n] = '\0';
    pulsetide::test::sSelf = path;
  }
  ::testing::InitGoogleTest(&argc, argv);
  // Test discovery only lists the tests; everything else runs in a /dev/shm of its own.
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    listing = listing || std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
  if (!listing) pulsetide::test::sPrivateShm = pulsetide::test::EnterPrivateShm();
  return RUN_ALL_TESTS();
}
