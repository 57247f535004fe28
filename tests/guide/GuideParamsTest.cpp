// The user's guide lists every parameter with its range, unit and default (the table whose
// header starts with "| Parameter |" in docs/guide.md). This test reads that table and the built
// CLAP module's own parameter information, as a host shows it, and requires them to agree, so
// that the guide and the plug-in cannot drift apart.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ClapTestHost.h"
#include "TestRegistry.h"

namespace pulsetide::test {
namespace {

struct GuideRow {
  std::string range;  // "0.1 to 100", or the choices: "Sender, Receiver, Both"
  std::string unit;   // "ms", "dB", or "–" for none
  std::string defaultValue;
};

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t");
  const size_t b = s.find_last_not_of(" \t");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> cells;
  std::stringstream in(line);
  std::string cell;
  std::getline(in, cell, '|');  // before the first bar
  while (std::getline(in, cell, '|')) cells.push_back(Trim(cell));
  if (!cells.empty() && cells.back().empty()) cells.pop_back();
  return cells;
}

// The rows of the guide's parameter table, by parameter name.
std::map<std::string, GuideRow> ReadGuideTable(const char* path) {
  std::ifstream in(path);
  std::map<std::string, GuideRow> rows;
  std::string line;
  bool inTable = false;
  while (std::getline(in, line)) {
    if (!inTable) {
      inTable = line.rfind("| Parameter |", 0) == 0;
      continue;
    }
    if (line.rfind("|", 0) != 0) break;
    const auto cells = Cells(line);
    if (cells.size() < 4 || cells[0].rfind("---", 0) == 0) continue;
    rows[cells[0]] = {cells[1], cells[2], cells[3]};
  }
  return rows;
}

// The number a display text starts with ("5.0 ms" gives 5).
double Number(const std::string& text) {
  return std::strtod(text.c_str(), nullptr);
}

// The unit of a display text ("5.0 ms" gives "ms"; none gives "–").
std::string Unit(const std::string& text) {
  const size_t space = text.find(' ');
  return space == std::string::npos ? "–" : text.substr(space + 1);
}

TEST(Guide, ParameterTableMatchesTheModule) {
  const auto rows = ReadGuideTable(PT_GUIDE);
  ASSERT_FALSE(rows.empty()) << PT_GUIDE << " has no table headed \"| Parameter |\"";

  ScopedRegistry registry("guide_params");
  ClapModule module(PT_CLAP_MODULE);
  ASSERT_NE(module.Factory(), nullptr) << module.Error();
  TestHost host(registry.Name());
  Instance inst(module, host);
  ASSERT_TRUE(inst.initialised);

  const uint32_t count = inst.params->count(inst.plugin);
  EXPECT_EQ(rows.size(), count) << "the guide lists another number of parameters than the module";
  for (uint32_t i = 0; i < count; ++i) {
    clap_param_info_t info{};
    ASSERT_TRUE(inst.params->get_info(inst.plugin, i, &info));
    const auto row = rows.find(info.name);
    if (row == rows.end()) {
      ADD_FAILURE() << "the guide does not list the parameter \"" << info.name << "\"";
      continue;
    }
    SCOPED_TRACE(info.name);
    const GuideRow& g = row->second;
    if (info.flags & (CLAP_PARAM_IS_ENUM | CLAP_PARAM_IS_STEPPED)) {
      // A choice: the choices in order, and the default among them.
      std::string choices;
      for (int v = static_cast<int>(info.min_value); v <= static_cast<int>(info.max_value); ++v)
        choices += (choices.empty() ? "" : ", ") + inst.Text(info.id, v);
      EXPECT_EQ(g.range, choices);
      EXPECT_EQ(g.defaultValue, inst.Text(info.id, info.default_value));
      EXPECT_EQ(g.unit, "–");
      continue;
    }
    // Continuous: the ends of the range and the default as the host displays them.
    const std::string low = inst.Text(info.id, info.min_value);
    const std::string high = inst.Text(info.id, info.max_value);
    const std::string def = inst.Text(info.id, info.default_value);
    const size_t to = g.range.find(" to ");
    ASSERT_NE(to, std::string::npos) << "range \"" << g.range << "\" is not \"<low> to <high>\"";
    EXPECT_DOUBLE_EQ(Number(g.range.substr(0, to)), Number(low)) << g.range << " vs " << low;
    EXPECT_DOUBLE_EQ(Number(g.range.substr(to + 4)), Number(high)) << g.range << " vs " << high;
    EXPECT_DOUBLE_EQ(Number(g.defaultValue), Number(def)) << g.defaultValue << " vs " << def;
    EXPECT_EQ(g.unit, Unit(def));
  }
}

}  // namespace
}  // namespace pulsetide::test
