/*
 * Tests for the Cart kind: how its entry and patches decode (with warnings), how it travels
 * between position switches on go-to and hand signals, and how its door opens, pours into a sink
 * bin, closes and sends it home. They also cover override slots and the cart's behaviour inside a
 * Simulator. The Track fixture keeps a NodeMap holding only the sink bin, plus a SignalMap of
 * inputs, and ticks the cart directly. Each step returns the cart's SignalWrites, which `written`
 * checks signal by signal.
 */
#include "kinds/cart.hpp"

#include "kinds/node_enum.hpp"
#include "sim/simulator.hpp"
#include "json_compare.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace msim {
namespace {

using M = MaterialType;
using test::LogCapture;
using ::testing::ElementsAre;

// The cart under test stays out of the map, as during its own step; "Catch" is a gated bin that
// stores everything the cart pours.
struct Track {
  // Holds only the "Catch" bin; the cart is ticked from outside this map.
  NodeMap nodes;
  // Inputs the cart reads on each step; tests set and clear entries between steps to raise or drop
  // commands.
  SignalMap io;
  Cart cart = Cart::create("Cart1");

  // Three positions with switches P0..P2 and go-to commands G0..G2, home at 0.
  explicit Track(const char* entry = R"({"sigs_position": ["P0", "P1", "P2"], "sigs_go_to_position": ["G0", "G1", "G2"],
                                         "sig_is_going_up": "UP", "sig_is_going_down": "DOWN",
                                         "sig_is_going_home": "HOME", "sig_go_up": "GO_UP", "sig_go_down": "GO_DOWN",
                                         "pos_home": 0, "sink": "Catch"})") {
    // The bin keeps whatever the cart pours, so caught() reads the total poured so far.
    Bin b = Bin::create("AggregateStore");
    b.sig_open = "never";
    nodes.emplace("Catch", NodeEnum(std::move(b), "Bin"));
    // The default entry gives three positions, 0 to 2, so 2 is the last position the cart can
    // reach.
    cart.init_from_dict("Cart1", json::parse(entry));
  }
  // Total held by the catch bin; it starts empty, so this equals everything poured.
  double caught() { return nodes.at("Catch").get_if<Bin>()->contents.total(); }
  // Ticks at time 0 with dt 0.1 by default; at the default speed of 0.3 per second that is 0.03 of
  // travel or door movement per step.
  SignalWrites step(double dt = 0.1) { return cart.tick("Cart1", nodes, 0.0, dt, io); }
  // Steps until `done` or `limit` steps; the number of steps taken.
  template <class F>
  int step_until(F done, int limit = 1000, double dt = 0.1) {
    // Counting from 1 means success never returns 0, so ASSERT_GT(..., 0) fails only on the -1
    // returned when the limit is reached.
    for (int i = 1; i <= limit; ++i) {
      step(dt);
      if (done()) return i;
    }
    return -1;
  }
};

// A missing signal fails the test here, and the -1 also makes the caller's comparison fail.
std::int64_t written(const SignalWrites& w, const std::string& sig) {
  auto it = w.find(sig);
  EXPECT_NE(it, w.end()) << sig << " not written";
  return it == w.end() ? -1 : it->second;
}

// ---------------------------------------------------------------- configuration

TEST(CartConfig, DefaultsAndReports) {
  Simulator sim;
  // Only the sink is given, so every other field reports its default.
  sim.load_structure_json(json::parse(R"({"C": {"_type": "Cart", "sink": "F"}, "F": {"_type": "Final"}})"));
  const json info = sim.get_node_info_json("C");
  // Unset signal names read null and signal lists are empty.
  const json expected = json::parse(R"({"d": {
      "automat": 1, "up_speed": 0.3, "down_speed": 0.3, "pouring_speed": 1000.0, "position": 0.0, "open": 0.0,
      "open_speed": 0.3, "close_speed": 0.3, "sigs_position": [], "is_empty": 1, "sig_open": null,
      "sig_close": null, "sig_is_open": null, "sig_is_closed": null, "sig_is_empty": null,
      "sig_is_nonempty": null, "sig_go_up": null, "sig_go_down": null, "sig_is_going_up": null,
      "sig_is_going_down": null, "sig_is_going_home": null, "sig_filling_hint": null, "sig_is_automat": null,
      "is_automat": null, "sigs_go_to_position": [], "pos_home": null, "sink": "F", "scale": null},
      "amount": -0.0})");
  std::string where;
  EXPECT_TRUE(test::same_value(info, expected, where)) << where;
  // Every override slot is listed, and each is null before any set_override.
  const json overrides = json::parse(R"({"automat": null, "up_speed": null, "down_speed": null,
      "pouring_speed": null, "position": null, "go_to_position_once": null, "open": null, "open_speed": null,
      "sig_is_closed": null, "sig_is_open": null, "close_speed": null, "is_empty": null})");
  EXPECT_TRUE(test::same_value(sim.get_node_overrides_json("C"), overrides, where)) << where;
  const Cart& c = *sim.nodes.at("C").get_if<Cart>();
  // A fresh cart has no target, no unloading phase and no travel direction.
  EXPECT_FALSE(c.target_position || c.unloading_phase || c.travel_direction);
}

TEST(CartConfig, StartsAtTheHomePositionWhateverTheEntrySays) {
  struct Case {
    const char* entry;
    double start;
    std::optional<double> pos_home;
    std::vector<std::string> warnings;
  };
  // A numeric pos_home sets the start whether it comes before or after "position". Without a
  // usable pos_home the cart starts at 0 and "position" is ignored. A string or boolean pos_home
  // also logs a warning.
  const Case cases[] = {
      {R"({"pos_home": 2})", 2.0, 2.0, {}},
      {R"({"position": 0.5, "pos_home": 2})", 2.0, 2.0, {}},
      {R"({"pos_home": 2, "position": 0.5})", 2.0, 2.0, {}},
      {R"({"position": 3})", 0.0, std::nullopt, {}},
      {R"({"pos_home": 1.5})", 1.5, 1.5, {}},
      {R"({"pos_home": null, "position": 1})", 0.0, std::nullopt, {}},
      {R"({"pos_home": "1", "position": 1})", 0.0, std::nullopt,
       {"patch_from_json C: pos_home invalid type: string \"1\", expected f64"}},
      {R"({"pos_home": true})", 0.0, std::nullopt,
       {"patch_from_json C: pos_home invalid type: boolean `true`, expected f64"}},
  };
  for (const auto& c : cases) {
    // Each case has its own capture, so warnings from earlier cases are not counted.
    LogCapture log;
    Cart cart = Cart::create("C");
    cart.init_from_dict("C", json::parse(c.entry));
    EXPECT_EQ(cart.position, c.start) << c.entry;
    EXPECT_EQ(cart.pos_home, c.pos_home) << c.entry;
    EXPECT_EQ(log.messages("warning"), c.warnings) << c.entry;
  }
}

TEST(CartConfig, KeysDecodeByTypeAndWarnOtherwise) {
  struct Case {
    const char* entry;
    const char* warning;  // nullptr: none
  };
  // Null values and "_type" pass silently, even under an unknown key such as "Automat". A non-null
  // unknown key warns.
  const Case cases[] = {
      {R"({"automat": 0, "is_automat": 1, "sink": "X", "scale": "S"})", nullptr},
      {R"({"automat": true})", "patch_from_json C: automat invalid type: boolean `true`, expected i64"},
      {R"({"automat": 1.0})", "patch_from_json C: automat invalid type: boolean `true`, expected i64"},
      {R"({"is_automat": 1.5})", "patch_from_json C: is_automat invalid type: boolean `true`, expected i64"},
      {R"({"sigs_position": ["A", null, "B"]})", nullptr},
      {R"({"sigs_position": ["A", 5]})",
       "patch_from_json C: sigs_position invalid type: integer `5`, expected a string"},
      {R"({"sigs_position": "A"})", "patch_from_json C: sigs_position invalid type: string \"A\", expected a sequence"},
      {R"({"sink": 5})", "patch_from_json C: sink invalid type: boolean `true`, expected a string"},
      {R"({"go_to_position_once": 2})", "patch_from_json C: unknown key go_to_position_once"},
      {R"({"Automat": 1})", "patch_from_json C: unknown key Automat"},
      {R"({"Automat": null, "sink": null, "_type": "Cart"})", nullptr},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Cart cart = Cart::create("C");
    cart.init_from_dict("C", json::parse(c.entry));
    if (c.warning) {
      EXPECT_EQ(log.messages("warning"), std::vector<std::string>{c.warning}) << c.entry;
      // Every line logged by decoding carries the cart module's target.
      for (const auto& l : log.lines()) EXPECT_EQ(l.target, "morviksimulator_core::cart");
    } else {
      EXPECT_TRUE(log.messages("warning").empty()) << c.entry;
    }
  }
  Cart cart = Cart::create("C");
  // Bad values are skipped: automat keeps its default 1, sink stays empty, and the list with a
  // null item is accepted.
  cart.init_from_dict("C", json::parse(R"({"automat": true, "sigs_position": ["A", null, "B"], "sink": 5})"));
  EXPECT_EQ(cart.automat, 1);
  EXPECT_THAT(cart.sigs_position, ElementsAre("A", std::nullopt, "B"));
  // The patch is refused whole, so the earlier three-entry list stays.
  cart.patch_from_json_dict("C", json::parse(R"({"sigs_position": ["X", 5]})"));
  EXPECT_EQ(cart.sigs_position.size(), 3u);  // a list with one bad item is refused whole
  EXPECT_EQ(cart.sink, "");
}

// ---------------------------------------------------------------- travel

TEST(CartTravel, GoToCommandRunsToThePositionAndStops) {
  Track t;
  // G2 is held for one step only; that step takes target 2, sets the direction up and moves 0.03.
  t.io["G2"] = 1;
  auto w = t.step();
  EXPECT_DOUBLE_EQ(t.cart.position, 0.03);
  EXPECT_EQ(written(w, "UP"), 1);
  EXPECT_EQ(written(w, "DOWN"), 0);
  EXPECT_EQ(t.cart.target_position, 2.0);
  EXPECT_EQ(t.cart.travel_direction, "up");
  EXPECT_EQ(written(w, "P0"), 0);  // 0.03 from position 0: no longer there
  // With the command dropped, the target taken in the first step keeps the cart moving.
  t.io["G2"] = 0;

  // Travels up, passing the switch of position 1 on its way.
  bool passed_one = false;
  // The loop ends once within 0.02 of position 2, where P2 already reads on.
  while (t.cart.position < 2.0 - 0.02) {
    w = t.step();
    EXPECT_EQ(written(w, "UP"), 1);
    passed_one = passed_one || written(w, "P1") == 1;
  }
  EXPECT_TRUE(passed_one);
  EXPECT_EQ(written(w, "P2"), 1);
  EXPECT_TRUE(t.cart.target_position.has_value());  // arrival is seen by the next step

  // Arrival: the target is cleared and the cart does not move.
  const double there = t.cart.position;
  // This step sees the arrival: it does not move and it clears both the target and the direction.
  w = t.step();
  EXPECT_EQ(t.cart.position, there);
  EXPECT_FALSE(t.cart.target_position.has_value());
  EXPECT_FALSE(t.cart.travel_direction.has_value());
  EXPECT_EQ(written(w, "UP"), 0);
  EXPECT_EQ(written(w, "P2"), 1);
  EXPECT_EQ(t.cart.unloading_phase, 1);  // automatic mode, not home: unloading begins

  // And back down to position 0 by command.
  t.io["G0"] = 1;
  w = t.step();
  EXPECT_EQ(written(w, "DOWN"), 1);
  EXPECT_EQ(t.cart.travel_direction, "down");
}

TEST(CartTravel, HandTravelAndItsPrecedence) {
  struct Case {
    const char* what;
    SignalMap io;
    double start;
    double after;                // position after one step of 0.1 s
    const char* once = nullptr;  // go_to_position_once set before the step
  };
  // Worked numbers: 1.0 ± 0.03 per step. 1.99 + 0.03 stops at the last position, 2.0, and 0.01 −
  // 0.03 stops at 0. A go-to command beats GO_UP, and G0 beats G2. A NaN target is neither above
  // nor below, so the cart gets no direction and stays put.
  const Case cases[] = {
      {"go up", {{"GO_UP", 1}}, 1.0, 1.03},
      {"go down", {{"GO_DOWN", 1}}, 1.0, 0.97},
      {"both: up wins", {{"GO_UP", 1}, {"GO_DOWN", 1}}, 1.0, 1.03},
      {"go-to wins over hand travel", {{"GO_UP", 1}, {"G0", 1}}, 1.0, 0.97},
      {"lowest go-to index wins", {{"G2", 1}, {"G0", 1}}, 1.0, 0.97},
      {"never beyond the last position", {{"GO_UP", 1}}, 1.99, 2.0},
      {"never below 0", {{"GO_DOWN", 1}}, 0.01, 0.0},
      {"nothing on", {}, 1.0, 1.0},
      {"a target neither above nor below: no direction, hand signals ignored", {{"GO_UP", 1}}, 1.0, 1.0, "nan"},
  };
  for (const auto& c : cases) {
    Track t;
    t.cart.position = c.start;
    t.io = c.io;
    // The override value is parsed from a string, as it would be from text input.
    if (c.once) t.cart.set_override("go_to_position_once", Value::parse_str(c.once));
    const auto w = t.step();
    EXPECT_NEAR(t.cart.position, c.after, 1e-12) << c.what;
    // The direction reported is the one travelled.
    EXPECT_EQ(written(w, "UP"), c.after > c.start ? 1 : 0) << c.what;
    EXPECT_EQ(written(w, "DOWN"), c.after < c.start ? 1 : 0) << c.what;
    // A one-shot target that is never reached stays set after the step.
    if (c.once) EXPECT_TRUE(t.cart.target_position.has_value()) << c.what;  // kept until replaced
  }
}

TEST(CartTravel, GoDownIsObeyedInTheArrivalStep) {
  Track t;
  t.cart.position = 1.0;
  // A target equal to the position makes this step an arrival.
  t.cart.target_position = 1.0;
  t.io = {{"GO_UP", 1}, {"GO_DOWN", 1}};
  const auto w = t.step();
  EXPECT_NEAR(t.cart.position, 0.97, 1e-12);  // go-up is not looked at after an arrival
  EXPECT_EQ(written(w, "DOWN"), 1);
}

TEST(CartTravel, WithoutPositionSwitchesTheCartStaysAtZero) {
  // The entry has no sigs_position, so the track has no positions, and neither hand travel nor
  // go-to moves the cart from 0.
  Track t(R"({"sig_go_up": "GO_UP", "sigs_go_to_position": ["G0", "G1", "G2"], "sink": "Catch"})");
  t.io = {{"GO_UP", 1}, {"G2", 1}};
  for (int i = 0; i < 20; ++i) t.step();
  EXPECT_EQ(t.cart.position, 0.0);
}

TEST(CartTravel, TargetOutsideTheTrackIsNeverReached) {
  Track t;
  // 7 lies beyond the last position, 2. Two hundred steps of 0.03 would cover 6, so the cart stops
  // at 2 only because of the clamp.
  t.cart.set_override("go_to_position_once", Value::parse_str("7"));
  SignalWrites w;
  for (int i = 0; i < 200; ++i) w = t.step();
  EXPECT_EQ(t.cart.position, 2.0);
  EXPECT_EQ(t.cart.target_position, 7.0);
  EXPECT_EQ(written(w, "UP"), 1);
}

TEST(CartTravel, OneShotTargetIsTakenOnceAndKeptUntilReached) {
  Track t;
  // G0 alone would send the cart down from 0; the one-shot target wins in the step that takes it.
  t.io["G0"] = 1;  // overruled in the step that takes the one-shot target
  t.cart.set_override("go_to_position_once", Value::parse_str("1.5"));
  t.step();
  EXPECT_EQ(t.cart.target_position, 1.5);
  // Taking the one-shot clears its slot back to null.
  EXPECT_TRUE(t.cart.get_overrides_json()["go_to_position_once"].is_null());
  t.io.clear();
  const int steps = t.step_until([&] { return !t.cart.target_position; });
  EXPECT_GT(steps, 0);
  EXPECT_NEAR(t.cart.position, 1.5, 0.02);
}

TEST(CartTravel, PositionOverrideMovesOnlyTheSwitches) {
  Track t;
  // The position override changes which switch reads on, but travel still starts from the field
  // value 0.
  t.cart.set_override("position", Value::parse_str("1"));
  t.io["GO_UP"] = 1;
  const auto w = t.step();
  EXPECT_DOUBLE_EQ(t.cart.position, 0.03);  // travel uses the field
  EXPECT_EQ(written(w, "P1"), 1);
  EXPECT_EQ(written(w, "P0"), 0);
}

// ---------------------------------------------------------------- door, unloading and return home

TEST(CartUnloading, OpensPoursClosesAndReturnsHome) {
  Track t;
  // These signal names let the test read the door's state in the writes.
  t.cart.sig_is_open = "IS_OPEN";
  t.cart.sig_is_closed = "IS_CLOSED";
  t.cart.sig_is_empty = "EMPTY";
  // At 100 per second and dt 0.1 the cart pours 10 per step, so 50 units take five pouring steps.
  t.cart.pouring_speed = 100.0;
  t.cart.add_contents(t.nodes, Contents{{M::Aggregate, 50.0}});
  t.io["G2"] = 1;
  t.step();
  t.io.clear();

  // Travel to 2; arrival starts the unloading.
  ASSERT_GT(t.step_until([&] { return t.cart.unloading_phase.has_value(); }), 0);
  EXPECT_FALSE(t.cart.target_position.has_value());

  // The door opens at 0.3 per second; nothing is poured at or below 0.9.
  SignalWrites w;
  // The door rises 0.03 per step, so going from 0 to 1.0 takes about 34 steps.
  while (t.cart.open < 1.0) {
    const double before = t.cart.open;
    w = t.step();
    if (t.cart.open < 1.0) {
      EXPECT_NEAR(t.cart.open - before, 0.03, 1e-12);
      EXPECT_EQ(written(w, "IS_OPEN"), 0);
      EXPECT_EQ(written(w, "IS_CLOSED"), 0);
    }
    if (t.cart.open <= 0.9) {
      EXPECT_EQ(t.caught(), 0.0) << t.cart.open;
    }
  }
  EXPECT_EQ(written(w, "IS_OPEN"), 1);
  EXPECT_EQ(t.cart.is_empty, 1);

  // It pours until empty, the door staying open; then it closes.
  ASSERT_GT(t.step_until([&] { return t.cart.unloading_phase == 2; }), 0);
  EXPECT_EQ(t.caught(), 50.0);
  EXPECT_EQ(t.cart.contents.total(), 0.0);
  EXPECT_EQ(t.cart.open, 1.0);
  // The door closes at 0.3 per second, 0.03 per step.
  ASSERT_GT(t.step_until([&] { return t.cart.open == 0.0; }), 0);
  EXPECT_FALSE(t.cart.target_position.has_value());

  // The step after the door is closed sends it home.
  w = t.step();
  EXPECT_EQ(written(w, "IS_CLOSED"), 1);
  EXPECT_EQ(t.cart.target_position, 0.0);
  EXPECT_FALSE(t.cart.unloading_phase.has_value());
  // Going home writes HOME together with the down direction.
  w = t.step();
  EXPECT_EQ(written(w, "HOME"), 1);
  EXPECT_EQ(written(w, "DOWN"), 1);
  ASSERT_GT(t.step_until([&] { return !t.cart.target_position; }), 0);
  EXPECT_NEAR(t.cart.position, 0.0, 0.02);
  // At home, HOME is written 0 and no new unloading begins.
  w = t.step();
  EXPECT_EQ(written(w, "HOME"), 0);
  EXPECT_FALSE(t.cart.unloading_phase.has_value());  // arriving home starts no unloading
  EXPECT_EQ(t.cart.open, 0.0);
}

TEST(CartUnloading, ManualModeStartsNoCycleAndLeavingAutomaticEndsIt) {
  Track t;
  // In manual mode, arriving at position 2 starts no cycle and the door stays shut.
  t.cart.automat = 0;
  t.cart.target_position = 2.0;
  t.cart.position = 2.0;
  t.step();
  EXPECT_FALSE(t.cart.unloading_phase.has_value());
  EXPECT_EQ(t.cart.open, 0.0);

  Track u;
  u.cart.unloading_phase = 1;
  u.cart.open = 0.5;
  // Setting the automat override to 0 mid-cycle drops the phase but leaves the door at 0.5.
  u.cart.set_override("automat", Value::parse_str("0"));
  u.step();
  EXPECT_FALSE(u.cart.unloading_phase.has_value());
  EXPECT_EQ(u.cart.open, 0.5);  // the door stays where it is
}

TEST(CartUnloading, StandingOnAGoToSignalKeepsTheDoorFromClosing) {
  Track t;
  t.cart.position = 2.0;
  t.cart.open = 0.5;
  t.cart.unloading_phase = 2;  // closing
  // Holding G2 at position 2 makes each step an arrival, which sets the phase back to opening.
  t.io["G2"] = 1;
  t.step();
  EXPECT_EQ(t.cart.unloading_phase, 1);  // every step is a new arrival
  EXPECT_DOUBLE_EQ(t.cart.open, 0.53);
  // Thirty more steps of 0.03 would pass 1.0, so the door stops at 1.0.
  for (int i = 0; i < 30; ++i) t.step();
  EXPECT_EQ(t.cart.open, 1.0);
  t.io.clear();
  ASSERT_GT(t.step_until([&] { return t.cart.open == 0.0; }), 0);
}

TEST(CartDoor, HandSignalsMoveTheDoorWithinItsRange) {
  struct Case {
    SignalMap io;
    double start, after;
  };
  // O raises the door 0.03 per step and C lowers it 0.03. Both together cancel out. Results are
  // clamped to the range 0 to 1.
  const Case cases[] = {
      {{{"O", 1}}, 0.5, 0.53}, {{{"C", 1}}, 0.5, 0.47}, {{{"O", 1}, {"C", 1}}, 0.5, 0.5},
      {{{"O", 1}}, 0.99, 1.0}, {{{"C", 1}}, 0.01, 0.0}, {{}, 0.5, 0.5},
  };
  for (const auto& c : cases) {
    Track t;
    t.cart.automat = 0;
    t.cart.sig_open = "O";
    t.cart.sig_close = "C";
    t.cart.open = c.start;
    t.io = c.io;
    t.step();
    EXPECT_NEAR(t.cart.open, c.after, 1e-12) << c.start;
  }
}

TEST(CartDoor, PoursOnlyAboveNinetyPercent) {
  struct Case {
    double open;
    std::optional<double> open_slot;
    double poured;  // in one step of 0.1 s at 100 per second
  };
  // Pouring happens only when the door is above 0.9: 0.9 pours nothing, 0.95 pours 100 × 0.1 = 10.
  // When the override slot is set, its value is used instead of the field.
  const Case cases[] = {
      {0.9, std::nullopt, 0.0}, {0.95, std::nullopt, 10.0}, {1.0, std::nullopt, 10.0},
      {0.5, 0.95, 10.0},  // the open slot decides the pour
      {1.0, 0.9, 0.0},
  };
  for (const auto& c : cases) {
    Track t;
    t.cart.automat = 0;
    t.cart.pouring_speed = 100.0;
    t.cart.open = c.open;
    if (c.open_slot) t.cart.overrides.open = c.open_slot;
    // Forty units in two materials; the total drops by the amount poured.
    t.cart.add_contents(t.nodes, Contents{{M::Cement, 30.0}, {M::Water, 10.0}});
    t.step();
    EXPECT_DOUBLE_EQ(t.caught(), c.poured) << c.open;
    EXPECT_DOUBLE_EQ(t.cart.contents.total(), 40.0 - c.poured) << c.open;
  }
}

TEST(CartDoor, EmptinessIsReportedNotDerived) {
  Track t;
  t.cart.automat = 0;
  t.cart.sig_filling_hint = "HINT";
  t.cart.sig_is_empty = "EMPTY";
  t.cart.sig_is_nonempty = "NONEMPTY";
  t.cart.sig_open = "O";
  // The hint sets is_empty to 0 even though the cart holds nothing.
  t.io["HINT"] = 1;
  auto w = t.step();
  EXPECT_EQ(t.cart.is_empty, 0);
  EXPECT_EQ(written(w, "EMPTY"), 0);
  EXPECT_EQ(written(w, "NONEMPTY"), 1);
  // A fully open door sets it back, also while the hint stays on.
  t.cart.open = 0.99;
  t.io["O"] = 1;
  w = t.step();
  EXPECT_EQ(t.cart.is_empty, 1);
  EXPECT_EQ(written(w, "EMPTY"), 1);
  // The slot replaces the flag in the outputs only.
  t.cart.set_override("is_empty", Value::parse_str("0"));
  w = t.step();
  EXPECT_EQ(written(w, "NONEMPTY"), 1);
  EXPECT_EQ(t.cart.is_empty, 1);
}

TEST(CartOutputs, ForcedDoorSwitchesAndTheAutomatReport) {
  Track t;
  t.cart.automat = 0;
  // AUTO reports is_automat (1), not automat (0).
  t.cart.is_automat = 1;
  t.cart.sig_is_automat = "AUTO";
  t.cart.sig_is_open = "IS_OPEN";
  t.cart.sig_is_closed = "IS_CLOSED";
  // IS_OPEN is forced to 1 while the door at 0 still writes IS_CLOSED 1, so both read on.
  t.cart.set_override("sig_is_open", Value::parse_str("1"));
  auto w = t.step();
  EXPECT_EQ(written(w, "AUTO"), 1);  // `is_automat`, not the mode
  EXPECT_EQ(written(w, "IS_OPEN"), 1);
  EXPECT_EQ(written(w, "IS_CLOSED"), 1);
  // Overriding open to 1 turns IS_CLOSED off, while the open field stays 0.
  t.cart.set_override("open", Value::parse_str("1"));
  w = t.step();
  EXPECT_EQ(written(w, "IS_CLOSED"), 0);
  EXPECT_EQ(t.cart.open, 0.0);
  // Without pos_home the going-home input is not written.
  Track u(R"({"sig_is_going_home": "HOME", "sink": "Catch"})");
  EXPECT_FALSE(u.step().contains("HOME"));
}

TEST(CartOverrides, UnknownKeysWarnAndSlotsListInOrder) {
  LogCapture log;
  Cart c = Cart::create("C");
  // None of these four keys is an override slot, so each warns in turn.
  for (const char* key : {"is_automat", "pos_home", "sink", "Automat"}) c.set_override(key, Value::parse_str("1"));
  EXPECT_THAT(log.messages("warning"),
              ElementsAre("unknown override key: is_automat", "unknown override key: pos_home",
                          "unknown override key: sink", "unknown override key: Automat"));
  for (const auto& l : log.lines()) EXPECT_EQ(l.target, "morviksimulator_core::cart");
  // Values are converted to fit each slot: 2.9 becomes automat 2 and "True" becomes 1. "abc"
  // leaves open null.
  c.set_override("go_to_position_once", Value::parse_str("2"));
  c.set_override("automat", Value::parse_str("2.9"));
  c.set_override("open", Value::parse_str("abc"));
  c.set_override("sig_is_open", Value::parse_str("True"));
  const json expected = json::parse(R"({"automat": 2, "up_speed": null, "down_speed": null,
      "pouring_speed": null, "position": null, "go_to_position_once": 2.0, "open": null, "open_speed": null,
      "sig_is_closed": null, "sig_is_open": 1, "close_speed": null, "is_empty": null})");
  std::string where;
  EXPECT_TRUE(test::same_value(c.get_overrides_json(), expected, where)) << where;
}

// ---------------------------------------------------------------- in the plant

TEST(CartInPlant, IsWeighedAndFeedsItsSink) {
  Simulator sim;
  // Open at 1 in manual mode with pouring_speed 10, so one 0.1 s tick pours 1.0 of the 5.0 held.
  sim.load_structure_json(json::parse(R"({
    "Cart1": {"_type": "Cart", "sink": "F", "scale": "S", "open": 1, "automat": 0, "pouring_speed": 10},
    "S": {"_type": "Scale"},
    "F": {"_type": "Final"}})"));
  add_contents_to(sim.nodes, "Cart1", Contents{{M::Concrete, 5.0}});
  EXPECT_EQ(sim.nodes.at("Cart1").get_amount(), 5.0);
  sim.tick(0.0, 0.1);  // the cart pours 1.0, then the scale weighs the rest
  // The scale reads the cart's remaining 5.0 − 1.0 = 4.0.
  EXPECT_DOUBLE_EQ(sim.nodes.at("S").get_amount(), 4.0);
  EXPECT_DOUBLE_EQ(sim.get_node_info_json("Cart1")["amount"].get<double>(), 4.0);
}

TEST(CartInPlant, ACartWithoutSinkStopsAtItsFirstStep) {
  LogCapture log;
  Simulator sim;
  // No sink is given, so the first tick's pour finds no target node and panics with the
  // node-not-found message.
  sim.load_structure_json(json::parse(R"({"Cart1": {"_type": "Cart"}})"));
  test::expect_panic([&] { sim.tick(0.0, 0.01); }, "add_contents_to: node not found: ");
}

}  // namespace
}  // namespace msim
