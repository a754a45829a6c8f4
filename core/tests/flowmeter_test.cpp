/*
 * Checks that Flowmeter passes poured water to its sink, counts only what the sink accepted and
 * derives its outputs from that amount. Flow is the accepted amount divided by dt, the total
 * accumulates until a reset, and the pulse comes from the total and pulse_coefficient. The raw
 * counts go through the calibration. `Line` keeps the meter outside the node map, next to a bin
 * "Catch" that stays shut and a scale "Refuse" that accepts nothing. The later tests load whole
 * structures into a Simulator. They check the info and override reports, chained meters, and the
 * pairing of the node "Mixer1"'s sig_open with every flowmeter's sig_reset.
 */
#include "kinds/flowmeter.hpp"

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
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// A flowmeter out of the map, as during its own step, feeding a gated bin "Catch" that keeps
// everything, or a scale "Refuse" that takes nothing.
struct Line {
  NodeMap nodes;
  SignalMap io;
  Flowmeter meter = Flowmeter::create("FM");

  explicit Line(const char* entry) {
    Bin b = Bin::create("WaterStore");
    b.sig_open = "never";
    nodes.emplace("Catch", NodeEnum(std::move(b), "Bin"));
    // A scale built by type alone accepts nothing poured into it, as CountsOnlyWhatTheSinkAccepted
    // relies on.
    nodes.emplace("Refuse", NodeEnum::from_type("Scale", "Refuse"));
    meter.init_from_dict("FM", json::parse(entry));
  }
  // Returns what the sink accepted, which is also the amount the meter counts.
  Contents pour(double amount) { return meter.add_contents(nodes, Contents{{M::Water, amount}}); }
  SignalWrites step(double dt = 0.1) { return meter.tick("FM", nodes, 0.0, dt, io); }
};

TEST(FlowmeterTick, FlowTotalsAndPulsesOverTime) {
  // pulse_coefficient 10: the pulse is round(fmod(t, 10) / 10), 0 below 5 of every 10, else 1.
  struct Row {
    double poured;  // before the step
    bool reset;
    double flow;
    double total;
    std::int64_t pulse;
  };
  // Flow is the amount poured divided by 0.1 s; 4.0 gives 40. On reset rows the total stays 0
  // although water still flows. Pulse rows: a total of 4.9 gives 0, 5.0 gives 1, 10.0 gives 0 and
  // 15.5 gives 1.
  const Row rows[] = {
      {0.0, false, 0.0, 0.0, 0},   {4.0, false, 40.0, 4.0, 0},  {0.9, false, 9.0, 4.9, 0},
      {0.1, false, 1.0, 5.0, 1},   {4.0, false, 40.0, 9.0, 1},  {1.0, false, 10.0, 10.0, 0},
      {0.0, false, 0.0, 10.0, 0},  {5.5, false, 55.0, 15.5, 1}, {2.0, true, 20.0, 0.0, 0},
      {3.0, true, 30.0, 0.0, 0},  // a reset repeats while the signal stays on
      {6.0, false, 60.0, 6.0, 1},
  };
  Line line(R"({"pulse_coefficient": 10, "sig": "FLOW", "sig_accum": "TOTAL", "sig_pulse": "PULSE",
                "sig_reset": "RESET", "sink": "Catch"})");
  double caught = 0.0;
  int n = 0;
  for (const auto& r : rows) {
    ++n;
    if (r.poured > 0.0) {
      EXPECT_EQ(line.pour(r.poured), (Contents{{M::Water, r.poured}}));
    }
    // The bin keeps everything, reset rows included, so it ends up holding all the water poured.
    caught += r.poured;
    // The reset signal is set on every row, so it is on only where the row asks for it.
    line.io["RESET"] = r.reset ? 1 : 0;
    const auto w = line.step();
    EXPECT_NEAR(line.meter.flow, r.flow, 1e-9) << "row " << n;
    EXPECT_NEAR(line.meter.amount_since_reset, r.total, 1e-9) << "row " << n;
    // at() throws if the name is absent, so every configured signal must be written on every step.
    EXPECT_EQ(w.at("PULSE"), r.pulse) << "row " << n;
    // Identity calibration: the raw counts are the values truncated toward zero.
    EXPECT_EQ(w.at("FLOW"), static_cast<std::int64_t>(line.meter.flow)) << "row " << n;
    EXPECT_EQ(w.at("TOTAL"), static_cast<std::int64_t>(line.meter.amount_since_reset)) << "row " << n;
    // Without overrides, the out_raw fields hold the counts that were just written.
    EXPECT_EQ(line.meter.out_raw, w.at("FLOW"));
    EXPECT_EQ(line.meter.out_accum_raw, w.at("TOTAL"));
  }
  EXPECT_DOUBLE_EQ(line.nodes.at("Catch").get_if<Bin>()->contents.total(), caught);  // it keeps nothing
}

TEST(FlowmeterTick, PulseFollowsTheRemainderOfEachCoefficient) {
  struct Case {
    double total, coefficient;
    std::int64_t pulse;
  };
  // With a coefficient of 1, 0.49 rounds to 0, 0.5 to 1 and 1.0 wraps to 0. With a coefficient of
  // 2, 6.9 leaves 0.9, which is 0.45 of the coefficient and gives 0, while 7.0 gives exactly 0.5
  // and so 1.
  const Case cases[] = {
      {0.0, 1.0, 0},  {0.49, 1.0, 0}, {0.5, 1.0, 1},  {0.99, 1.0, 1}, {1.0, 1.0, 0},
      {2.5, 1.0, 1},  {6.9, 2.0, 0},  {7.0, 2.0, 1},  {7.4, 2.0, 1},  {3.0, 0.0, 0},  // a zero coefficient: NaN, written as 0
      {1e6, 0.3, 0},
  };
  for (const auto& c : cases) {
    Line line(R"({"sig_pulse": "P", "sink": "Catch"})");
    // The coefficient is set on the field after configuration, so each case needs no entry of its
    // own.
    line.meter.pulse_coefficient = c.coefficient;
    if (c.total > 0.0) line.pour(c.total);
    EXPECT_EQ(line.step().at("P"), c.pulse) << c.total << " / " << c.coefficient;
  }
}

TEST(FlowmeterTick, CountsOnlyWhatTheSinkAccepted) {
  // The sink accepts nothing, so pour returns empty contents and neither flow nor total moves.
  Line line(R"({"sig": "FLOW", "sink": "Refuse"})");
  EXPECT_TRUE(line.pour(5.0).empty());
  line.step();
  EXPECT_EQ(line.meter.flow, 0.0);
  EXPECT_EQ(line.meter.amount_since_reset, 0.0);
}

TEST(FlowmeterTick, OutputSlotsAndMissingSignals) {
  // The configured counts are only starting values; with no signal names nothing is written and
  // they stay. The flow of 2.0 over 0.1 s gives 20.
  Line line(R"({"out_raw": 7, "out_accum_raw": 9, "sink": "Catch"})");
  line.pour(2.0);
  EXPECT_TRUE(line.step().empty());  // no signal names: nothing written, the configured counts stay
  EXPECT_EQ(line.meter.out_raw, 7);
  EXPECT_EQ(line.meter.out_accum_raw, 9);
  EXPECT_EQ(line.meter.flow, 20.0);

  Line slots(R"({"sig": "FLOW", "sig_accum": "TOTAL", "sink": "Catch"})");
  // The out_raw slots replace only the written counts; the fields still follow the flow of 20 and
  // the total of 2.
  slots.meter.set_override("out_raw", Value::parse_str("100"));
  slots.meter.set_override("out_accum_raw", Value::parse_str("-3"));
  slots.pour(2.0);
  EXPECT_THAT(slots.step(), UnorderedElementsAre(Pair("FLOW", 100), Pair("TOTAL", -3)));
  EXPECT_EQ(slots.meter.out_raw, 20);  // still follows the flow
  EXPECT_EQ(slots.meter.out_accum_raw, 2);

  Line flow_slot(R"({"sig": "FLOW", "range": 100, "sink": "Catch"})");
  // The flow slot goes through the range scale: 50 / 100 × 8191 = 4095.5, written as 4095. The
  // flow field stays 0 because nothing was poured.
  flow_slot.meter.set_override("flow", Value::parse_str("50"));
  EXPECT_THAT(flow_slot.step(), ElementsAre(Pair("FLOW", 4095)));  // 50 of 100 at full scale 8191
  EXPECT_EQ(flow_slot.meter.flow, 0.0);
}

TEST(FlowmeterConfig, EntryKeys) {
  struct Case {
    const char* entry;
    std::vector<std::string> warnings;
  };
  // out_raw takes only integers, so 5.0 is rejected like true. sink, scale and sig_reset are
  // accepted, and so is _params_from_k, which gets no warning. Every warning has target
  // "morviksimulator_core::flowmeter".
  const Case cases[] = {
      {R"({"out_raw": 5, "sink": "X", "scale": "S", "sig_reset": "R"})", {}},
      {R"({"out_raw": 5.0})", {"patch_from_json FM: out_raw invalid type: boolean `true`, expected i64"}},
      {R"({"out_raw": true})", {"patch_from_json FM: out_raw invalid type: boolean `true`, expected i64"}},
      {R"({"sig": 3})", {"patch_from_json FM: sig invalid type: boolean `true`, expected a string"}},
      {R"({"steadying_duration": 2, "empty_threshold": 0.5, "tolerance": 1, "_params_from_k": null})",
       {"patch_from_json FM: unknown key steadying_duration", "patch_from_json FM: unknown key empty_threshold",
        "patch_from_json FM: unknown key tolerance"}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Flowmeter f = Flowmeter::create("FM");
    f.init_from_dict("FM", json::parse(c.entry));
    EXPECT_EQ(log.messages("warning"), c.warnings) << c.entry;
    for (const auto& l : log.lines()) EXPECT_EQ(l.target, "morviksimulator_core::flowmeter");
  }
  // Rejected values leave the defaults: out_raw 0 and no sig.
  Flowmeter f = Flowmeter::create("FM");
  f.init_from_dict("FM", json::parse(R"({"out_raw": 5.0, "sig": 3})"));
  EXPECT_EQ(f.out_raw, 0);
  EXPECT_FALSE(f.sig.has_value());
}

TEST(FlowmeterReports, InfoAndOverridesJsonInMemberOrder) {
  Simulator sim;
  // Loading registers the meter as a source of the scale named by its "scale" key.
  sim.load_structure_json(json::parse(R"({
    "FM": {"_type": "Flowmeter", "sig_pulse": "KELDU_DI_003", "pulse_coefficient": 0.5, "sink": "F",
           "scale": "S"},
    "S": {"_type": "Scale"}, "F": {"_type": "Final"}})"));
  const json info = json::parse(R"({"d": {"pulse_coefficient": 0.5, "offset": 0.0, "coefficient": 1.0,
      "flow": 0.0, "sig": null, "sig_accum": null, "sig_pulse": "KELDU_DI_003", "sig_reset": null, "sink": "F",
      "scale": "S", "range": null, "curve": null, "amount_since_reset": 0.0, "out_raw": 0, "out_accum_raw": 0}})");
  std::string where;
  EXPECT_TRUE(test::same_value(sim.get_node_info_json("FM"), info, where)) << where;
  EXPECT_THAT(sim.nodes.at("S").get_if<Scale>()->sources, ElementsAre("FM"));
  EXPECT_EQ(sim.nodes.at("FM").get_amount(), 0.0);

  auto& n = sim.nodes.at("FM");
  LogCapture log;
  // amount_since_reset has no override slot. Slots that are unset report null, as out_raw does.
  n.set_override("amount_since_reset", Value::parse_str("1"));
  EXPECT_THAT(log.messages("warning"), ElementsAre("unknown override key: amount_since_reset"));
  n.set_override("flow", Value::parse_str("12.5"));
  n.set_override("out_accum_raw", Value::parse_str("4"));
  const json overrides = json::parse(R"({"flow": 12.5, "out_raw": null, "out_accum_raw": 4})");
  EXPECT_TRUE(test::same_value(n.get_overrides_json(), overrides, where)) << where;
}

// ---------------------------------------------------------------- in the plant

TEST(FlowmeterInPlant, ChainedMetersBothCountWhatTheEndAccepted) {
  // Water poured into A goes through B into the conveyer T in the same call. After one tick both
  // meters count the 3.0 that reached T.
  Simulator sim;
  sim.load_structure_json(json::parse(R"({
    "A": {"_type": "Flowmeter", "sink": "B"},
    "B": {"_type": "Flowmeter", "sink": "T"},
    "T": {"_type": "Conveyer3"}})"));
  EXPECT_EQ(add_contents_to(sim.nodes, "A", Contents{{M::Water, 3.0}}), (Contents{{M::Water, 3.0}}));
  sim.tick(0.0, 0.1);
  EXPECT_DOUBLE_EQ(sim.nodes.at("A").get_if<Flowmeter>()->amount_since_reset, 3.0);
  EXPECT_DOUBLE_EQ(sim.nodes.at("B").get_if<Flowmeter>()->amount_since_reset, 3.0);
  EXPECT_EQ(sim.nodes.at("T").get_amount(), 3.0);
}

TEST(FlowmeterInPlant, MixerOpenSignalResetsEveryFlowmeterWithAResetInput) {
  // The pairing looks only at the node named "Mixer1" and its "sig_open"; a reservoir stands in.
  Simulator sim;
  // Loading pairs Mixer1's sig_open with each flowmeter's sig_reset, and only FM1 has one.
  // mem_init registers both signals in the simulator's signal map.
  sim.load_structure_json(json::parse(R"({
    "Mixer1": {"_type": "Reservoir", "sig_open": "MIXER_OPEN", "sink": "F"},
    "FM1": {"_type": "Flowmeter", "sig_reset": "KELDU_DO_999", "sink": "F"},
    "FM2": {"_type": "Flowmeter", "sink": "F"},
    "F": {"_type": "Final"}})"));
  EXPECT_THAT(sim.connected_signals, ElementsAre(Pair("MIXER_OPEN", "KELDU_DO_999")));
  sim.mem_init({"MIXER_OPEN", "KELDU_DO_999"});
  // These references into the node map are read again after each tick and see its updates.
  const auto& fm1 = *sim.nodes.at("FM1").get_if<Flowmeter>();
  const auto& fm2 = *sim.nodes.at("FM2").get_if<Flowmeter>();
  for (const char* name : {"FM1", "FM2"}) add_contents_to(sim.nodes, name, Contents{{M::Water, 2.0}});
  sim.tick(0.0, 0.1);
  EXPECT_EQ(fm1.amount_since_reset, 2.0);

  sim.signals["MIXER_OPEN"] = 1;
  for (const char* name : {"FM1", "FM2"}) add_contents_to(sim.nodes, name, Contents{{M::Water, 2.0}});
  // The paired reset reaches FM1 in the same tick, so its 2.0 is wiped while FM2 reaches 4.0.
  sim.tick(0.1, 0.1);
  EXPECT_EQ(fm1.amount_since_reset, 0.0);
  EXPECT_EQ(fm2.amount_since_reset, 4.0);  // no reset input: never reset

  sim.signals["MIXER_OPEN"] = 0;
  add_contents_to(sim.nodes, "FM1", Contents{{M::Water, 1.0}});
  // Once MIXER_OPEN is off again, FM1 counts from zero, giving 1.0.
  sim.tick(0.2, 0.1);
  EXPECT_EQ(fm1.amount_since_reset, 1.0);
}

}  // namespace
}  // namespace msim
