// End to end: a start command over UDP runs a belt conveyor; material that a silo pours onto it
// reaches the bin at its end after the belt's travel time, and the belt reports empty again.
#include "base/lib.hpp"
#include "child_process.hpp"
#include "link_peer.hpp"
#include "web_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>

namespace msim::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Signal channels of the plant below.
constexpr int kSiloOpen = 20;       // KELDU_DO_020
constexpr int kBeltStart = 30;      // KELDU_DO_030
constexpr int kBeltRunning = 30;    // KELDU_DI_030
constexpr int kBeltEmpty = 31;      // KELDU_DI_031
constexpr double kTravel = 2.0;     // the belt's length_sec, at full speed
constexpr double kSiloSupply = 40;  // all the silo has

// The bin's gate output KELDU_DO_099 is never set, so it keeps everything the belt brings.
const char* const kPlant = R"(# aggregate onto a belt
AggregateSilo1: {
  _type: Silo
  sig_open: KELDU_DO_020
  amount: 40
  sink: Belt1
}
Belt1: {
  _type: Conveyer
  sig_start: KELDU_DO_030
  sig_is_running: KELDU_DI_030
  sig_is_empty: KELDU_DI_031
  length_sec: 2
  sink: AggregateBin1
}
AggregateBin1: {
  _type: Bin
  sig_open: KELDU_DO_099
  sink: Final
}
Final: {
  _type: Final
}
)";

// The "info" of a node's snapshot from GET /{node}; null when the request fails.
json node_info(std::uint16_t web_port, const std::string& node) {
  const auto body = http_get_body(web_port, "/" + node);
  if (!body) return nullptr;
  const auto snapshot = json::parse(*body, nullptr, false);
  if (!snapshot.is_object() || !snapshot.contains("info")) return nullptr;
  return snapshot["info"];
}

double amount_of(std::uint16_t web_port, const std::string& node) {
  const auto info = node_info(web_port, node);
  if (!info.is_object() || !info.contains("amount") || !info["amount"].is_number()) {
    ADD_FAILURE() << node << " shows no amount: " << info.dump();
    return std::nan("");
  }
  return info["amount"].get<double>();
}

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

TEST(EndToEndCarrier, StartedBeltCarriesMaterialToItsSink) {
  Scratch s;
  write_file(s.work() / "plant.hjson", kPlant);
  const auto port = free_udp_port();
  Child child({"--port", std::to_string(port), "--web-port", "0", "--structure-hjson", "plant.hjson"}, s.work(),
              {{"MORVIKSIMULATOR_LOG_FILE", s.log_file().string()}, {"MORVIKSIMULATOR_LOG", ""}, {"NO_COLOR", "1"}},
              s.root());
  ASSERT_TRUE(eventually(
      [&] { return s.log().find("simulator running") != std::string::npos && web_port_from_log(s.log()); }, 30s))
      << s.log() << child.err();
  const std::uint16_t web_port = *web_port_from_log(s.log());
  ControlSystem cs(port);

  // Stopped and empty once the belt has stepped.
  ASSERT_TRUE(cs.until([](const Status& st) { return st.digital(kBeltEmpty) && !st.digital(kBeltRunning); }))
      << s.log();

  // The start command runs the belt: its running input follows.
  cs.set_outputs({kBeltStart});
  ASSERT_TRUE(cs.until([](const Status& st) { return st.digital(kBeltRunning); })) << s.log();
  EXPECT_NE(s.log().find("Belt1: got start signal"), std::string::npos);

  // The silo pours onto the running belt; the material falls off into the bin after the travel time.
  cs.set_outputs({kBeltStart, kSiloOpen});
  ASSERT_TRUE(cs.until([](const Status& st) { return !st.digital(kBeltEmpty); })) << s.log();
  const auto loaded = Clock::now();
  EXPECT_EQ(amount_of(web_port, "AggregateBin1"), 0.0);
  Clock::time_point arrived{};
  ASSERT_TRUE(cs.until([&](const Status&) {
    if (amount_of(web_port, "AggregateBin1") <= 0.0) return false;
    arrived = Clock::now();
    return true;
  })) << "nothing reached the bin\n"
      << s.log();
  const double travel = seconds_between(loaded, arrived);
  EXPECT_GE(travel, kTravel - 0.2);
  EXPECT_LE(travel, kTravel + 2.0);  // generous: a loaded machine answers late

  // Once the silo has given all it has and the belt has handed it over, the belt is empty again
  // and the bin holds every bit of it.
  ASSERT_TRUE(cs.until([](const Status& st) { return st.digital(kBeltEmpty); })) << s.log();
  EXPECT_LT(seconds_between(loaded, Clock::now()), 10.0);
  const auto belt = node_info(web_port, "Belt1");
  ASSERT_TRUE(belt.is_object()) << belt.dump();
  EXPECT_EQ(belt["amount"], 0.0) << belt.dump();
  EXPECT_GT(belt["d"]["t_falloff"].get<double>(), kTravel);
  EXPECT_NEAR(amount_of(web_port, "AggregateBin1"), kSiloSupply, 1e-9);
  const auto bin = node_info(web_port, "AggregateBin1");
  EXPECT_EQ(bin["contents"].size(), 1u) << bin.dump();
  EXPECT_TRUE(bin["contents"].contains("Aggregate")) << bin.dump();

  // Without the start command the belt stops.
  cs.set_outputs({});
  ASSERT_TRUE(cs.until([](const Status& st) { return !st.digital(kBeltRunning); })) << s.log();

  write_file(s.work() / "quit", "");
  const auto code = child.wait(30s);
  ASSERT_TRUE(code.has_value()) << "the program did not end\n" << s.log();
  EXPECT_EQ(*code, 0) << child.err();
  const auto log = s.log();
  EXPECT_NE(log.find("Belt1: lost start signal"), std::string::npos) << log;
  for (const auto& line : lines_of(log)) {
    EXPECT_EQ(line.find("[ERROR]"), std::string::npos) << line;
    EXPECT_EQ(line.find("[WARN]"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace msim::test
