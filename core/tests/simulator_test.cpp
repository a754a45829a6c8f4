/*
 * Checks the simulator's step loop, signal registration, structure loading and inspection, mostly
 * through its public maps (signals, nodes, order, connected_signals, shared_signals). Each tick
 * copies connected pairs first, then steps the nodes in tick order against the map as it stood at
 * the start of the step, then merges their writes into the map. A name is shared when more than
 * one key names it, and a shared signal takes a 0 from any writer. Loading wires sinks, scales,
 * mixers, flowmeters and silo probes, and the plant test runs that whole path end to end.
 */
#include "sim/simulator.hpp"

#include "config/hjson.hpp"
#include "base/panic.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace msim {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Builds a simulator straight from JSON text, with no registration step, so only signals that
// nodes write or tests insert exist.
Simulator load(const char* text) {
  Simulator sim;
  sim.load_structure_json(json::parse(text));
  return sim;
}

// A General node that writes `value` to `sig` in every step.
json writer(const std::string& sig, std::int64_t value) {
  return json{{"_type", "General"}, {"sig_pc", sig}, {"pc", value}};
}

// Returns nullopt for a name that is absent from the map, so a test can tell "never created" apart
// from a stored 0.
std::optional<std::int64_t> signal(const Simulator& sim, const std::string& name) {
  auto it = sim.signals.find(name);
  if (it == sim.signals.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------- merge rules

struct MergeCase {
  std::vector<std::int64_t> values;  // written to "S" by successive nodes in tick order
  // When set, "S" is put into shared_signals after loading, so the shared merge rule applies to
  // it.
  bool shared;
  std::int64_t expected;
};

class MergeTest : public ::testing::TestWithParam<MergeCase> {};

// Each case builds one General writer per value, named W0, W1 and so on, which gives their tick
// order. It then checks the merged value both in the map and as the single changed entry.
TEST_P(MergeTest, MergesWritesOfOneStep) {
  const auto& c = GetParam();
  json tree = json::object();
  for (std::size_t i = 0; i < c.values.size(); ++i) tree["W" + std::to_string(i)] = writer("S", c.values[i]);
  Simulator sim;
  sim.load_structure_json(tree);
  if (c.shared) sim.shared_signals.insert("S");

  // tick takes the current time and the step width and returns the list of signals it changed.
  auto changed = sim.tick(1.0, 0.01);
  EXPECT_EQ(signal(sim, "S"), c.expected);
  // Several writes to one name still give exactly one changed entry, holding the merged value.
  EXPECT_THAT(changed, ElementsAre(Pair("S", c.expected)));
}

// Without sharing, the last writer in tick order wins, 0 or not. With sharing, any 0 wins, and
// otherwise the last value wins, as {3, 2} giving 2 shows.
INSTANTIATE_TEST_SUITE_P(Cases, MergeTest,
                         ::testing::Values(MergeCase{{1, 2}, false, 2},  // later in tick order wins
                                           MergeCase{{2, 1}, false, 1},
                                           MergeCase{{1, 0}, false, 0},
                                           MergeCase{{0, 1}, false, 1},
                                           MergeCase{{1, 0}, true, 0},  // a 0 from any writer wins
                                           MergeCase{{0, 1}, true, 0},
                                           MergeCase{{1, 1}, true, 1},
                                           MergeCase{{3, 2}, true, 2},
                                           MergeCase{{0}, true, 0},  // single writer: its value
                                           MergeCase{{7}, true, 7},
                                           MergeCase{{5, 0, 4}, true, 0}));

// Each text declares the same two reservoirs, one closed and one open (open: 1), both writing
// their closed state to X. The texts differ only in which comes first, so the test shows the
// shared 0 does not depend on tick order.
TEST(SimulatorTick, SharedSignalFromTwoReservoirsIsZeroInEitherOrder) {
  for (const char* text : {
           R"({"Closed": {"_type": "Reservoir", "sig_is_closed": "X", "sink": "F"},
               "Open":   {"_type": "Reservoir", "sig_is_closed": "X", "open": 1, "sink": "F"},
               "F": {"_type": "Final"}})",
           R"({"Open":   {"_type": "Reservoir", "sig_is_closed": "X", "open": 1, "sink": "F"},
               "Closed": {"_type": "Reservoir", "sig_is_closed": "X", "sink": "F"},
               "F": {"_type": "Final"}})",
       }) {
    Simulator sim = load(text);
    // Loading alone marks X as shared, because two nodes name it under sig_is_closed.
    EXPECT_THAT(sim.shared_signals, UnorderedElementsAre("X"));
    sim.tick(0.0, 0.01);
    EXPECT_EQ(signal(sim, "X"), 0) << text;
  }
}

TEST(SimulatorTick, WritesReachOtherNodesOnlyInTheNextStep) {
  // The horn steps after the writer but still reads the map as it stood at the start of the step.
  Simulator sim = load(R"({"W": {"_type": "General", "sig_pc": "S", "pc": 4},
                           "H": {"_type": "Horn", "sig_out": "S"}})");
  // The writer's 4 is not yet in the map when the horn reads, so the horn stays at 0 in the first
  // step.
  sim.tick(0.0, 0.01);
  EXPECT_EQ(sim.nodes.at("H").get_if<Horn>()->_on, 0);
  EXPECT_EQ(signal(sim, "S"), 4);  // created by the merge
  sim.tick(0.01, 0.01);
  EXPECT_EQ(sim.nodes.at("H").get_if<Horn>()->_on, 4);
}

// Connected pairs run before any node, and a pair only writes when both its source and its target
// already exist in the map.
TEST(SimulatorTick, ConnectedPairsAreCopiedFirstAndOnlyIntoExistingEntries) {
  Simulator sim = load(R"({"H": {"_type": "Horn", "sig_out": "TO"}})");
  sim.signals["FROM"] = 7;
  sim.signals["TO"] = 0;
  sim.signals["OTHER"] = 3;
  // MISSING has no entry, so that pair changes nothing. OTHER exists but ABSENT does not, so that
  // pair appears in the changed list yet never enters the map.
  sim.connected_signals = {{"FROM", "TO"}, {"MISSING", "TO"}, {"OTHER", "ABSENT"}};

  auto changed = sim.tick(0.0, 0.01);
  // The copy is what the nodes read in the same step.
  EXPECT_EQ(sim.nodes.at("H").get_if<Horn>()->_on, 7);
  EXPECT_EQ(signal(sim, "TO"), 7);
  EXPECT_EQ(signal(sim, "ABSENT"), std::nullopt);  // recorded, not created
  // The changed list keeps pair order, and the unapplied ABSENT copy is reported with its source
  // value 3.
  EXPECT_THAT(changed, ElementsAre(Pair("TO", 7), Pair("ABSENT", 3)));
}

TEST(SimulatorTick, ChangedListHasCopiesThenMergedWritesAndReusesItsStorage) {
  Simulator sim = load(R"({"W": {"_type": "General", "sig_pc": "P", "pc": 2}})");
  sim.signals["A"] = 1;
  sim.signals["B"] = 0;
  sim.connected_signals = {{"A", "B"}};

  // Copies from connected pairs come first in the list, then the merged node writes: B from A,
  // then P from the writer.
  auto first = sim.tick(0.0, 0.01);
  EXPECT_THAT(first, ElementsAre(Pair("B", 1), Pair("P", 2)));
  // The tick hands its buffer to the caller, which leaves changed_buf empty until the buffer is
  // returned.
  EXPECT_TRUE(sim.changed_buf.empty());
  // Capacity is grown before the pointer is taken, so the check below follows the exact allocation
  // that is handed back.
  first.reserve(64);
  const auto* storage = first.data();
  sim.return_changed_buf(std::move(first));
  // The returned vector keeps its two entries while it sits in changed_buf. The next tick clears
  // it before use.
  EXPECT_EQ(sim.changed_buf.size(), 2u);

  auto second = sim.tick(0.01, 0.01);
  // The second tick fills the returned allocation instead of making a new one, and hands it out
  // again.
  EXPECT_EQ(second.data(), storage);
  EXPECT_TRUE(sim.changed_buf.empty());
  EXPECT_THAT(second, ElementsAre(Pair("B", 1), Pair("P", 2)));
}

// With no nodes, a tick still copies A into B, and it creates no new signal.
TEST(SimulatorTick, EmptyTickOrderOnlyAppliesConnectedPairs) {
  Simulator sim;
  sim.signals = {{"A", 5}, {"B", 0}};
  sim.connected_signals = {{"A", "B"}};
  auto changed = sim.tick(0.0, 0.01);
  EXPECT_THAT(changed, ElementsAre(Pair("B", 5)));
  EXPECT_EQ(sim.signals.size(), 2u);
}

TEST(SimulatorTick, NodeIsOutOfTheMapDuringItsOwnStep) {
  // The reservoir's sink is itself. Its node is taken out of the map while it steps, so delivering
  // to it finds nothing and panics.
  Simulator sim = load(R"({"R": {"_type": "Reservoir", "sink": "R"}})");
  // The panic comes from the delivery lookup, and the assertion after it shows the node has been
  // put back.
  test::expect_panic([&] { sim.tick(0.0, 0.01); }, "add_contents_to: node not found: R");
  // The node is back in place afterwards.
  EXPECT_EQ(sim.nodes.count("R"), 1u);
}

// ---------------------------------------------------------------- registration

TEST(SimulatorMemInit, RegistersThePlantSignalsInOrder) {
  // The expected list is DI and DO pairs for 000 to 255 (512 names), then DO_999, then AI and AO
  // pairs for 00 to 63 (128 names), which makes 641.
  const auto names = Simulator::plant_signal_names();
  ASSERT_EQ(names.size(), 641u);
  EXPECT_EQ(names[0], "KELDU_DI_000");
  EXPECT_EQ(names[1], "KELDU_DO_000");
  EXPECT_EQ(names[2], "KELDU_DI_001");
  EXPECT_EQ(names[511], "KELDU_DO_255");
  EXPECT_EQ(names[512], "KELDU_DO_999");
  EXPECT_EQ(names[513], "KELDU_AI_00");
  EXPECT_EQ(names[514], "KELDU_AO_00");
  EXPECT_EQ(names[640], "KELDU_AO_63");

  Simulator sim;
  // mem_init with no list registers the whole plant list and sets every one of those names to 0.
  sim.mem_init();
  EXPECT_EQ(sim.signal_names.size(), 641u);
  EXPECT_EQ(sim.signals.size(), 641u);
  for (const auto& [name, v] : sim.signals) EXPECT_EQ(v, 0) << name;
}

TEST(SimulatorMemInit, ResetsRegisteredNamesAndKeepsOthers) {
  Simulator sim;
  sim.signals["KELDU_DI_000"] = 1;
  sim.signals["MINE"] = 5;
  // Registered names are reset to 0, and names already in the map are kept and added to
  // signal_names, which makes 641 + 1 = 642.
  sim.mem_init();
  EXPECT_EQ(signal(sim, "KELDU_DI_000"), 0);
  EXPECT_EQ(signal(sim, "MINE"), 5);
  EXPECT_EQ(sim.signal_names.size(), 642u);
  EXPECT_NE(std::find(sim.signal_names.begin(), sim.signal_names.end(), "MINE"), sim.signal_names.end());
}

TEST(SimulatorMemInit, ExplicitListRegistersThoseNames) {
  Simulator sim;
  sim.signals["A"] = 3;
  // With an explicit list only those names are registered and zeroed. A name that already exists,
  // like A, is still reset to 0.
  sim.mem_init({"A", "B"});
  EXPECT_EQ(signal(sim, "A"), 0);
  EXPECT_EQ(signal(sim, "B"), 0);
  EXPECT_THAT(sim.signal_names, UnorderedElementsAre("A", "B"));
}

// ---------------------------------------------------------------- loading

TEST(SimulatorLoad, EmptyTree) {
  test::LogCapture logs;
  Simulator sim = load("{}");
  EXPECT_TRUE(sim.nodes.empty());
  EXPECT_TRUE(sim.order.empty());
  EXPECT_TRUE(sim.connected_signals.empty());
  EXPECT_TRUE(sim.shared_signals.empty());
  // The load summary is logged even when the tree has no members.
  EXPECT_TRUE(logs.contains("loaded 0 nodes, 0 connected signals, 0 shared signals"));
}

TEST(SimulatorLoad, NonObjectMembersAreSkippedButKeptInTickOrder) {
  test::LogCapture logs;
  // Foo and Bar are not objects, so they get no node but keep their place in order. Ticking then
  // passes over them without failing.
  Simulator sim = load(R"({"A": {"_type": "Final"}, "Foo": 5, "Bar": [1], "B": {"_type": "Final"}})");
  EXPECT_THAT(sim.order, ElementsAre("A", "Foo", "Bar", "B"));
  EXPECT_EQ(sim.nodes.size(), 2u);
  EXPECT_TRUE(logs.contains("node Foo dict is not a mapping, skipping"));
  EXPECT_TRUE(logs.contains("node Bar dict is not a mapping, skipping"));
  EXPECT_TRUE(logs.contains("loaded 2 nodes, 0 connected signals, 0 shared signals"));
  sim.tick(0.0, 0.01);  // names without a node are passed over
}

TEST(SimulatorLoad, FatalEntries) {
  struct Case {
    const char* text;
    const char* message;
  };
  for (const Case& c : {
           // A missing or non-string _type panics as missing. An empty or unknown string panics as
           // an unknown type, and type names are case-sensitive ("horn").
           Case{R"({"N": {"sink": "X", "_typo": "Final"}})", "node N missing _type"},
           Case{R"({"N": {"_type": 3}})", "node N missing _type"},
           Case{R"({"N": {"_type": null}})", "node N missing _type"},
           Case{R"({"N": {"_type": ""}})", "unknown node type: "},
           Case{R"({"N": {"_type": "horn"}})", "unknown node type: horn"},
       }) {
    Simulator sim;
    test::expect_panic([&] { sim.load_structure_json(json::parse(c.text)); }, c.message);
  }
}

TEST(SimulatorLoad, NonObjectTreeIsFatal) {
  Simulator sim;
  // A top-level value that is not an object panics instead of loading an empty plant.
  EXPECT_THROW(sim.load_structure_json(json::array()), PanicError);
}

TEST(SimulatorLoad, SourcesListSinkNamersThenScaleNamers) {
  // A Scale's sources list nodes naming it as sink first, then nodes naming it as scale. D points
  // at nodes that do not exist and is dropped, and E's sink is a reservoir, not this scale.
  Simulator sim = load(R"({
    "S": {"_type": "Scale"},
    "A": {"_type": "Conveyer3", "scale": "S"},
    "B": {"_type": "Conveyer3", "sink": "S"},
    "C": {"_type": "Conveyer3", "scale": "S"},
    "D": {"_type": "Conveyer3", "sink": "Nowhere", "scale": "Nothing"},
    "R": {"_type": "Reservoir", "sink": "F"},
    "E": {"_type": "Conveyer3", "sink": "R"},
    "F": {"_type": "Final"}})");
  const auto& sources = sim.nodes.at("S").get_if<Scale>()->sources;
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[0], "B");
  // The order among scale namers is not fixed, so only B's first place is checked exactly.
  EXPECT_THAT(std::vector<std::string>(sources.begin() + 1, sources.end()), UnorderedElementsAre("A", "C"));
}

TEST(SimulatorLoad, SharedSignalsCountEveryKeyOfEveryNode) {
  // X is named by two nodes and so is shared. ONCE is named once, and the empty names are never
  // counted, however many nodes use them.
  Simulator sim = load(R"({
    "R1": {"_type": "Reservoir", "sig_is_closed": "X", "sink": "F"},
    "R2": {"_type": "Reservoir", "sig_is_closed": "X", "sink": "F"},
    "R3": {"_type": "Reservoir", "sig_is_closed": "ONCE", "sink": "F"},
    "R4": {"_type": "Reservoir", "sig_is_closed": "", "sink": "F"},
    "R5": {"_type": "Reservoir", "sig_is_closed": "", "sink": "F"},
    "F": {"_type": "Final"}})");
  EXPECT_THAT(sim.shared_signals, UnorderedElementsAre("X"));
}

TEST(SimulatorLoad, SignalOfASiloOnBothSidesIsShared) {
  if (!NodeEnum::is_known_type("Silo")) GTEST_SKIP() << "Silo not built";
  // Both keys belong to one silo, which shows sharing counts keys and not only nodes.
  Simulator sim = load(R"({"CementSilo1": {"_type": "Silo", "sig_is_closed": "Y", "sig_is_closed_b": "Y",
                                           "sink": "F"},
                           "F": {"_type": "Final"}})");
  EXPECT_THAT(sim.shared_signals, UnorderedElementsAre("Y"));
}

TEST(SimulatorLoad, ConnectedSignalsPairMixerOpenWithFlowmeterResets) {
  if (!NodeEnum::is_known_type("Mixer")) GTEST_SKIP() << "Mixer not built";
  test::LogCapture logs;
  // One pair is made per distinct flowmeter reset signal, ordered by name even though FM2 comes
  // first. The log line for R1 appears once per flowmeter that uses it (FM1 and FM3).
  Simulator sim = load(R"({
    "Mixer1": {"_type": "Mixer", "sig_open": "O", "sink": "F"},
    "FM2": {"_type": "Flowmeter", "sig_reset": "R2", "sink": "F"},
    "FM1": {"_type": "Flowmeter", "sig_reset": "R1", "sink": "F"},
    "FM3": {"_type": "Flowmeter", "sig_reset": "R1", "sink": "F"},
    "F": {"_type": "Final"}})");
  EXPECT_THAT(sim.connected_signals, ElementsAre(Pair("O", "R1"), Pair("O", "R2")));
  const auto messages = logs.messages("info");
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "connecting signal O to signal R1"), 2);
}

TEST(SimulatorLoad, NoConnectedSignalsWithoutMixerOpenSignal) {
  if (!NodeEnum::is_known_type("Mixer")) GTEST_SKIP() << "Mixer not built";
  for (const char* open : {"null", R"("")"}) {
    // The mixer's sig_open is a JSON null in one pass and an empty string in the other, and
    // neither pairs with any flowmeter.
    const std::string text = std::string(R"({"Mixer1": {"_type": "Mixer", "sink": "F", "sig_open": )") + open +
                             R"(}, "FM": {"_type": "Flowmeter", "sig_reset": "R", "sink": "F"},
                                  "F": {"_type": "Final"}})";
    Simulator sim;
    sim.load_structure_json(json::parse(text));
    EXPECT_TRUE(sim.connected_signals.empty()) << open;
  }
}

TEST(SimulatorLoad, MixerFeedsItsSinkAndScaleAndSharesItsClosedSwitch) {
  test::LogCapture logs;
  // Mixer2 has no keys and still loads. X is named by both the mixer and the bin, so it becomes
  // shared.
  Simulator sim = load(R"({
    "Mixer1": {"_type": "Mixer", "sink": "AggregateBin1", "scale": "S", "sig_open": "O", "sig_is_closed": "X",
               "sig_dedusting": "E"},
    "Mixer2": {"_type": "Mixer"},
    "AggregateBin1": {"_type": "Bin", "sig_open": "BO", "sig_is_closed": "X"},
    "S": {"_type": "Scale"}})");
  EXPECT_THAT(sim.nodes.at("AggregateBin1").get_if<Bin>()->sources, ElementsAre("Mixer1"));
  EXPECT_THAT(sim.nodes.at("S").get_if<Scale>()->sources, ElementsAre("Mixer1"));
  EXPECT_THAT(sim.shared_signals, UnorderedElementsAre("X"));
  // No flowmeter: the mixer's open command connects to nothing.
  EXPECT_TRUE(sim.connected_signals.empty());
  // The legacy sig_dedusting key reappears in the node's info under sig_exhaust.
  EXPECT_EQ(sim.nodes.at("Mixer1").get_info_json()["d"]["sig_exhaust"], "E");
  EXPECT_TRUE(logs.contains("found legacy sig_dedusting, migrating to sig_exhaust"));
}

TEST(SimulatorLoad, ProbesUnderASiloAreChained) {
  test::LogCapture logs;
  // With both probes under the silo, material runs silo to M, M to D, and D to the silo's former
  // sink S.
  Simulator sim = load(R"({
    "CementSilo1": {"_type": "Silo", "sink": "S", "density_probe": "D", "density_probe_is_under": true,
                    "moisture_probe": "M", "moisture_probe_is_under": true},
    "D": {"_type": "DensityProbe"},
    "M": {"_type": "MoistureProbe"},
    "S": {"_type": "Final"}})");
  EXPECT_EQ(sim.nodes.at("CementSilo1").get_sink(), "M");
  EXPECT_EQ(sim.nodes.at("M").get_sink(), "D");
  EXPECT_EQ(sim.nodes.at("D").get_sink(), "S");
  EXPECT_TRUE(logs.contains(R"(CementSilo1: rewiring under-probes: [("D", "S"), ("M", "D")])"));
}

TEST(SimulatorLoad, ProbeChainsByWhichProbesAreUnder) {
  struct Case {
    const char* silo_keys;
    std::vector<std::pair<std::string, std::string>> sinks;  // node -> sink after the load
  };
  const Case cases[] = {
      {R"("density_probe": "D", "density_probe_is_under": true)", {{"CementSilo1", "D"}, {"D", "S"}}},
      {R"("moisture_probe": "M", "moisture_probe_is_under": true)", {{"CementSilo1", "M"}, {"M", "S"}}},
      // A probe that is named but not under keeps its own sink (none here) and the silo its sink.
      {R"("density_probe": "D", "moisture_probe": "M", "moisture_probe_is_under": true)",
       {{"CementSilo1", "M"}, {"M", "S"}, {"D", ""}}},
  };
  for (const auto& c : cases) {
    // The silo text is spliced from a fixed prefix, the case's keys and a fixed tail that declares
    // D, M and S.
    Simulator sim = load((std::string(R"({"CementSilo1": {"_type": "Silo", "sink": "S", )") + c.silo_keys +
                          R"(}, "D": {"_type": "DensityProbe"}, "M": {"_type": "MoistureProbe"},
                              "S": {"_type": "Final"}})")
                             .c_str());
    for (const auto& [node, sink] : c.sinks)
      EXPECT_EQ(sim.nodes.at(node).get_sink().value_or(""), sink) << c.silo_keys << " " << node;
  }
}

TEST(SimulatorTick, SiloMaterialPassesThroughItsProbesToItsFormerSink) {
  // Both probes under a flow silo and a silo; each reads material only in the steps its silo pours.
  for (const char* silo : {R"("_type": "Silo", "sig_open": "OPEN")",
                           R"("_type": "FlowSilo", "sig_open": "OPEN", "open_speed": 0.5, "close_speed": 1.0)"}) {
    Simulator sim = load((std::string(R"({"CementSilo1": {)") + silo + R"(, "sink": "CementBin1",
        "density_probe": "D", "density_probe_is_under": true, "moisture_probe": "M", "moisture_probe_is_under": true},
      "M": {"_type": "MoistureProbe", "sig": "AI_M", "sink": "Elsewhere"},
      "D": {"_type": "DensityProbe", "sig": "AI_D", "_randomize": 0, "value_material": 1.2, "value_no_material": 1.0,
            "curve": [[0, 1], [8191, 2]]},
      "CementBin1": {"_type": "Bin", "sig_open": "NEVER", "sink": "F"},
      "F": {"_type": "Final"}})")
                             .c_str());
    // Only these three signals are registered and zeroed, and the bin's NEVER signal stays unset.
    sim.mem_init({"OPEN", "AI_M", "AI_D"});
    // While the silo is closed, the probes read no material, so these are the no-material counts.
    sim.tick(0.0, 0.1);
    EXPECT_EQ(signal(sim, "AI_M"), 1) << silo;
    EXPECT_EQ(signal(sim, "AI_D"), 0) << silo;

    sim.signals["OPEN"] = 1;
    // Five steps of 0.1 while OPEN is 1, with the silo pouring through both probes.
    for (int i = 0; i < 5; ++i) sim.tick(0.1 * i, 0.1);
    EXPECT_EQ(signal(sim, "AI_M"), 6) << silo;
    // The density probe turns its material value 1.2 into a count through its curve: (1.2 - 1) /
    // (2 - 1) * 8191 = 1638.2, which is cut to 1638.
    EXPECT_EQ(signal(sim, "AI_D"), 1638) << silo;
    const double in_bin = sim.nodes.at("CementBin1").get_amount();
    EXPECT_GT(in_bin, 0.0) << silo;

    sim.signals["OPEN"] = 0;
    // Thirty steps after OPEN drops back to 0, the probes return to their no-material counts.
    for (int i = 0; i < 30; ++i) sim.tick(1.0 + 0.1 * i, 0.1);
    EXPECT_EQ(signal(sim, "AI_M"), 1) << silo;
    EXPECT_EQ(signal(sim, "AI_D"), 0) << silo;
    EXPECT_GT(sim.nodes.at("CementBin1").get_amount(), in_bin) << silo;
  }
}

TEST(SimulatorLoad, MissingUnderProbeIsWarned) {
  if (!NodeEnum::is_known_type("Silo")) GTEST_SKIP() << "Silo not built";
  test::LogCapture logs;
  // The probe M is named and marked under but does not exist. The silo is still rewired to M, and
  // a warning is logged.
  Simulator sim = load(R"({
    "CementSilo1": {"_type": "Silo", "sink": "S", "moisture_probe": "M", "moisture_probe_is_under": true},
    "S": {"_type": "Final"}})");
  EXPECT_EQ(sim.nodes.at("CementSilo1").get_sink(), "M");
  EXPECT_TRUE(logs.contains("rewire_under_probes: probe M not found"));
}

TEST(SimulatorExtractStrJson, OnlyNonEmptyStringMembersOfObjects) {
  const json obj = json::parse(R"({"a": "x", "b": "", "c": 5, "d": null})");
  EXPECT_EQ(Simulator::extract_str_json(obj, "a"), "x");
  // An empty string, a number, a null and an absent key all give nullopt.
  for (const char* key : {"b", "c", "d", "missing"}) EXPECT_EQ(Simulator::extract_str_json(obj, key), std::nullopt);
  // A value that is not an object gives nullopt even for a key it cannot hold.
  EXPECT_EQ(Simulator::extract_str_json(json("a"), "a"), std::nullopt);
  EXPECT_EQ(Simulator::extract_str_json(json::array({"a"}), "a"), std::nullopt);
}

// ---------------------------------------------------------------- a small plant end to end

TEST(SimulatorPlant, WaterFlowsFromReservoirOntoTheWeighedStore) {
  Simulator sim;
  // The tree is written in hjson, with comments and unquoted keys and values, and passes through
  // the same loader as JSON.
  sim.load_structure_json(hjson::parse(R"(
    # water pours from a reservoir onto a store that a scale weighs
    General: { _type: "General", sig_pc: "KELDU_DI_000" }
    Other: { _type: "Other", sig_freepath: "KELDU_DI_001", sig_cnv_fuse_not_ok: "KELDU_DI_002" }
    WaterTank: {
      _type: Reservoir
      sig_open: KELDU_DO_010
      sig_is_closed: KELDU_DI_010
      pouring_speed: 100
      sink: Store
    }
    Store: { _type: "Conveyer3", scale: "WaterScale" }
    WaterScale: { _type: "Scale", sig: "KELDU_AI_05", range: 1000 }
    Final: { _type: "Final" }
  )"));
  // Registering the plant names gives the tank's open signal KELDU_DO_010 an entry before the test
  // sets it.
  sim.mem_init();
  add_contents_to(sim.nodes, "WaterTank", Contents{{MaterialType::Water, 500.0}});

  // Each tick's changed list is handed back, so later ticks reuse its storage.
  sim.return_changed_buf(sim.tick(0.0, 0.1));
  // The General writes its default pc of 1, the Other its default freepath of 1 and fuse-ok state,
  // and the closed tank reports 1.
  EXPECT_EQ(signal(sim, "KELDU_DI_000"), 1);
  EXPECT_EQ(signal(sim, "KELDU_DI_001"), 1);
  EXPECT_EQ(signal(sim, "KELDU_DI_002"), 0);
  EXPECT_EQ(signal(sim, "KELDU_DI_010"), 1);
  EXPECT_EQ(signal(sim, "KELDU_AI_05"), 0);

  sim.signals["KELDU_DO_010"] = 1;  // the control system opens the tank
  // The tank pours 100 per second for 0.1 seconds, which is 10 per step, or 30 over three steps.
  for (int i = 1; i <= 3; ++i) sim.return_changed_buf(sim.tick(0.1 * i, 0.1));
  EXPECT_EQ(signal(sim, "KELDU_DI_010"), 0);
  EXPECT_DOUBLE_EQ(sim.nodes.at("Store").get_amount(), 30.0);
  // Material moves within the step: the scale, later in tick order, weighs this step's pour.
  EXPECT_EQ(signal(sim, "KELDU_AI_05"), 245);  // 30 of 1000 at full scale 8191
}

// ---------------------------------------------------------------- inspection and overrides

TEST(SimulatorInspect, NamesInfoAndOverridesOfTheSimulatorItself) {
  Simulator sim = load(R"({"A": {"_type": "Final"}, "B": {"_type": "Horn"}})");
  sim.connected_signals = {{"O", "R1"}, {"O", "R2"}};
  sim.shared_signals = {"X"};
  // Node names come first in no fixed order, and the pseudo node "simulator" comes last.
  auto names = sim.get_node_names();
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names.back(), "simulator");
  EXPECT_THAT(std::vector<std::string>(names.begin(), names.end() - 1), UnorderedElementsAre("A", "B"));

  EXPECT_EQ(sim.get_node_info_json("simulator"),
            json::parse(R"({"d": {"connected_signals": [["O", "R1"], ["O", "R2"]], "shared_signals": ["X"]}})"));
  // A node with no "d" section, like a Horn, reports its bare fields.
  EXPECT_EQ(sim.get_node_info_json("B"), json::parse(R"({"_on": 0})"));
  // An unknown name gives an empty object for both info and overrides, not an error.
  EXPECT_EQ(sim.get_node_info_json("nobody"), json::object());
  EXPECT_EQ(sim.get_node_overrides_json("nobody"), json::object());
  EXPECT_EQ(sim.get_node_overrides_json("simulator"), json::object());

  // The simulator accepts any override key, even with None, and reports each one as "(set)".
  EXPECT_TRUE(sim.set_override("simulator", "anything", Value::parse_str("None")));
  EXPECT_TRUE(sim.set_override("simulator", "do_not_send", Value::parse_str("True")));
  EXPECT_EQ(sim.get_node_overrides_json("simulator"),
            json::parse(R"j({"anything": "(set)", "do_not_send": "(set)"})j"));
  // take_do_not_send returns the stored flag once and clears it, so a second call gives nullopt.
  EXPECT_EQ(sim.take_do_not_send(), 1);
  EXPECT_EQ(sim.get_node_overrides_json("simulator"), json::parse(R"j({"anything": "(set)", "do_not_send": null})j"));
  EXPECT_EQ(sim.take_do_not_send(), std::nullopt);
  // An override on an unknown node is refused with false.
  EXPECT_FALSE(sim.set_override("nobody", "x", Value::parse_str("1")));
}

TEST(SimulatorInspect, DoNotSendValues) {
  struct Case {
    const char* text;
    std::int64_t flag;
  };
  // Integers and True other than 0 give 1. Floats, text, False, 0 and None give 0, and even None
  // gives a value on the next take.
  for (const Case& c : {Case{"True", 1}, Case{"False", 0}, Case{"5", 1}, Case{"-1", 1}, Case{"0", 0},
                        Case{"1.5", 0}, Case{"1.0", 0}, Case{"yes", 0}, Case{"None", 0}}) {
    Simulator sim;
    sim.set_override("simulator", "do_not_send", Value::parse_str(c.text));
    EXPECT_EQ(sim.take_do_not_send(), c.flag) << c.text;
  }
}

TEST(SimulatorInspect, OverrideOfANodeReachesItsSlot) {
  Simulator sim = load(R"({"O": {"_type": "Other", "sig_freepath": "FP"}})");
  // An override named after a node's field takes the place of that field in the next step.
  EXPECT_TRUE(sim.set_override("O", "freepath", Value::parse_str("0")));
  sim.tick(0.0, 0.01);
  EXPECT_EQ(signal(sim, "FP"), 0);
  EXPECT_EQ(sim.get_node_overrides_json("O")["freepath"], 0);
}

}  // namespace
}  // namespace msim
