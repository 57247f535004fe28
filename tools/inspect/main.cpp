// pulsetide-inspect: shows the groove registry of this machine.
//
//   pulsetide-inspect [--name NAME] [--json] [--watch [SECONDS]]
//
// Prints one row per active slot: slot, member id, display name, role, linked id, seconds since
// the member was last alive, envelope points written, transient strength and parameters.
// --json prints one JSON document instead (one per line with --watch), --watch refreshes until
// interrupted. Exit codes: 0 registry shown, 1 no registry, 2 invalid registry, 3 bad usage.
//
// An object at the name that this user's instances refuse (another user's, one that other users
// can access, or one that is not a shared memory object) is named with the reason, and the
// registry they meet under instead, the per-user name, is shown. Opening never waits.
//
// When every slot is taken by a live member, it says that the registry is full: an instance
// that starts now waits for a slot.
//
// The tool changes nothing in the registry. The only word it writes is the lock word, which it
// takes with single tries (short sleeps between them, never while holding it) and holds only
// while copying the small fields of one slot. When the lock stays busy, the slot is read without
// it and marked as such.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "RegistryPlatform.h"
#include "SharedRegistry.h"

namespace {

namespace platform = pulsetide::platform;
using pulsetide::kNameSize;
using pulsetide::kParamCount;
using pulsetide::kSlotCount;
using pulsetide::RegistrySlot;
using pulsetide::SharedRegistry;

constexpr int kExitOk = 0;
constexpr int kExitNoRegistry = 1;
constexpr int kExitInvalid = 2;
constexpr int kExitUsage = 3;
// Internal: the object at the name is not one this user's instances use.
constexpr int kRefused = -1;

constexpr int kLockTries = 5;
constexpr auto kLockPause = std::chrono::milliseconds(2);

volatile sig_atomic_t sInterrupted = 0;
extern "C" void OnInterrupt(int) {
  sInterrupted = 1;
}

struct Options {
  std::string name = pulsetide::kRegistryName;
  bool json = false;
  bool watch = false;
  double interval = 1.0;
};

// The small fields of one slot, copied in one go.
struct SlotView {
  int index = 0;
  uint64_t memberId = 0;
  uint64_t linkedId = 0;
  char name[kNameSize] = {};
  uint8_t active = 0;
  int32_t role = 0;
  int64_t lastAlive = 0;
  uint32_t writeCount = 0;
  float fast = 0, slow = 0, strength = 0;
  float params[kParamCount] = {};
  uint64_t paramSerial = 0;
  bool locked = false;  // copied while holding the lock
};

struct Report {
  std::string name;
  int64_t size = -1;
  uint32_t version = 0;
  uint32_t magic = 0;
  int32_t slotHighWater = 0;
  int32_t lockWord = 0;
  uint32_t lockHolder = 0;
  int64_t now = 0;
  bool writable = false;
  std::string problem;  // why the registry is invalid; empty when valid
  std::vector<SlotView> slots;
  // When this registry is shown in place of a refused one: that one's name and the reason.
  std::string insteadOf;
  std::string insteadReason;
};

void CopySlot(const RegistrySlot& s, SlotView& v) {
  v.memberId = s.memberId;
  v.linkedId = s.linkedId;
  pulsetide::CopyName(v.name, s.displayName);
  v.active = s.active;
  v.role = s.role;
  v.lastAlive = s.lastAlive;
  v.writeCount = s.writeCount;
  v.fast = s.fast;
  v.slow = s.slow;
  v.strength = s.strength;
  std::memcpy(v.params, s.params, sizeof(v.params));
  v.paramSerial = s.paramSerial;
}

// Reads the registry named name. Returns the exit code, or kRefused.
int Inspect(const std::string& name, Report& r) {
  r.name = name;
  r.now = static_cast<int64_t>(std::time(nullptr));
  platform::ObjectHandle object;
  platform::ObjectStatus status = platform::OpenObject(name.c_str(), true, object);
  if (status == platform::ObjectStatus::kOk) {
    r.writable = true;
  } else if (status == platform::ObjectStatus::kError) {
    status = platform::OpenObject(name.c_str(), false, object);
  }
  if (status == platform::ObjectStatus::kMissing) return kExitNoRegistry;
  if (status != platform::ObjectStatus::kOk) {
    r.problem = platform::Describe(status);
    return kRefused;
  }
  uint64_t size = 0;
  if (!platform::ObjectSize(object, size)) {
    r.problem = "its size cannot be read";
    return kExitInvalid;
  }
  r.size = static_cast<int64_t>(size);
  if (size != pulsetide::kRegistrySize) {
    r.problem = "size is " + std::to_string(r.size) + " bytes, expected " +
                std::to_string(pulsetide::kRegistrySize);
    return kExitInvalid;
  }
  platform::Mapping region;
  if (!region.Map(object, pulsetide::kRegistrySize, r.writable)) {
    r.problem = "it cannot be mapped";
    return kExitInvalid;
  }
  auto* reg = static_cast<SharedRegistry*>(region.Address());
  r.magic = pulsetide::LoadMagic(*reg);
  r.version = pulsetide::LoadVersion(*reg);
  if (r.magic != pulsetide::kRegistryMagic) {
    char text[96];
    std::snprintf(text, sizeof(text), "magic is 0x%08" PRIX32 ", expected 0x%08" PRIX32, r.magic,
                  pulsetide::kRegistryMagic);
    r.problem = text;
    return kExitInvalid;
  }
  if (r.version != pulsetide::kRegistryVersion) {
    r.problem = "version is " + std::to_string(r.version) + ", expected " +
                std::to_string(pulsetide::kRegistryVersion);
    return kExitInvalid;
  }
  r.lockWord = pulsetide::LockWord(*reg).load(std::memory_order_relaxed);
  r.lockHolder = pulsetide::LoadLockHolder(*reg);
  const auto self = static_cast<int32_t>(platform::ProcessStamp());

  for (int i = 0; i < kSlotCount; ++i) {
    SlotView v;
    v.index = i;
    bool held = false;
    for (int attempt = 0; r.writable && attempt < kLockTries; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(kLockPause);
      if (pulsetide::TryLockStamped(*reg, self)) {
        held = true;
        break;
      }
    }
    CopySlot(reg->slots[i], v);
    if (i == 0) r.slotHighWater = reg->slotHighWater;
    if (held) pulsetide::UnlockStamped(*reg, self);
    v.locked = held;
    if (v.active != 0) r.slots.push_back(v);
  }
  return kExitOk;
}

// ---- Text output ----

// A name fit for a terminal: printable ASCII as it is, every other byte as \xHH, and the
// backslash doubled so that the escapes stay unambiguous.
std::string TerminalName(const char* name, int maxBytes) {
  std::string out;
  for (int i = 0; i < maxBytes && name[i] != '\0'; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string TerminalName(const std::string& name) {
  return TerminalName(name.c_str(), static_cast<int>(name.size()));
}

// Length in bytes of a valid UTF-8 sequence at s (at most n bytes), or 0 when invalid.
int Utf8Sequence(const unsigned char* s, int n) {
  const unsigned char c = s[0];
  int len = 0;
  uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07u;
  } else {
    return 0;
  }
  if (len > n) return 0;
  for (int k = 1; k < len; ++k) {
    if ((s[k] & 0xC0u) != 0x80u) return 0;
    cp = (cp << 6) | (s[k] & 0x3Fu);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF) || cp < 0xA0) {
    return 0;  // overlong, out of range, surrogate, or a C1 control
  }
  return len;
}

// A JSON string literal: valid UTF-8 passes, control characters are escaped, and bytes that are
// not valid UTF-8 become U+FFFD.
std::string JsonString(const char* text, int maxBytes) {
  std::string out = "\"";
  int n = 0;
  while (n < maxBytes && text[n] != '\0') ++n;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  for (int i = 0; i < n;) {
    const unsigned char c = s[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof(esc), "\\u%04X", c);
      out += esc;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (const int len = Utf8Sequence(s + i, n - i); len > 0) {
      out.append(text + i, static_cast<std::size_t>(len));
      i += len;
    } else {
      out += "\\uFFFD";
      ++i;
    }
  }
  out += '"';
  return out;
}

std::string JsonString(const std::string& text) {
  return JsonString(text.c_str(), static_cast<int>(text.size()));
}

const char* RoleText(int32_t role) {
  switch (role) {
    case 0:
      return "Sender";
    case 1:
      return "Receiver";
    case 2:
      return "Both";
    default:
      return nullptr;
  }
}

std::string RoleCell(int32_t role) {
  const char* text = RoleText(role);
  return text != nullptr ? text : "? (" + std::to_string(role) + ")";
}

// now - lastAlive, or nothing when the difference does not fit.
bool SecondsSince(int64_t now, int64_t then, int64_t& out) {
  return !__builtin_sub_overflow(now, then, &out);
}

std::string Number(float v, const char* format) {
  if (!std::isfinite(v)) return std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf");
  char text[48];
  std::snprintf(text, sizeof(text), format, static_cast<double>(v));
  return text;
}

std::string JsonNumber(float v) {
  if (!std::isfinite(v)) return "null";
  char text[48];
  std::snprintf(text, sizeof(text), "%.9g", static_cast<double>(v));
  return text;
}

// The line that names a refused object and why, before the registry shown in its place.
void PrintRefused(const std::string& name, const std::string& reason, const std::string& instead) {
  std::printf("Registry \"%s\" is not used by this user's instances: %s.\n",
              TerminalName(name).c_str(), reason.c_str());
  std::printf("They meet under \"%s\" instead.\n", TerminalName(instead).c_str());
}

void PrintProblem(const Options& opt, const Report& r, int code) {
  if (opt.json) {
    std::printf("{\"name\":%s,\"valid\":false,\"error\":%s", JsonString(r.name).c_str(),
                code == kExitNoRegistry ? "\"no registry\"" : "\"invalid registry\"");
    if (!r.problem.empty()) std::printf(",\"detail\":%s", JsonString(r.problem).c_str());
    if (r.size >= 0) std::printf(",\"size\":%" PRId64, r.size);
    if (!r.insteadOf.empty()) {
      std::printf(",\"insteadOf\":{\"name\":%s,\"reason\":%s}", JsonString(r.insteadOf).c_str(),
                  JsonString(r.insteadReason).c_str());
    }
    std::printf("}\n");
    return;
  }
  if (!r.insteadOf.empty()) PrintRefused(r.insteadOf, r.insteadReason, r.name);
  if (code == kExitNoRegistry) {
    std::printf("No registry named \"%s\" exists on this machine.\n", TerminalName(r.name).c_str());
  } else {
    std::printf("Registry \"%s\" is invalid: %s.\n", TerminalName(r.name).c_str(),
                r.problem.c_str());
  }
}

std::string Hex32(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof(text), "%08" PRIX32, v);
  return text;
}

// Every slot belongs to a member whose heartbeat is fresh: a claim now finds no slot, not even
// after sweeping the silent ones.
bool RegistryFull(const Report& r) {
  if (static_cast<int>(r.slots.size()) < kSlotCount) return false;
  for (const SlotView& v : r.slots) {
    if (!pulsetide::HeartbeatFresh(v.lastAlive, r.now, pulsetide::kStaleSeconds)) return false;
  }
  return true;
}

void PrintTable(const Report& r) {
  std::string lock = r.lockWord == 0 ? "free" : "held";
  if (r.lockWord == pulsetide::kUnstampedHolder && r.lockHolder != 0)
    lock += " by process " + std::to_string(r.lockHolder);
  else if (r.lockWord != 0 && r.lockWord != pulsetide::kUnstampedHolder)
    lock += " (word 0x" + Hex32(static_cast<uint32_t>(r.lockWord)) + ")";
  std::printf("Registry \"%s\": %" PRId64 " bytes, version %" PRIu32 ", magic 0x%08" PRIX32
              ", slotHighWater %" PRId32 ", lock %s\n",
              TerminalName(r.name).c_str(), r.size, r.version, r.magic, r.slotHighWater,
              lock.c_str());
  std::printf("%-4s  %-18s  %-24s  %-9s  %-18s  %8s  %10s  %8s  %s\n", "slot", "member id",
              "display name", "role", "linked id", "alive", "writeCount", "strength",
              "params (sens/att/rel/mix)");
  bool unlocked = false;
  for (const SlotView& v : r.slots) {
    int64_t since = 0;
    const std::string alive =
        SecondsSince(r.now, v.lastAlive, since) ? std::to_string(since) + "s" : std::string("?");
    const std::string params = Number(v.params[0], "%.2f") + "/" + Number(v.params[1], "%.1f") +
                               "/" + Number(v.params[2], "%.0f") + "/" +
                               Number(v.params[3], "%.1f");
    std::string name = TerminalName(v.name, kNameSize);
    if (v.active != 1) name += " [active=" + std::to_string(v.active) + "]";
    std::printf("%-4d%s 0x%016" PRIx64 "  %-24s  %-9s  0x%016" PRIx64 "  %8s  %10" PRIu32
                "  %8s  %s\n",
                v.index, v.locked ? " " : "*", v.memberId, name.c_str(), RoleCell(v.role).c_str(),
                v.linkedId, alive.c_str(), v.writeCount, Number(v.strength, "%.4f").c_str(),
                params.c_str());
    unlocked = unlocked || !v.locked;
  }
  if (r.slots.empty()) std::printf("(no active slots)\n");
  if (RegistryFull(r)) {
    std::printf(
        "The registry is full: all %d slots belong to live members; an instance that "
        "starts now waits for a slot.\n",
        kSlotCount);
  }
  if (unlocked) {
    std::printf("* read without the lock (it stayed busy); the row may be inconsistent.\n");
  }
}

void PrintJson(const Report& r) {
  std::printf("{\"name\":%s,\"valid\":true,\"size\":%" PRId64 ",\"version\":%" PRIu32
              ",\"magic\":\"0x%08" PRIX32 "\",\"slotHighWater\":%" PRId32 ",\"lockWord\":%" PRId32
              ",\"lockHolder\":%" PRIu32 ",\"now\":%" PRId64,
              JsonString(r.name).c_str(), r.size, r.version, r.magic, r.slotHighWater, r.lockWord,
              r.lockHolder, r.now);
  if (!r.insteadOf.empty()) {
    std::printf(",\"insteadOf\":{\"name\":%s,\"reason\":%s}", JsonString(r.insteadOf).c_str(),
                JsonString(r.insteadReason).c_str());
  }
  std::printf(",\"full\":%s,\"slots\":[", RegistryFull(r) ? "true" : "false");
  bool first = true;
  for (const SlotView& v : r.slots) {
    int64_t since = 0;
    const std::string alive =
        SecondsSince(r.now, v.lastAlive, since) ? std::to_string(since) : std::string("null");
    const char* role = RoleText(v.role);
    std::printf("%s{\"slot\":%d,\"active\":%u,\"memberId\":\"0x%016" PRIx64
                "\",\"displayName\":%s,\"role\":%" PRId32
                ",\"roleText\":%s,\"linkedId\":\"0x%016" PRIx64 "\",\"lastAlive\":%" PRId64
                ",\"secondsSinceAlive\":%s,\"writeCount\":%" PRIu32
                ",\"fast\":%s,\"slow\":%s,\"strength\":%s,\"params\":[%s,%s,%s,%s]"
                ",\"paramSerial\":%" PRIu64 ",\"readUnderLock\":%s}",
                first ? "" : ",", v.index, static_cast<unsigned>(v.active), v.memberId,
                JsonString(v.name, kNameSize).c_str(), v.role,
                role != nullptr ? JsonString(role).c_str() : "null", v.linkedId, v.lastAlive,
                alive.c_str(), v.writeCount, JsonNumber(v.fast).c_str(), JsonNumber(v.slow).c_str(),
                JsonNumber(v.strength).c_str(), JsonNumber(v.params[0]).c_str(),
                JsonNumber(v.params[1]).c_str(), JsonNumber(v.params[2]).c_str(),
                JsonNumber(v.params[3]).c_str(), v.paramSerial, v.locked ? "true" : "false");
    first = false;
  }
  std::printf("]}\n");
}

int RunOnce(const Options& opt) {
  Report r;
  int code = Inspect(opt.name, r);
  if (code == kRefused) {
    // Show the registry this user's instances use in its place.
    char perUser[platform::kPathSize];
    platform::PerUserName(opt.name.c_str(), perUser);
    Report instead;
    instead.insteadOf = opt.name;
    instead.insteadReason = r.problem;
    code = Inspect(perUser, instead);
    if (code == kRefused) {
      instead.problem = "it cannot be used either: " + instead.problem;
      code = kExitInvalid;
    }
    r = std::move(instead);
  }
  if (code != kExitOk) {
    PrintProblem(opt, r, code);
    // The name is taken and nothing usable stands in for it: that is not "no registry".
    if (!r.insteadOf.empty()) code = kExitInvalid;
  } else if (opt.json) {
    PrintJson(r);
  } else {
    if (!r.insteadOf.empty()) PrintRefused(r.insteadOf, r.insteadReason, r.name);
    PrintTable(r);
  }
  std::fflush(stdout);
  return code;
}

void Usage(FILE* to) {
  std::fprintf(to,
               "usage: pulsetide-inspect [--name NAME] [--json] [--watch [SECONDS]]\n"
               "  --name NAME      registry to show (default %s)\n"
               "  --json           print JSON (one document per line with --watch)\n"
               "  --watch [SECS]   refresh every SECS seconds (default 1) until interrupted\n"
               "exit codes: 0 shown, 1 no registry, 2 invalid registry, 3 bad usage\n",
               pulsetide::kRegistryName);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--name" && i + 1 < argc) {
      opt.name = argv[++i];
    } else if (arg == "--json") {
      opt.json = true;
    } else if (arg == "--watch") {
      opt.watch = true;
      if (i + 1 < argc && argv[i + 1][0] != '-') {
        char* end = nullptr;
        const double v = std::strtod(argv[i + 1], &end);
        if (end == argv[i + 1] || *end != '\0' || !(v > 0.0) || v > 3600.0) {
          std::fprintf(stderr, "pulsetide-inspect: bad interval \"%s\"\n", argv[i + 1]);
          return kExitUsage;
        }
        opt.interval = v;
        ++i;
      }
    } else if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return kExitOk;
    } else {
      std::fprintf(stderr, "pulsetide-inspect: unknown argument\n");
      Usage(stderr);
      return kExitUsage;
    }
  }
  if (opt.name.empty() || opt.name.size() >= static_cast<std::size_t>(kNameSize)) {
    std::fprintf(stderr, "pulsetide-inspect: a registry name has 1 to %d bytes\n", kNameSize - 1);
    return kExitUsage;
  }
  if (!opt.watch) return RunOnce(opt);

  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  const bool terminal = ::isatty(STDOUT_FILENO) != 0;
  int code = kExitOk;
  while (sInterrupted == 0) {
    if (terminal && !opt.json) std::printf("\033[H\033[2J");
    code = RunOnce(opt);
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(opt.interval);
    while (sInterrupted == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return code;
}
