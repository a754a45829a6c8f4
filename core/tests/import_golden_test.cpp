// Whole plants through the INI import: each folder under data/import holds the three INI files and
// the expected tree (and log) after a given stage; see data/import/README.md.
#include "config/config.hpp"
#include "config/import/stages.hpp"

#include "json_compare.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace msim {
namespace {

namespace fs = std::filesystem;

// Each subfolder is one plant, found under the source root through MORVIK_SOURCE_DIR.
const fs::path kDir = fs::path(MORVIK_SOURCE_DIR) / "core/tests/data/import";

std::string read_text(const fs::path& p) {
  // Binary mode keeps the file's bytes as they are, so line endings in expected files are compared
  // unchanged.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Blank lines are dropped, so a trailing newline or spacing in a .log file does not count as an
// expected line.
std::vector<std::string> read_lines(const fs::path& p) {
  std::vector<std::string> lines;
  std::istringstream in(read_text(p));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

std::vector<fs::path> plant_dirs() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(kDir))
    if (e.is_directory()) out.push_back(e.path());
  // directory_iterator gives no fixed order; sorting makes plants run, and fail, in the same order
  // every time.
  std::sort(out.begin(), out.end());
  return out;
}

config::ImportSources load(const fs::path& dir) {
  return config::load_import_sources((dir / "base.ini").string(), (dir / "parameters.ini").string(),
                                     (dir / "settings.ini").string());
}

// The import's log lines as "<level> <message>".
std::vector<std::string> import_lines(const test::LogCapture& logs) {
  std::vector<std::string> out;
  // Only lines from the import's own log target are kept, so messages from elsewhere do not
  // disturb the comparison.
  for (const auto& l : logs.lines())
    if (l.target == "morviksimulator_core::config") out.push_back(l.level + " " + l.message);
  return out;
}

void expect_tree(const json& got, const fs::path& expected_file) {
  std::string where;
  // where names the first place the trees differ, and the whole tree is printed with two-space
  // indent.
  EXPECT_TRUE(test::same_value(got, json::parse(read_text(expected_file)), where))
      << expected_file.filename() << ": " << where << "\n got: " << got.dump(2);
}

TEST(ImportGolden, TreesAfterEachRecordedStage) {
  int checked = 0;
  for (const auto& dir : plant_dirs()) {
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string file = e.path().filename().string();
      // Only files named after_<stage>.json are golden trees; the INI and .log files in the folder
      // are passed over.
      if (file.rfind("after_", 0) != 0 || e.path().extension() != ".json") continue;
      // Strips the 6 characters of after_ and the 5 of .json: after_add_mixers.json gives
      // add_mixers.
      const std::string stage = file.substr(6, file.size() - 6 - 5);
      SCOPED_TRACE(dir.filename().string() + "/" + file);
      const auto stages = config::tree_stages();
      // A file naming no real stage fails here with its own message instead of reaching
      // run_tree_stages.
      ASSERT_TRUE(std::any_of(stages.begin(), stages.end(), [&](const auto& s) { return s.name == stage; }))
          << "no stage " << stage;
      ++checked;

      // The capture starts before the sources are loaded, so lines logged while loading are
      // captured as well.
      test::LogCapture logs;
      auto sources = load(dir);
      const json tree = config::run_tree_stages(sources, stage);
      expect_tree(tree, e.path());
      fs::path log_file = e.path();
      log_file.replace_extension(".log");
      // A recorded log is optional; without one only the tree is checked.
      if (fs::exists(log_file)) {
        EXPECT_EQ(import_lines(logs), read_lines(log_file));
      }
    }
  }
  // At least three golden trees must be found, so a moved or empty data folder cannot pass by
  // checking nothing.
  EXPECT_GE(checked, 3);
}

// A plant's whole import, where its folder records it.
TEST(ImportGolden, WholeImport) {
  for (const auto& dir : plant_dirs()) {
    // Only plants with an expected.json are imported whole; the others are checked through their
    // after_ files alone.
    if (!fs::exists(dir / "expected.json")) continue;
    SCOPED_TRACE(dir.filename().string());
    test::LogCapture logs;
    const json tree = config::structure_from_base_ini_pre(
        (dir / "base.ini").string(), (dir / "parameters.ini").string(), (dir / "settings.ini").string());
    expect_tree(tree, dir / "expected.json");
    if (fs::exists(dir / "expected.log")) {
      EXPECT_EQ(import_lines(logs), read_lines(dir / "expected.log"));
    }
  }
}

TEST(ImportGolden, StagesRunInTheFixedOrder) {
  // Golden files are named after these stages and record the tree up to them, so changing this
  // order changes what every after_ file means.
  const std::vector<std::string_view> want = {
      "add_general",          "add_final",        "add_other",          "add_mixers",
      "add_lifts",            "add_conveyers",    "add_reservoirs",     "add_horn",
      "add_semaphore",        "add_moisture_probes", "add_thermometers", "add_scales_bins_silos",
      "wire_silos_to_bins",   "apply_sink_rules", "replace_gateless_bins", "merge_parameters",
      "add_weighing_conveyer", "add_chute",       "add_additional_water"};
  std::vector<std::string_view> got;
  for (const auto& s : config::tree_stages()) got.push_back(s.name);
  EXPECT_EQ(got, want);
}

TEST(ImportDriver, UnreadableOrBrokenFilesAreFatal) {
  const fs::path plant = kDir / "scales_and_silos";
  const std::string base = (plant / "base.ini").string();
  const std::string params = (plant / "parameters.ini").string();
  const std::string settings = (plant / "settings.ini").string();

  // Returns the PanicError's text, or an empty string when nothing is thrown, so a call that does
  // not panic fails the comparison.
  auto message = [](auto&& f) -> std::string {
    try {
      f();
    } catch (const PanicError& e) {
      return e.what();
    }
    return "";
  };
  test::LogCapture logs;
  EXPECT_EQ(message([&] { config::structure_from_base_ini_pre("no/such/base.ini", params, settings); }),
            "cannot read no/such/base.ini: No such file or directory");
  EXPECT_EQ(message([&] { config::structure_from_base_ini_pre(base, params, "no/such/settings.ini"); }),
            "cannot read no/such/settings.ini: No such file or directory");

  const fs::path broken = fs::temp_directory_path() / "msim-import-broken.ini";
  std::ofstream(broken) << "[BinaryInput_Signals]\n  ; indented comment\n";
  const std::string got = message([&] { config::structure_from_base_ini_pre(base, params, broken.string()); });
  // rfind at position 0 is a prefix test: it gives 0 only when got starts with the expected text.
  EXPECT_EQ(got.rfind("cannot parse " + broken.string() + ": 2:", 0), 0u) << got;
  fs::remove(broken);
}

TEST(ImportDriver, RunTreeStagesStopsAfterTheNamedStage) {
  auto sources = load(kDir / "scales_and_silos");
  const json tree = config::run_tree_stages(sources, "add_final");
  // Stopping after add_final leaves exactly the entries of the first two stages, General first.
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree.begin().key(), "General");
  EXPECT_EQ(std::next(tree.begin()).key(), "Final");
  // An unknown stage name panics instead of running every stage.
  test::expect_panic([&] { config::run_tree_stages(sources, "add_nothing"); }, "run_tree_stages: no stage add_nothing");
}

}  // namespace
}  // namespace msim
