// End to end: a test peer drives a funnel's gate and a chute's extension over UDP and watches their
// end positions arrive in the status frames, in time; a contradictory rotary-feeder bin entry stops
// the program.
#include "child_process.hpp"
#include "link_peer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace msim::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Digital channels of the plant below.
constexpr int kFunnelOpen = 30;         // KELDU_DO_030
constexpr int kFunnelClose = 31;        // KELDU_DO_031
constexpr int kFunnelClosed = 30;       // KELDU_DI_030
constexpr int kFunnelClosed2 = 31;      // KELDU_DI_031
constexpr int kChuteExtend = 32;        // KELDU_DO_032
constexpr int kChuteUnextend = 33;      // KELDU_DO_033
constexpr int kChuteExtended = 32;      // KELDU_DI_032
constexpr int kChuteUnextended = 33;    // KELDU_DI_033
constexpr int kCompressorPowered = 34;  // KELDU_DI_034

// The chute takes 1 s for a full stroke either way.
const char* const kPlant = R"(# storage and dosing kinds
QRBBin1: {
  _type: QRBBin
  sig_rotary_enable: KELDU_DO_035
  sig_rotary_speed: KELDU_AO_10
  sink: QRBFunnel1
}
QRBFunnel1: {
  _type: QRBFunnel
  sig_left_extend: KELDU_DO_036
  sig_is_left_extended: KELDU_DI_036
  sink: Funnel1
}
Funnel1: {
  _type: Funnel
  sig_open: KELDU_DO_030
  sig_close: KELDU_DO_031
  sig_is_closed: KELDU_DI_030
  sigs_is_closed: [
    KELDU_DI_031
  ]
  sink: Chute1
}
Chute1: {
  _type: Chute
  sig_extend: KELDU_DO_032
  sig_unextend: KELDU_DO_033
  sig_is_extended: KELDU_DI_032
  sig_is_unextended: KELDU_DI_033
  extend_speed: 1.0
  unextend_speed: 1.0
  sink: Final
}
Compressor1: {
  _type: Compressor
  sig_is_powered: KELDU_DI_034
}
Final: {
  _type: Final
}
)";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

class EndToEndStorage : public ::testing::Test {
 protected:
  void start(const char* plant) {
    write_file(s_.work() / "plant.hjson", plant);
    port_ = free_udp_port();
    child_.emplace(
        std::vector<std::string>{"--port", std::to_string(port_), "--web-port", "0", "--structure-hjson",
                                 "plant.hjson"},
        s_.work(),
        std::map<std::string, std::string>{
            {"MORVIKSIMULATOR_LOG_FILE", s_.log_file().string()}, {"MORVIKSIMULATOR_LOG", ""}, {"NO_COLOR", "1"}},
        s_.root());
  }

  Scratch s_;
  std::uint16_t port_ = 0;
  std::optional<Child> child_;
};

TEST_F(EndToEndStorage, FunnelGateAndChuteExtensionReachTheirEndPositionsInTime) {
  start(kPlant);
  ASSERT_TRUE(eventually([&] { return s_.log().find("simulator running") != std::string::npos; }, 30s))
      << s_.log() << child_->err();
  ControlSystem cs(port_);

  // At rest: funnel closed on both inputs, chute unextended, compressor powered (it has no start signal).
  cs.set_outputs({kChuteUnextend});
  ASSERT_TRUE(cs.until([](const Status& st) {
    return st.digital(kFunnelClosed) && st.digital(kFunnelClosed2) && st.digital(kChuteUnextended) &&
           !st.digital(kChuteExtended) && st.digital(kCompressorPowered);
  })) << s_.log();

  // The funnel's gate jumps open on its open output and stays open after the output drops.
  cs.set_outputs({kChuteUnextend, kFunnelOpen});
  ASSERT_TRUE(cs.until([](const Status& st) { return !st.digital(kFunnelClosed) && !st.digital(kFunnelClosed2); }))
      << s_.log();
  cs.set_outputs({kChuteUnextend});
  cs.until(
      [](const Status& st) {
        EXPECT_FALSE(st.digital(kFunnelClosed));
        return false;
      },
      300ms);
  cs.set_outputs({kChuteUnextend, kFunnelClose});
  ASSERT_TRUE(cs.until([](const Status& st) { return st.digital(kFunnelClosed) && st.digital(kFunnelClosed2); }))
      << s_.log();

  // The chute leaves its unextended end at once, travels with neither end input on, and reports
  // extended after its 1 s stroke.
  cs.set_outputs({kChuteExtend});
  const auto sent = Clock::now();
  ASSERT_TRUE(cs.until([](const Status& st) { return !st.digital(kChuteUnextended); })) << s_.log();
  const double left_after = seconds_since(sent);
  int travelling = 0;
  ASSERT_TRUE(cs.until([&](const Status& st) {
    if (!st.digital(kChuteExtended) && !st.digital(kChuteUnextended)) ++travelling;
    return st.digital(kChuteExtended);
  })) << s_.log();
  const double extended_after = seconds_since(sent);
  EXPECT_LT(left_after, 1.0);
  EXPECT_GT(extended_after, 0.8) << "a 1 s stroke came too early";
  EXPECT_LT(extended_after, 5.0) << "a 1 s stroke came too late";
  EXPECT_GT(travelling, 10);

  // And back.
  cs.set_outputs({kChuteUnextend});
  const auto back = Clock::now();
  ASSERT_TRUE(cs.until([](const Status& st) { return st.digital(kChuteUnextended); })) << s_.log();
  EXPECT_GT(seconds_since(back), 0.8);
  EXPECT_LT(seconds_since(back), 5.0);

  write_file(s_.work() / "quit", "");
  const auto code = child_->wait(30s);
  ASSERT_TRUE(code.has_value()) << "the program did not end\n" << s_.log();
  EXPECT_EQ(*code, 0) << child_->err();
  const auto log = s_.log();
  EXPECT_NE(log.find("funnel: opening funnel"), std::string::npos) << log;
  EXPECT_NE(log.find("funnel: closing funnel"), std::string::npos) << log;
  for (const auto& line : lines_of(log)) {
    EXPECT_EQ(line.find("[ERROR]"), std::string::npos) << line;
    EXPECT_EQ(line.find("[WARN]"), std::string::npos) << line;
  }
}

TEST_F(EndToEndStorage, RotaryFeederBinWithBothFullSignalsStopsTheProgram) {
  start(R"(QRBBin1: {
  _type: QRBBin
  sig_is_opened_full: KELDU_DI_040
  sig_is_closed_full: KELDU_DI_041
  sink: Final
}
Final: {
  _type: Final
}
)");
  const auto code = child_->wait(30s);
  ASSERT_TRUE(code.has_value()) << "the program did not end\n" << s_.log();
  EXPECT_EQ(*code, 101) << child_->err();
  const auto log = s_.log();
  EXPECT_NE(log.find("[ERROR] thread 'main' panicked at 'assertion failed: \"sig_is_closed_full\" is absent or null "
                     "(rotary-feeder bin QRBBin1 has \"sig_is_opened_full\")"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("simulator running"), std::string::npos) << log;
}

}  // namespace
}  // namespace msim::test
