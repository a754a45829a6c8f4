// End to end: a test peer fills a skip hoist's bucket from a silo over UDP, then commands it up;
// the limit inputs change in order along the track and the load arrives, weighed, in the sink.
#include "base/lib.hpp"
#include "child_process.hpp"
#include "link_peer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

namespace msim::test {
namespace {

using namespace std::chrono_literals;

// Signal channels of the plant below.
constexpr int kSiloOpen = 20;      // KELDU_DO_020
constexpr int kSiloIsClosed = 21;  // KELDU_DI_021
constexpr int kGoUp = 30;          // KELDU_DO_030
constexpr int kGoDown = 31;        // KELDU_DO_031
constexpr int kIsDown = 30;        // KELDU_DI_030
constexpr int kIsWaiting = 31;     // KELDU_DI_031
constexpr int kIsSemi = 32;        // KELDU_DI_032
constexpr int kIsUp = 33;          // KELDU_DI_033
constexpr int kIsClosed = 34;      // KELDU_DI_034
constexpr int kBucketWeight = 8;   // KELDU_AI_08
constexpr int kStoreWeight = 9;    // KELDU_AI_09

// The hoist travels ten times its default speed so that the trip takes two seconds.
const char* const kPlant = R"(# a silo fills the skip hoist, which tips into a weighed store
AggregateSilo1: {
  _type: Silo
  sig_open: KELDU_DO_020
  sig_is_closed: KELDU_DI_021
  sink: Lift1
}
Lift1: {
  _type: Lift
  sig_go_up: KELDU_DO_030
  sig_go_down: KELDU_DO_031
  sig_is_down: KELDU_DI_030
  sig_is_waiting: KELDU_DI_031
  sig_is_in_empty_semi: KELDU_DI_032
  sig_is_up: KELDU_DI_033
  sig_is_closed: KELDU_DI_034
  up_speed: 0.5
  down_speed: 0.5
  sink: Store
  scale: LiftScale
}
LiftScale: {
  _type: Scale
  sig: KELDU_AI_08
  range: 1000.0
}
Store: {
  _type: Conveyer3
  scale: StoreScale
}
StoreScale: {
  _type: Scale
  sig: KELDU_AI_09
  range: 1000.0
}
)";

TEST(EndToEndLift, GoUpCarriesTheLoadToTheTopAndIntoTheSink) {
  Scratch s;
  write_file(s.work() / "plant.hjson", kPlant);
  const auto port = free_udp_port();
  Child child({"--port", std::to_string(port), "--web-port", "0", "--structure-hjson", "plant.hjson"}, s.work(),
              {{"MORVIKSIMULATOR_LOG_FILE", s.log_file().string()}, {"MORVIKSIMULATOR_LOG", ""}, {"NO_COLOR", "1"}},
              s.root());
  ASSERT_TRUE(eventually([&] { return s.log().find("simulator running") != std::string::npos; }, 30s))
      << s.log() << child.err();

  ControlSystem cs(port);
  int malformed = 0;

  // At rest: the bucket is down and closed, and weighs nothing.
  ASSERT_TRUE(cs.until([&](const Status& st) {
    if (!st.well_formed()) ++malformed;
    return st.digital(kIsDown) && st.digital(kIsClosed) && st.digital(kSiloIsClosed);
  })) << s.log();

  // Fill: the silo pours into the bucket until the bottom scale shows some 150 kg, then closes.
  cs.set_outputs({kSiloOpen});
  ASSERT_TRUE(cs.until([&](const Status& st) { return st.analog(kBucketWeight) > 1200; })) << s.log();
  cs.set_outputs({});
  ASSERT_TRUE(cs.until([&](const Status& st) { return st.digital(kSiloIsClosed); })) << s.log();
  std::int16_t load = 0;
  int same = 0;
  ASSERT_TRUE(cs.until([&](const Status& st) {
    EXPECT_TRUE(st.digital(kIsDown));
    EXPECT_EQ(st.analog(kStoreWeight), 0) << "the closed bucket poured";
    same = st.analog(kBucketWeight) == load ? same + 1 : 0;
    load = st.analog(kBucketWeight);
    return same >= 5;
  })) << "the bucket's weight never settled";
  EXPECT_GT(load, 1200);

  // Up: the limit inputs change in track order, each of them observed.
  cs.set_outputs({kGoUp});
  constexpr std::array<int, 4> kLimits = {kIsDown, kIsWaiting, kIsSemi, kIsUp};
  std::array<bool, 4> last = {true, false, false, false};
  std::vector<std::string> changes;
  ASSERT_TRUE(cs.until([&](const Status& st) {
    if (!st.well_formed()) ++malformed;
    for (std::size_t i = 0; i < kLimits.size(); ++i) {
      const bool v = st.digital(kLimits[i]);
      if (v != last[i]) changes.push_back("DI_0" + std::to_string(kLimits[i]) + (v ? " on" : " off"));
      last[i] = v;
    }
    return st.digital(kIsUp);
  })) << s.log();
  EXPECT_EQ(changes,
            (std::vector<std::string>{"DI_030 off", "DI_031 on", "DI_031 off", "DI_032 on", "DI_033 on"}));

  // At the top the bucket stands open and its whole load arrives in the store; away from the
  // bottom the hoist's scale reads the empty bucket's negative weight, the bottom of its range.
  ASSERT_TRUE(cs.until([&](const Status& st) { return std::abs(st.analog(kStoreWeight) - load) <= 1; }))
      << "the store never weighed the load of " << load << "\n"
      << s.log();
  ASSERT_TRUE(cs.until([&](const Status& st) {
    return st.digital(kIsUp) && st.digital(kIsSemi) && !st.digital(kIsClosed) && st.analog(kBucketWeight) == 0;
  }));

  // Down again: back at the bottom, closed, and the emptied bucket weighs 0.
  cs.set_outputs({kGoDown});
  ASSERT_TRUE(cs.until([&](const Status& st) {
    return st.digital(kIsDown) && !st.digital(kIsUp) && st.digital(kIsClosed);
  })) << s.log();
  int at_rest = 0;
  EXPECT_TRUE(cs.until([&](const Status& st) {
    EXPECT_EQ(st.analog(kBucketWeight), 0);
    EXPECT_NEAR(st.analog(kStoreWeight), load, 1);
    return ++at_rest >= 5;
  }));
  EXPECT_EQ(malformed, 0);

  write_file(s.work() / "quit", "");
  const auto code = child.wait(30s);
  ASSERT_TRUE(code.has_value()) << "the program did not end\n" << s.log();
  EXPECT_EQ(*code, 0) << child.err();
  for (const auto& line : lines_of(s.log())) {
    EXPECT_EQ(line.find("[ERROR]"), std::string::npos) << line;
    EXPECT_EQ(line.find("[WARN]"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace msim::test
