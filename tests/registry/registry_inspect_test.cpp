// The registry inspector, run as users run it, against segments of the tests' own.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "PulsetideSHM.h"
#include "RegistryTestSupport.h"

namespace pulsetide::test {
namespace {

// Runs the registry inspector as a child process against segments named after each test, and
// checks its plain and JSON reports for fragments. Inspect starts the tool with the given
// arguments, collects its output and exit code, and the tests search that output. The cases cover
// a missing name, wrong size, magic or version, objects that members refuse along with the
// per-user name they fall back to, a member listing, hostile names, a lock that stays held, watch
// mode and bad arguments. The exit codes expected are 0 for a shown registry, 1 for none, 2 for
// invalid or refused, and 3 for bad arguments.
struct ToolRun {
  int exitCode = -1;
  std::string output;
};

// Output is read to its end before Wait is called, so the exit code is taken only after the tool
// has finished writing.
ToolRun Inspect(const std::vector<std::string>& extraArgs) {
  std::vector<std::string> args = {PT_INSPECT_TOOL};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  ChildProcess tool(args);
  ToolRun run;
  run.output = tool.ReadAll();
  run.exitCode = tool.Wait();
  return run;
}

// Gives the form the tool prints ids in: "0x" and sixteen zero-padded lowercase hex digits, so
// 0xBAD becomes "0x0000000000000bad".
std::string Hex(uint64_t id) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%016" PRIx64, id);
  return text;
}

// Counts bytes below 0x20 other than newline, and DEL, as raw controls. Bytes from 0x80 up are
// allowed, because valid UTF-8 may pass through unescaped.
bool HasRawControlBytes(const std::string& text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\n') || u == 0x7F) return true;
  }
  return false;
}

class InspectTest : public ::testing::Test {
 protected:
  InspectTest()
      : mSegment(
            UniqueSegmentName(::testing::UnitTest::GetInstance()->current_test_info()->name())) {}
  ToolRun Text() { return Inspect({"--name", mSegment.Name()}); }
  ToolRun Json() { return Inspect({"--name", mSegment.Name(), "--json"}); }
  SegmentCleaner mSegment;
};

TEST_F(InspectTest, SaysWhenThereIsNoRegistry) {
  const ToolRun text = Text();
  EXPECT_EQ(text.exitCode, 1);
  EXPECT_NE(text.output.find("No registry named \"" + mSegment.Name() + "\""), std::string::npos)
      << text.output;
  const ToolRun json = Json();
  EXPECT_EQ(json.exitCode, 1);
  EXPECT_NE(json.output.find("\"valid\":false,\"error\":\"no registry\""), std::string::npos)
      << json.output;
  // Querying a missing name must not leave an object behind.
  EXPECT_FALSE(SegmentExists(mSegment.Name()));  // looking creates nothing
}

TEST_F(InspectTest, SaysWhyARegistryIsInvalid) {
  struct Case {
    const char* what;
    std::size_t size;
    uint32_t version;
    uint32_t magic;
    const char* detail;
  };
  // A full-size object gets a version written at offset 0 and a magic at 526736. The 1000-byte
  // object stays as created, so only its size is reported.
  const std::vector<Case> cases = {
      {"too small", 1000, 0, 0, "size is 1000 bytes, expected 526744"},
      {"never initialised", kRegistrySize, 0, 0, "magic is 0x00000000, expected 0x50545247"},
      {"foreign magic", kRegistrySize, 2, 0xDEADBEEF, "magic is 0xDEADBEEF"},
      {"other version", kRegistrySize, 3, kRegistryMagic, "version is 3, expected 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SegmentCleaner segment(UniqueSegmentName("invalid"));
    CreateObject(segment.Name(), c.size);
    if (c.size == kRegistrySize) {
      RawSegment raw(segment.Name());
      raw.Write<uint32_t>(0, c.version);
      raw.Write<uint32_t>(526736, c.magic);
    }
    const ToolRun text = Inspect({"--name", segment.Name()});
    EXPECT_EQ(text.exitCode, 2);
    EXPECT_NE(text.output.find("is invalid"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find(c.detail), std::string::npos) << text.output;
    const ToolRun json = Inspect({"--name", segment.Name(), "--json"});
    EXPECT_EQ(json.exitCode, 2);
    EXPECT_NE(json.output.find("\"error\":\"invalid registry\""), std::string::npos) << json.output;
    // The tool reports an invalid object but must not resize or initialise it.
    EXPECT_EQ(SegmentSize(segment.Name()), static_cast<int64_t>(c.size));  // left as it was
  }
}

// An object at the name that instances refuse is named with the reason, never as "no
// registry", and the per-user registry the instances meet under instead is shown.
TEST_F(InspectTest, SaysWhyAnObjectIsRefusedAndShowsThePerUserRegistry) {
  struct Case {
    const char* what;
    void (*plant)(const std::string& name);
    const char* reason;
  };
  // Each plant puts something that members refuse at the name's /dev/shm path: a FIFO, or an
  // object whose mode grants access to other users.
  const std::vector<Case> cases = {
      {"a FIFO",
       [](const std::string& n) { ASSERT_EQ(::mkfifo(("/dev/shm/" + n).c_str(), 0600), 0); },
       "not a shared memory object"},
      {"a registry other users can read",
       [](const std::string& n) {
         CreateObject(n, kRegistrySize);
         ASSERT_EQ(::chmod(("/dev/shm/" + n).c_str(), 0644), 0);
       },
       "other users have access to it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SegmentCleaner segment(UniqueSegmentName("refused"));
    char perUserName[platform::kPathSize];
    // PerUserName derives the name that instances meet under when the plain name is refused. The
    // second cleaner takes that name as well.
    platform::PerUserName(segment.CName(), perUserName);
    const SegmentCleaner perUser(perUserName);
    c.plant(segment.Name());
    ToolRun text = Inspect({"--name", segment.Name()});
    EXPECT_EQ(text.exitCode, 2);
    // With no member yet, the tool exits 2. It must give the reason and the fallback name rather
    // than reporting that no registry exists.
    EXPECT_EQ(text.output.find("No registry named \"" + segment.Name() + "\""), std::string::npos)
        << text.output;
    EXPECT_NE(text.output.find(c.reason), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("meet under \"" + perUser.Name() + "\""), std::string::npos)
        << text.output;

    // A member opening the refused name lands on the per-user segment. After that the tool exits
    // 0, still names the reason, lists the member, and the JSON records the refused name under
    // insteadOf.
    PulsetideSHM member(segment.CName());
    member.Open();
    ASSERT_EQ(member.SegmentName(), perUser.Name());
    text = Inspect({"--name", segment.Name()});
    EXPECT_EQ(text.exitCode, 0) << text.output;
    EXPECT_NE(text.output.find(c.reason), std::string::npos) << text.output;
    EXPECT_NE(text.output.find(Hex(member.MemberId())), std::string::npos) << text.output;
    const ToolRun json = Inspect({"--name", segment.Name(), "--json"});
    EXPECT_EQ(json.exitCode, 0);
    EXPECT_NE(json.output.find("\"insteadOf\":{\"name\":\"" + segment.Name() + "\""),
              std::string::npos)
        << json.output;
  }
}

TEST_F(InspectTest, ShowsTheMembersAndChangesNothing) {
  PulsetideSHM kick(mSegment.CName());
  PulsetideSHM bass(mSegment.CName());
  kick.Open();
  bass.Open();
  kick.SetDisplayName("Kick");
  kick.SetRole(0);
  kick.PublishParams(0.75f, 10.0f, 120.0f, -3.0f);
  std::vector<float> points(300, 0.1f);
  // Two publishes of 256 and 44 points make the write count of 300 that both reports must show.
  kick.PublishEnvelope(points.data(), 256, 0.5f, 0.25f, 0.25f);
  kick.PublishEnvelope(points.data(), 44, 0.5f, 0.25f, 0.25f);
  kick.SetPeer(bass.MemberId());

  RawSegment raw(mSegment.Name());
  // A copy of all registry bytes, lock word included, is compared at the end to prove that neither
  // run wrote anything.
  const std::vector<uint8_t> before(raw.Bytes(), raw.Bytes() + kRegistrySize);

  const ToolRun text = Text();
  EXPECT_EQ(text.exitCode, 0) << text.output;
  for (const std::string& expected :
       {std::string("version 2"), std::string("lock free"), Hex(kick.MemberId()),
        Hex(bass.MemberId()), std::string("Kick"), std::string("Sender"), std::string("Both"),
        std::string("Pulsetide"), std::string("300"), std::string("0.2500"),
        std::string("0.75/10.0/120/-3.0")}) {
    EXPECT_NE(text.output.find(expected), std::string::npos) << expected << "\n" << text.output;
  }
  EXPECT_EQ(text.output.find("without the lock"), std::string::npos);

  const ToolRun json = Json();
  EXPECT_EQ(json.exitCode, 0) << json.output;
  for (const std::string& expected :
       {std::string("\"valid\":true"),
        std::string("\"slot\":0,\"active\":1,\"memberId\":\"") + Hex(kick.MemberId()) +
            "\",\"displayName\":\"Kick\"",
        std::string("\"role\":0,\"roleText\":\"Sender\",\"linkedId\":\"") + Hex(bass.MemberId()),
        std::string("\"writeCount\":300"), std::string("\"strength\":0.25"),
        std::string("\"params\":[0.75,10,120,-3]"), std::string("\"paramSerial\":1"),
        std::string("\"slot\":1,"), std::string("\"readUnderLock\":true")}) {
    EXPECT_NE(json.output.find(expected), std::string::npos) << expected << "\n" << json.output;
  }
  // The JSON report must be exactly one line.
  EXPECT_EQ(std::count(json.output.begin(), json.output.end(), '\n'), 1);

  EXPECT_TRUE(std::equal(before.begin(), before.end(), raw.Bytes()));
}

TEST_F(InspectTest, EscapesWhateverTheNamesHold) {
  PulsetideSHM member(mSegment.CName());
  member.Open();
  RawSegment raw(mSegment.Name());
  RegistrySlot& hostile = raw.Slot(1);
  hostile.active = 1;
  hostile.memberId = 0xBAD;
  hostile.role = 99;
  hostile.lastAlive = std::numeric_limits<int64_t>::min();
  hostile.strength = std::numeric_limits<float>::quiet_NaN();
  // The name holds a quote, a backslash, a newline, an escape sequence, a stray 0xFF byte and a
  // valid two-byte UTF-8 character, which is 15 bytes in all.
  const char name[] =
      "Q\"B\\\n\x1b[2J\xff\xc3\x9c"
      "ber";                                         // quote, backslash, controls, bytes
  std::memset(hostile.displayName, 'Z', kNameSize);  // unterminated beyond the text
  std::memcpy(hostile.displayName, name, sizeof(name) - 1);

  const ToolRun text = Text();
  EXPECT_EQ(text.exitCode, 0);
  EXPECT_FALSE(HasRawControlBytes(text.output)) << text.output;
  // In the plain report the backslash is doubled and controls and all high bytes become \xHH,
  // while the quote stays as it is.
  EXPECT_NE(text.output.find("Q\"B\\\\\\x0A\\x1B[2J\\xFF\\xC3\\x9Cber"), std::string::npos)
      << text.output;
  // Role 99 has no text and shows as "? (99)". In JSON it becomes roleText null, and the NaN
  // strength and the minimum lastAlive become null as well.
  EXPECT_NE(text.output.find("? (99)"), std::string::npos);
  // 15 bytes of text plus 48 'Z' bytes make 63, so the name is cut before the 64th byte and a run
  // of 49 'Z' never appears.
  EXPECT_NE(text.output.find(std::string(63 - (sizeof(name) - 1), 'Z') + " "), std::string::npos);
  EXPECT_EQ(text.output.find(std::string(64 - (sizeof(name) - 1), 'Z')), std::string::npos);

  const ToolRun json = Json();
  EXPECT_EQ(json.exitCode, 0);
  EXPECT_FALSE(HasRawControlBytes(json.output)) << json.output;
  EXPECT_NE(json.output.find("\"displayName\":\"Q\\\"B\\\\\\u000A\\u001B[2J\\uFFFD\xc3\x9c"
                             "ber"),
            std::string::npos)
      << json.output;
  EXPECT_NE(json.output.find("\"roleText\":null"), std::string::npos);
  EXPECT_NE(json.output.find("\"strength\":null"), std::string::npos);
  EXPECT_NE(json.output.find("\"secondsSinceAlive\":null"), std::string::npos);
}

TEST_F(InspectTest, ReadsWithoutTheLockWhenItStaysBusyAndLeavesItHeld) {
  PulsetideSHM member(mSegment.CName());
  member.Open();
  member.SetDisplayName("Busy");
  RawSegment raw(mSegment.Name());
  // The test process holds the lock word for the whole run. The tool has to give up waiting, read
  // anyway, say so, and leave the word at 1.
  LockHolder lock(raw);
  ASSERT_TRUE(lock.Held());

  const ToolRun text = Text();
  EXPECT_EQ(text.exitCode, 0);
  EXPECT_NE(text.output.find("lock held"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("Busy"), std::string::npos);
  EXPECT_NE(text.output.find("read without the lock"), std::string::npos) << text.output;
  const ToolRun json = Json();
  EXPECT_NE(json.output.find("\"readUnderLock\":false"), std::string::npos) << json.output;
  EXPECT_EQ(raw.LockValue(), 1);  // still ours
}

TEST_F(InspectTest, WatchRefreshesUntilInterrupted) {
  PulsetideSHM member(mSegment.CName());
  member.Open();
  // With --watch 0.05 the tool writes one full JSON report per refresh until SIGINT, which must
  // end it with exit code 0.
  ChildProcess tool({PT_INSPECT_TOOL, "--name", mSegment.Name(), "--json", "--watch", "0.05"});
  const std::optional<std::string> first = tool.ReadLine();
  const std::optional<std::string> second = tool.ReadLine();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->find("\"valid\":true"), std::string::npos);
  EXPECT_NE(second->find("\"valid\":true"), std::string::npos);
  tool.Signal(SIGINT);
  EXPECT_EQ(tool.Wait(), 0);
}

TEST_F(InspectTest, RejectsBadArguments) {
  // An unknown option, a zero interval and an 80-character name are each rejected with exit code
  // 3. --help exits 0 and prints the usage line.
  EXPECT_EQ(Inspect({"--bogus"}).exitCode, 3);
  EXPECT_EQ(Inspect({"--watch", "0"}).exitCode, 3);
  EXPECT_EQ(Inspect({"--name", std::string(80, 'n')}).exitCode, 3);
  const ToolRun help = Inspect({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.output.find("usage: pulsetide-inspect"), std::string::npos);
}

}  // namespace
}  // namespace pulsetide::test
