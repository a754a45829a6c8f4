/*
 * Tests the compressor node kind: configuration parsing, the run state driven by start and stop
 * signals, pressure building and falling, the five status outputs, override slots that replace
 * reported values while the fields keep being computed, and loading into a simulator. Each Plant
 * names all five outputs, so step results can be indexed by name. Tests change fields, slots and
 * io between steps to walk the state through its transitions. Expected step counts rely on exact
 * binary fractions such as 1/32, so thresholds land on predictable steps.
 */
#include "kinds/compressor.hpp"

#include "json_compare.hpp"
#include "kinds/node_enum.hpp"
#include "sim/simulator.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace msim {
namespace {

using test::LogCapture;

constexpr const char* kName = "Compressor1";

// A compressor with all five outputs named.
struct Plant {
  NodeMap nodes;
  SignalMap io;
  Compressor c = Compressor::create(kName);

  Plant() {
    c.sig_is_powered = "POWERED";
    c.sig_is_pressurizing = "PRESSURIZING";
    c.sig_is_temperature_ok = "TEMP_OK";
    c.sig_is_pressure_ok = "PRESSURE_OK";
    c.sig_is_malfunction = "MALFUNCTION";
  }
  // The default dt of 0.125 is an exact binary fraction, so repeated additions stay exact.
  SignalWrites step(double dt = 0.125) { return c.tick(kName, nodes, 0.0, dt, io); }
};

void expect_json(const json& got, const json& want) {
  std::string where;
  EXPECT_TRUE(test::same_value(got, want, where)) << where << "\n got: " << got.dump();
}

TEST(CompressorEntry, DefaultsAndKeys) {
  LogCapture log;
  Compressor c = Compressor::create(kName);
  // With only _type given there are no warnings and the defaults shown apply; temperature OK
  // starts at 1 while the other flags start at 0.
  c.init_from_dict(kName, json::parse(R"({"_type": "Compressor"})"));
  EXPECT_TRUE(log.messages().empty());
  expect_json(c.get_info_json(), json::parse(R"({"d": {
    "is_powered": 0, "is_pressurizing": 0, "is_temperature_ok": 1, "is_pressure_ok": 0, "is_malfunction": 0,
    "pressure": 0.0, "pressurization_speed": 0.2, "sig_start": null, "sig_stop": null, "sig_is_powered": null,
    "sig_is_pressurizing": null, "sig_is_temperature_ok": null, "sig_is_pressure_ok": null,
    "sig_is_malfunction": null}})"));

  // Booleans are rejected for the integer flags, and each such field keeps its previous value.
  // Integer 1 is taken as pressure 1.0. sink, scale and sources are unknown keys for this kind.
  c.init_from_dict(kName, json::parse(R"({"is_temperature_ok": false, "is_malfunction": 1.0, "pressure": 1,
      "sink": "X", "scale": "Y", "sources": [], "sig_start": "KELDU_DO_070", "is_powered": 1})"));
  EXPECT_EQ(c.is_temperature_ok, 1);
  EXPECT_EQ(c.is_malfunction, 0);
  EXPECT_EQ(c.pressure, 1.0);
  EXPECT_EQ(c.is_powered, 1);
  EXPECT_EQ(c.sig_start, "KELDU_DO_070");
  EXPECT_EQ(log.messages("warning"),
            (std::vector<std::string>{
                "patch_from_json Compressor1: is_temperature_ok invalid type: boolean `false`, expected i64",
                "patch_from_json Compressor1: is_malfunction invalid type: boolean `true`, expected i64",
                "patch_from_json Compressor1: unknown key sink",
                "patch_from_json Compressor1: unknown key scale",
                "patch_from_json Compressor1: unknown key sources",
            }));
  for (const auto& l : log.lines()) EXPECT_EQ(l.target, "morviksimulator_core::compressor");
  // A plain integer is accepted where the boolean was refused.
  c.init_from_dict(kName, json::parse(R"({"is_malfunction": 1})"));
  EXPECT_EQ(c.is_malfunction, 1);
}

TEST(CompressorTick, RunControlTable) {
  struct Case {
    bool has_start, has_stop;
    int start, stop;
    std::int64_t before, after;
    const char* message;
  };
  // Without a start signal the compressor is powered every step. With only a start signal, power
  // follows the start level. With both signals, start sets and stop clears a latch; when both are
  // on, start wins from stopped and stop wins from running. An info message is logged only when
  // the state changes.
  const Case cases[] = {
      {false, false, 0, 0, 0, 1, nullptr},
      {false, true, 0, 1, 0, 1, nullptr},  // without a start signal the stop signal is not read
      {true, false, 1, 0, 0, 1, "Compressor1: got start signal"},
      {true, false, 1, 0, 1, 1, nullptr},
      {true, false, 0, 0, 1, 0, "Compressor1: start signal ended"},
      {true, false, 0, 0, 0, 0, nullptr},
      {true, true, 1, 1, 0, 1, "Compressor1: got start signal"},  // the stop signal waits a step
      {true, true, 1, 1, 1, 0, "Compressor1: got stop signal"},
      {true, true, 0, 0, 1, 1, nullptr},
      {true, true, 0, 1, 1, 0, "Compressor1: got stop signal"},
      {true, true, 0, 1, 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Plant p;
    p.c.is_powered = c.before;
    if (c.has_start) p.c.sig_start = "START";
    if (c.has_stop) p.c.sig_stop = "STOP";
    // Both names are always present in io; which ones are read depends only on the configured
    // signal names.
    p.io = {{"START", c.start}, {"STOP", c.stop}};
    const auto w = p.step();
    EXPECT_EQ(p.c.is_powered, c.after) << c.has_start << c.has_stop << c.start << c.stop << c.before;
    EXPECT_EQ(w.at("POWERED"), c.after);
    // A change logs exactly one info message under the compressor target; no change logs none.
    if (c.message) {
      EXPECT_EQ(log.messages("info"), std::vector<std::string>{c.message});
      EXPECT_EQ(log.lines().at(0).target, "morviksimulator_core::compressor");
    } else {
      EXPECT_TRUE(log.messages("info").empty());
    }
  }
}

TEST(CompressorTick, StartPulseRunsUntilTheStopSignal) {
  LogCapture log;
  Plant p;
  p.c.sig_start = "START";
  p.c.sig_stop = "STOP";
  // A single-step start pulse. Afterwards io is empty, so both signals read 0 and the latch keeps
  // the compressor running.
  p.io = {{"START", 1}};
  p.step();
  p.io = {};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(p.step().at("POWERED"), 1);
  p.io = {{"STOP", 1}};
  EXPECT_EQ(p.step().at("POWERED"), 0);
  EXPECT_EQ(log.messages("info"),
            (std::vector<std::string>{"Compressor1: got start signal", "Compressor1: got stop signal"}));
}

// pressurization_speed 0.25 and dt 0.125: the pressure moves by exactly 1/32 per step.
TEST(CompressorTick, PressureBuildsUpAndFallsAfterAStop) {
  Plant p;
  p.c.pressurization_speed = 0.25;
  p.c.sig_start = "START";
  p.io = {{"START", 1}};
  int first_ok = 0, first_full = 0;
  for (int step = 1; step <= 40; ++step) {
    const auto w = p.step();
    // Pressure OK tracks pressure >= 0.9 and pressurizing tracks pressure < 1.0, checked against
    // the field after each step.
    EXPECT_EQ(w.at("PRESSURE_OK"), p.c.pressure >= 0.9 ? 1 : 0) << step;
    EXPECT_EQ(w.at("PRESSURIZING"), p.c.pressure < 1.0 ? 1 : 0) << step;
    if (w.at("PRESSURE_OK") == 1 && first_ok == 0) first_ok = step;
    if (w.at("PRESSURIZING") == 0 && first_full == 0) first_full = step;
  }
  EXPECT_EQ(first_ok, 29);    // 29/32 is the first multiple of 1/32 at or above 0.9
  EXPECT_EQ(first_full, 32);  // 3.2 + 0.8 = 4.0 s
  EXPECT_EQ(p.c.pressure, 1.0);
  EXPECT_EQ(p.c.is_pressure_ok, 1);
  EXPECT_EQ(p.c.is_pressurizing, 0);

  p.io = {};  // start signal ended: the pressure falls, pressure OK goes within 0.5 s
  std::vector<std::int64_t> ok;
  for (int step = 1; step <= 5; ++step) ok.push_back(p.step().at("PRESSURE_OK"));
  EXPECT_EQ(ok, (std::vector<std::int64_t>{1, 1, 1, 0, 0}));
  for (int step = 0; step < 40; ++step) p.step();
  // The fall stops at exactly 0.0.
  EXPECT_EQ(p.c.pressure, 0.0);
}

TEST(CompressorTick, DefaultSpeedTimings) {
  // At the default 0.2 per second the pressure is OK after about 4.5 s and full after about 5 s.
  Plant p;
  double ok_at = 0.0, full_at = 0.0;
  // No start signal is configured, so the compressor runs from the first step. 0.9 / 0.2 = 4.5 s
  // and 1.0 / 0.2 = 5.0 s, and the 0.011 tolerance allows about one 0.01 step of rounding drift.
  for (int step = 1; step <= 600; ++step) {
    const auto w = p.step(0.01);
    if (w.at("PRESSURE_OK") == 1 && ok_at == 0.0) ok_at = step * 0.01;
    if (w.at("PRESSURIZING") == 0 && full_at == 0.0) full_at = step * 0.01;
  }
  EXPECT_NEAR(ok_at, 4.5, 0.011);
  EXPECT_NEAR(full_at, 5.0, 0.011);
}

TEST(CompressorTick, SlotsReplaceWhatIsReported) {
  // The pressure slot decides pressure OK and pressurizing; the field keeps rising.
  Plant p;
  // Slot 0.95 gives OK (>= 0.9) and pressurizing (< 1.0). Meanwhile the field rises from 0 by 0.2
  // * 0.125 = 0.025.
  p.c.set_override("pressure", Value::parse_str("0.95"));
  auto w = p.step();
  EXPECT_EQ(w.at("PRESSURE_OK"), 1);
  EXPECT_EQ(w.at("PRESSURIZING"), 1);
  EXPECT_DOUBLE_EQ(p.c.pressure, 0.025);
  p.c.set_override("pressure", Value::parse_str("1"));
  EXPECT_EQ(p.step().at("PRESSURIZING"), 0);

  // The power slot moves the pressure while the field says stopped, and the other way round.
  Plant q;
  q.c.sig_start = "START";  // off
  // A configured but absent start keeps the field stopped, yet the slot reports powered and the
  // pressure still rises by 0.025.
  q.c.set_override("is_powered", Value::parse_str("1"));
  w = q.step();
  EXPECT_EQ(q.c.is_powered, 0);
  EXPECT_EQ(w.at("POWERED"), 1);
  EXPECT_DOUBLE_EQ(q.c.pressure, 0.025);
  q.c.is_powered = 1;
  q.io = {{"START", 1}};
  // This is the reverse case: the field stays powered with START on, but slot 0 reports stopped,
  // stops pressurizing and keeps the pressure at 0.
  q.c.set_override("is_powered", Value::parse_str("0"));
  w = q.step();
  EXPECT_EQ(w.at("POWERED"), 0);
  EXPECT_EQ(w.at("PRESSURIZING"), 0);
  EXPECT_EQ(q.c.pressure, 0.0);
  // The info JSON shows the field, not the slot.
  EXPECT_EQ(q.c.get_info_json()["d"]["is_powered"], 1);

  // Flags: the field as configured, or any slot value as 0 or 1.
  Plant r;
  r.c.is_temperature_ok = 0;
  w = r.step();
  EXPECT_EQ(w.at("TEMP_OK"), 0);
  EXPECT_EQ(w.at("MALFUNCTION"), 0);
  // Flag slots report any nonzero value as 1 and zero as 0, so 5, -2 and 3 all become 1.
  r.c.set_override("is_malfunction", Value::parse_str("5"));
  r.c.set_override("is_temperature_ok", Value::parse_str("-2"));
  r.c.set_override("is_pressurizing", Value::parse_str("0"));
  r.c.set_override("is_pressure_ok", Value::parse_str("3"));
  w = r.step();
  EXPECT_EQ(w.at("MALFUNCTION"), 1);
  EXPECT_EQ(w.at("TEMP_OK"), 1);
  EXPECT_EQ(w.at("PRESSURIZING"), 0);
  EXPECT_EQ(w.at("PRESSURE_OK"), 1);
  EXPECT_EQ(r.c.is_pressurizing, 1);  // still computed underneath
  EXPECT_EQ(r.c.is_pressure_ok, 0);

  // The two earlier steps raised the pressure to 2 * 0.025 = 0.05. Slot speed 2 over 0.25 s adds
  // 0.5, giving 0.55.
  r.c.set_override("pressurization_speed", Value::parse_str("2"));
  r.step(0.25);
  EXPECT_DOUBLE_EQ(r.c.pressure, 0.55);
}

TEST(CompressorTick, OnlyNamedOutputsAreWritten) {
  Plant p;
  p.c.sig_is_powered.reset();
  p.c.sig_is_malfunction.reset();
  const auto w = p.step();
  // Only the three outputs still named are written.
  EXPECT_EQ(w.size(), 3u);
  EXPECT_FALSE(w.contains("POWERED"));
}

TEST(CompressorNode, RefusesMaterialAndHasNoSinkOrScale) {
  NodeMap nodes;
  nodes.emplace("C", NodeEnum::from_type("Compressor", "C"));
  // add_contents_to returns what the node accepted, which is nothing.
  EXPECT_EQ(add_contents_to(nodes, "C", Contents{{MaterialType::Water, 1.0}}), Contents{});
  EXPECT_EQ(nodes.at("C").get_amount(), 0.0);
  EXPECT_EQ(nodes.at("C").get_sink(), std::nullopt);
  EXPECT_EQ(nodes.at("C").get_scale(), std::nullopt);
}

TEST(CompressorOverride, SlotsAndUnknownKeys) {
  LogCapture log;
  Compressor c = Compressor::create(kName);
  expect_json(c.get_overrides_json(), json::parse(R"({"is_powered": null, "is_pressurizing": null,
      "is_temperature_ok": null, "is_pressure_ok": null, "is_malfunction": null, "pressure": null,
      "pressurization_speed": null})"));
  // True reads as 1 and 2.9 truncates to 2 for the flag slots, while the pressure slot keeps its
  // number as given.
  c.set_override("is_powered", Value::parse_str("True"));
  c.set_override("is_malfunction", Value::parse_str("2.9"));
  c.set_override("pressure", Value::parse_str("1"));
  c.set_override("pressurization_speed", Value::parse_str("0.5"));
  c.set_override("pressurization_speed", Value::parse_str("abc"));  // empties it
  // An unparsable flag value leaves the slot empty. Like abc, it logs no warning, since the only
  // warnings below are for unknown keys.
  c.set_override("is_pressure_ok", Value::parse_str("x"));
  // sig_start and sink are not slots, and key matching is case-sensitive, so Pressure is unknown.
  for (const char* key : {"sig_start", "Pressure", "sink"}) c.set_override(key, Value::parse_str("1"));
  expect_json(c.get_overrides_json(), json::parse(R"({"is_powered": 1, "is_pressurizing": null,
      "is_temperature_ok": null, "is_pressure_ok": null, "is_malfunction": 2, "pressure": 1.0,
      "pressurization_speed": null})"));
  EXPECT_EQ(log.messages("warning"),
            (std::vector<std::string>{"unknown override key: sig_start", "unknown override key: Pressure",
                                      "unknown override key: sink"}));
  for (const auto& l : log.lines()) EXPECT_EQ(l.target, "morviksimulator_core::compressor");
}

TEST(CompressorPlant, LoadsAndRunsOnItsSignals) {
  Simulator sim;
  sim.load_structure_json(json::parse(R"({
    "Compressor1": {"_type": "Compressor", "sig_start": "KELDU_DO_070", "sig_stop": "KELDU_DO_071",
                    "sig_is_powered": "KELDU_DI_070", "sig_is_pressure_ok": "KELDU_DI_071", "pressure": 0.8}})"));
  sim.mem_init();
  // Start on from stopped powers the compressor. Starting at 0.8, one second at the default 0.2
  // per second reaches 1.0, above the 0.9 threshold.
  sim.signals["KELDU_DO_070"] = 1;
  sim.tick(1.0, 1.0);
  EXPECT_EQ(sim.signals.at("KELDU_DI_070"), 1);
  EXPECT_EQ(sim.signals.at("KELDU_DI_071"), 1);
  sim.signals["KELDU_DO_070"] = 0;
  // With start off and stop on, the compressor stops, so powered is written as 0 and the pressure
  // falls below the OK threshold within the tick.
  sim.signals["KELDU_DO_071"] = 1;
  sim.tick(2.0, 1.0);
  EXPECT_EQ(sim.signals.at("KELDU_DI_070"), 0);
  EXPECT_EQ(sim.signals.at("KELDU_DI_071"), 0);
}

}  // namespace
}  // namespace msim
