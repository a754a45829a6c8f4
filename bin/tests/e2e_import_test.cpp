// End to end: the program started on a plant's three INI files builds the plant from them, answers
// the control system's command frames with the imported nodes' signals, and shows the nodes on
// its web server.
#include "child_process.hpp"
#include "config/config.hpp"
#include "kinds/node_enum.hpp"
#include "link_peer.hpp"
#include "web_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>

namespace msim::test {
namespace {

using namespace std::chrono_literals;

const fs::path kPlant = fs::path(MORVIK_SOURCE_DIR) / "core/tests/data/import/scales_and_silos";

// Channels of that plant (base.ini and settings.ini).
constexpr int kPcPresent = 2;        // I_PC
constexpr int kSemaphoreGreen = 9;   // O_Semaphore
constexpr int kCementScale = 5;      // Cement_Scale1, Offset5 = 300
constexpr int kWaterScale = 6;       // Water_Scale1, Offset6 = 100

bool has_message(const std::string& log, const std::string& message) {
  const auto lines = lines_of(log);
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return message_of(l) == message; });
}

TEST(EndToEndImport, PlantFromIniFilesAnswersTheControlSystem) {
  const std::string base = (kPlant / "base.ini").string();
  const std::string parameters = (kPlant / "parameters.ini").string();
  const std::string settings = (kPlant / "settings.ini").string();

  // The same import in this process tells how many nodes to expect, and whether this build has
  // every kind the plant needs.
  const json tree = config::structure_from_base_ini_pre(base, parameters, settings);
  std::vector<std::string> unknown;
  for (const auto& [name, entry] : tree.items())
    if (!NodeEnum::is_known_type(entry.value("_type", ""))) unknown.push_back(entry.value("_type", "") + " " + name);
  if (!unknown.empty()) GTEST_SKIP() << "this build lacks the node kind of " << ::testing::PrintToString(unknown);

  Scratch s;
  const auto port = free_udp_port();
  Child child({"--port", std::to_string(port), "--web-port", "0", "--base-ini", base, "--parameters-ini", parameters,
               "--settings-ini", settings},
              s.work(),
              {{"MORVIKSIMULATOR_LOG_FILE", s.log_file().string()}, {"MORVIKSIMULATOR_LOG", ""}, {"NO_COLOR", "1"}},
              s.root());
  ASSERT_TRUE(eventually(
      [&] { return s.log().find("simulator running") != std::string::npos && web_port_from_log(s.log()); }, 30s))
      << s.log() << child.err();
  const std::uint16_t web_port = *web_port_from_log(s.log());
  {
    const auto log = s.log();
    EXPECT_TRUE(has_message(log, "using base.ini: " + base)) << log;
    EXPECT_TRUE(has_message(log, "using settings.ini: " + settings)) << log;
    EXPECT_EQ(log.find("structure.hjson"), std::string::npos) << log;
    // The import's own lines (the log file takes DEBUG).
    EXPECT_TRUE(has_message(log, "(1) morviksimulator_core::config: creating semaphore")) << log;
    EXPECT_TRUE(has_message(log, "(1) morviksimulator_core::config: creating thermometer 1")) << log;
    const std::string loaded = "loaded " + std::to_string(tree.size()) + " nodes, ";
    EXPECT_NE(log.find(loaded), std::string::npos) << "expected \"" << loaded << "\"\n" << log;
  }

  // Every command frame is answered: the General node reports the PC present, the scales report
  // their empty bins as their calibration offsets.
  LinkSocket link(port, 5ms);
  std::uint8_t seq = 0;
  auto exchange = [&](std::vector<int> outputs) -> std::optional<Status> {
    link.send(Command{seq++, std::move(outputs), {}, false});
    for (int i = 0; i < 200; ++i)
      if (auto st = link.receive()) return st;
    return std::nullopt;
  };
  std::optional<Status> st;
  ASSERT_TRUE(eventually(
      [&] {
        st = exchange({kSemaphoreGreen});
        return st && st->digital(kPcPresent) && st->analog(kCementScale) == 300;
      },
      10s))
      << s.log();
  EXPECT_TRUE(st->well_formed());
  EXPECT_EQ(st->analog(kWaterScale), 100);

  // The traffic light took the command: its green lamp is on.
  EXPECT_TRUE(eventually(
      [&] {
        (void)exchange({kSemaphoreGreen});
        const auto body = http_get_body(web_port, "/Semaphore1");
        if (!body) return false;
        const auto snapshot = json::parse(*body, nullptr, false);
        return snapshot.is_object() && snapshot.contains("info") && snapshot["info"].value("_green", 0) == 1;
      },
      10s))
      << s.log();

  write_file(s.work() / "quit", "");
  const auto code = child.wait(30s);
  ASSERT_TRUE(code.has_value()) << "the program did not end\n" << s.log();
  EXPECT_EQ(*code, 0) << child.err();
  EXPECT_TRUE(has_message(s.log(), "done")) << s.log();
  EXPECT_EQ(s.log().find("[ERROR]"), std::string::npos) << s.log();
}

}  // namespace
}  // namespace msim::test
