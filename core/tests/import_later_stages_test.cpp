// The import's stages from the silo-to-bin wiring on, each on a small hand-written plant: the edge
// cases that whole plants (import_golden_test) do not show.
#include "config/import/helpers.hpp"
#include "config/import/parameters.hpp"
#include "config/import/stages.hpp"

#include "json_compare.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace msim {
namespace {

using config::Stage;

// Builds sources from INI text alone. The parameters file is only named, never read here, so the
// stages that need parameter sections get them from the caller.
config::ImportSources sources_of(const std::string& base, const std::string& settings = "") {
  return {Ini::parse(base), Ini::parse(settings), "parameters.ini", {}, std::nullopt};
}

// Runs one stage on its own with the tree moved in; the sources are local, so anything the stage
// stores in them is dropped after the call.
json run(Stage stage, const std::string& base, json tree, const std::string& settings = "") {
  auto sources = sources_of(base, settings);
  return stage(sources, std::move(tree));
}

json parse(const char* text) { return json::parse(text); }

void expect_same(const json& got, const json& want) {
  std::string where;
  EXPECT_TRUE(test::same_value(got, want, where)) << where << "\n got: " << got.dump() << "\nwant: " << want.dump();
}

// Keeps only the import's own log lines as "<level> <message>", so whole log sequences can be
// compared.
std::vector<std::string> import_lines(const test::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& l : logs.lines())
    if (l.target == "morviksimulator_core::config") out.push_back(l.level + " " + l.message);
  return out;
}

// Member names in tree order, used to check where entries are appended and that none was added.
std::vector<std::string> names(const json& tree) {
  std::vector<std::string> out;
  for (const auto& [name, entry] : tree.items()) out.push_back(name);
  return out;
}

// ---- silo-to-bin wiring ------------------------------------------------------------------------

const char* kAggregatePlant = R"({"AggregateBin1": {"_type": "Bin", "scale": "AggregateScale1"},
                                  "AggregateSilo1": {"_type": "Silo"}, "AggregateSilo2": {"_type": "Silo"},
                                  "AggregateSilo3": {"_type": "Silo"}})";

TEST(ImportWiring, SiloLinksAndClosedInputPolarity) {
  test::LogCapture logs;
  // O_AGG<n>intoBin1 links silo n to AggregateBin1, giving it sig_open and sink. A positive closed
  // input becomes sig_is_closed. A negative one is stored as sig_is_open under the bare name, so
  // silo 2's -21 becomes KELDU_DI_021. Silo 3 has a closed input but no output and is left
  // untouched.
  const json tree = run(&config::wire_silos_to_bins,
                        "[BinaryOutput_Signals]\nO_AGG1intoBin1 = 10\nO_AGG2intoBin1 = 11\nO_Bin1AGGfast = 12\n"
                        "[BinaryInput_Signals]\nI_AGG1intoBin1closed = 20\nI_AGG2intoBin1closed = -21\n"
                        "I_AGG3intoBin1closed = 22\n",
                        parse(kAggregatePlant));
  // The bin is expected to get all eight of its gate and request keys, each null when the INI has
  // no signal for it.
  expect_same(tree, parse(R"({
      "AggregateBin1": {"_type": "Bin", "scale": "AggregateScale1", "sig_open": null, "sig_close": null,
                        "sig_is_open": null, "sig_is_closed": null, "sig_flush": null, "sig_vibrator": null,
                        "sig_requirement": null, "sig_is_granted": null},
      "AggregateSilo1": {"_type": "Silo", "sig_open": "KELDU_DO_010", "sig_is_closed": "KELDU_DI_020",
                         "sig_is_open": null, "sink": "AggregateBin1", "sig_fast": "KELDU_DO_012"},
      "AggregateSilo2": {"_type": "Silo", "sig_open": "KELDU_DO_011", "sig_is_closed": null,
                         "sig_is_open": "KELDU_DI_021", "sink": "AggregateBin1", "sig_fast": "KELDU_DO_012"},
      "AggregateSilo3": {"_type": "Silo"}})"));
  // With a fast output and no FastSilo list, the fast output goes to every silo linked to the bin,
  // here 1 and 2, and an info line says so.
  EXPECT_EQ(import_lines(logs),
            std::vector<std::string>{
                "info sig_fast found for Aggregate_Bin1 but FastSilo not specified, defaulting to all bin silos [1, 2]"});
}

TEST(ImportWiring, HighestBinDecidesAllLinkKeys) {
  // Silo 1 is linked to bins 1 and 3. The link to bin 3 decides sink and sig_open, and the closed
  // input recorded for bin 1 is not carried over, so sig_is_closed is null.
  const json tree = run(&config::wire_silos_to_bins,
                        "[BinaryOutput_Signals]\nO_AGG1intoBin1 = 10\nO_AGG1intoBin3 = 11\n"
                        "O_AGG2intoBin11 = 12\nO_AGG21intoBin1 = 13\n"
                        "[BinaryInput_Signals]\nI_AGG1intoBin1closed = 20\n",
                        parse(kAggregatePlant));
  // Bin 3 has no entry but still wires the silo; bin 11 and silo 21 are never read.
  expect_same(tree["AggregateSilo1"], parse(R"({"_type": "Silo", "sig_open": "KELDU_DO_011", "sig_is_closed": null,
                                                "sig_is_open": null, "sink": "AggregateBin3"})"));
  // Silo 2's only link, to bin 11, is not read, so its entry stays as it was.
  expect_same(tree["AggregateSilo2"], parse(R"({"_type": "Silo"})"));
  // No entry is created for bin 3 or for silo 21.
  EXPECT_EQ(tree.size(), 4u);
}

TEST(ImportWiring, BinGateInputs) {
  struct Case {
    const char* inputs;
    const char* is_open;
    const char* is_closed;
  };
  // A negative closed input with no opened input becomes an open input on the bare name. With both
  // inputs present, or an opened input alone, each is kept as written, ! included.
  const Case cases[] = {
      {"I_Bin1CEMclosed = -5\n", R"("KELDU_DI_005")", "null"},
      {"I_Bin1CEMopened = 4\nI_Bin1CEMclosed = -5\n", R"("KELDU_DI_004")", R"("!KELDU_DI_005")"},
      {"I_Bin1CEMopened = -4\n", R"("!KELDU_DI_004")", "null"},
      {"I_Bin1CEMclosed = 5\n", "null", R"("KELDU_DI_005")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inputs);
    const json tree = run(&config::wire_silos_to_bins, std::string("[BinaryInput_Signals]\n") + c.inputs,
                          parse(R"({"CementBin1": {"_type": "Bin"}})"));
    EXPECT_EQ(tree["CementBin1"]["sig_is_open"], json::parse(c.is_open));
    EXPECT_EQ(tree["CementBin1"]["sig_is_closed"], json::parse(c.is_closed));
  }
}

TEST(ImportWiring, AllBinSignalsAndFilter) {
  // Per-bin outputs and inputs carry the bin number after Bin. CementRequirement and CementOn
  // carry only the material, yet land on CementBin2 as sig_requirement and sig_is_granted. The
  // filter output goes into a one-element list, and keys already present, like capacity, stay.
  const json tree = run(&config::wire_silos_to_bins,
                        "[BinaryOutput_Signals]\nO_Bin2CEMopen = 1\nO_Bin2CEMclose = 2\nO_Bin2CEMflush = 3\n"
                        "O_Bin2CEMvibration = 4\nO_CementRequirement = 5\nO_Bin2CEMfilter = 6\n"
                        "[BinaryInput_Signals]\nI_Bin2CEMopened = 7\nI_Bin2CEMclosed = 8\nI_CementOn = 9\n",
                        parse(R"({"CementBin2": {"_type": "Bin", "capacity": 2}})"));
  expect_same(tree, parse(R"({"CementBin2": {"_type": "Bin", "capacity": 2, "sig_open": "KELDU_DO_001",
      "sig_close": "KELDU_DO_002", "sig_is_open": "KELDU_DI_007", "sig_is_closed": "KELDU_DI_008",
      "sig_flush": "KELDU_DO_003", "sig_vibrator": "KELDU_DO_004", "sig_requirement": "KELDU_DO_005",
      "sig_is_granted": "KELDU_DI_009", "sigs_filter_clean": ["KELDU_DO_006"]}})"));
}

TEST(ImportWiring, SiloListsForFastAndAid) {
  test::LogCapture logs;
  // FastSilo pieces are trimmed, a piece that is no number is dropped without a log line, and the
  // repeated 2 does no harm, so silos 2 and 3 get the fast output. VibrationSilo and AerationSilo
  // both take the single aid output.
  const json tree = run(&config::wire_silos_to_bins,
                        "[Aggregate_Bin1]\nFastSilo = \" 2, x ,3 ,2\"\nVibrationSilo = 1\nAerationSilo = 1,3\n"
                        "[BinaryOutput_Signals]\nO_Bin1AGGfast = 12\nO_Bin1AGGaid = 13\n",
                        parse(kAggregatePlant));
  EXPECT_FALSE(tree["AggregateSilo1"].contains("sig_fast"));
  EXPECT_EQ(tree["AggregateSilo2"]["sig_fast"], "KELDU_DO_012");
  EXPECT_EQ(tree["AggregateSilo3"]["sig_fast"], "KELDU_DO_012");
  EXPECT_EQ(tree["AggregateSilo1"]["sig_vibrator"], "KELDU_DO_013");
  EXPECT_EQ(tree["AggregateSilo1"]["sig_aeration"], "KELDU_DO_013");
  EXPECT_EQ(tree["AggregateSilo3"]["sig_aeration"], "KELDU_DO_013");
  // A FastSilo list is given, so no default list is made and no info line is logged.
  EXPECT_TRUE(import_lines(logs).empty());

  // Lists without their output change nothing; no fast output, no default list.
  const json quiet = run(&config::wire_silos_to_bins,
                         "[Aggregate_Bin1]\nFastSilo = 1\nVibrationSilo = 1\n"
                         "[BinaryOutput_Signals]\nO_AGG1intoBin1 = 10\n",
                         parse(kAggregatePlant));
  // Silo 1 gets only _type and its four link keys, because neither the fast nor the aid output
  // exists. The same capture is reused, so an empty list means neither run logged.
  EXPECT_EQ(quiet["AggregateSilo1"].size(), 5u);
  EXPECT_TRUE(import_lines(logs).empty());

  // Pieces lose Unicode white space as INI values do: a no-break space, an ideographic space.
  const json spaced = run(&config::wire_silos_to_bins,
                          "[Aggregate_Bin1]\nFastSilo = 1,\xC2\xA0" "2 ,\xE3\x80\x80" "3\n"
                          "[BinaryOutput_Signals]\nO_Bin1AGGfast = 12\n",
                          parse(kAggregatePlant));
  for (const char* silo : {"AggregateSilo1", "AggregateSilo2", "AggregateSilo3"})
    EXPECT_EQ(spaced[silo]["sig_fast"], "KELDU_DO_012") << silo;
}

// A silo number the material does not have would leave an entry without a kind, which stops the
// load: such writes are skipped with a warning. A linked silo still counts among the bin's wired
// silos, so the default fast list tries it and warns again.
TEST(ImportWiring, SiloNumbersBeyondTheCountAreSkipped) {
  test::LogCapture logs;
  // Silo 5 is linked by an output but has no entry, so the link is skipped with a warning. It
  // still joins the default fast list [1, 5], which warns again, and VibrationSilo = 0 names silo
  // 0, also missing. The log therefore runs: link, default list, fast output, vibration.
  const json tree = run(&config::wire_silos_to_bins,
                        "[Aggregate_Bin1]\nVibrationSilo = 0\n"
                        "[BinaryOutput_Signals]\nO_AGG1intoBin1 = 10\nO_AGG5intoBin1 = 11\nO_Bin1AGGfast = 12\n"
                        "O_Bin1AGGaid = 13\n",
                        parse(kAggregatePlant));
  // No entry without a kind is created for silo 0 or silo 5.
  EXPECT_EQ(names(tree), (std::vector<std::string>{"AggregateBin1", "AggregateSilo1", "AggregateSilo2", "AggregateSilo3"}));
  EXPECT_EQ(import_lines(logs),
            (std::vector<std::string>{
                "warning [BinaryOutput_Signals] O_AGG5intoBin1: no node AggregateSilo5 to write into, skipping",
                "info sig_fast found for Aggregate_Bin1 but FastSilo not specified, defaulting to all bin silos [1, 5]",
                "warning [BinaryOutput_Signals] O_Bin1AGGfast: no node AggregateSilo5 to write into, skipping",
                "warning [Aggregate_Bin1] VibrationSilo: no node AggregateSilo0 to write into, skipping"}));
  // The skipped silos do not keep the existing silo 1 from getting the fast output.
  EXPECT_EQ(tree["AggregateSilo1"]["sig_fast"], "KELDU_DO_012");
}

// ---- sink rules --------------------------------------------------------------------------------

TEST(ImportSinkRules, SinksAlongTheMaterialPath) {
  struct Case {
    const char* plant;
    const char* sinks;  // node -> sink after the rules
  };
  // Case 1: with a lift, the conveyor pours into Lift1 and the aggregate bin into Conveyer1, while
  // the reservoir still goes to Mixer1. Case 2: with no lift, the conveyor feeds the reservoir.
  // Case 3: with no lift and no Conveyer1, Conveyer2 and every bin, the lower-case aggregateBin2
  // included, go to Mixer1. Case 4: a lift alone takes the aggregate bin. Mixer1 is named as a
  // sink though no plant has a Mixer1 entry.
  const Case cases[] = {
      // A skip hoist takes the conveyors even when a reservoir exists; the aggregate bins go to the
      // first conveyor.
      {R"({"Lift1": {"_type": "Lift"}, "Conveyer1": {"_type": "Conveyer"}, "AggregateReservoir1": {"_type": "Bin"},
           "AggregateBin1": {"_type": "Bin"}})",
       R"({"Conveyer1": "Lift1", "AggregateReservoir1": "Mixer1", "AggregateBin1": "Conveyer1"})"},
      {R"({"Conveyer1": {"_type": "Conveyer"}, "AggregateReservoir1": {"_type": "Bin"}})",
       R"({"Conveyer1": "AggregateReservoir1", "AggregateReservoir1": "Mixer1"})"},
      {R"({"Conveyer2": {"_type": "Conveyer"}, "AggregateBin1": {"_type": "Bin"}, "CementBin1": {"_type": "Bin"},
           "aggregateBin2": {"_type": "Bin"}})",
       R"({"Conveyer2": "Mixer1", "AggregateBin1": "Mixer1", "CementBin1": "Mixer1", "aggregateBin2": "Mixer1"})"},
      {R"({"Lift1": {"_type": "Lift"}, "AggregateBin1": {"_type": "Bin"}})", R"({"AggregateBin1": "Lift1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plant);
    const json tree = run(&config::apply_sink_rules, "", parse(c.plant));
    const json sinks = parse(c.sinks);
    // Only the nodes listed in sinks are checked; value() with a null default makes a missing sink
    // compare as null.
    for (const auto& [node, sink] : sinks.items()) EXPECT_EQ(tree[node].value("sink", json()), sink) << node;
  }
}

TEST(ImportSinkRules, AdmixtureTargetsAndMessages) {
  test::LogCapture logs;
  // The reservoir's sink x is replaced by Mixer1. An admixture bin with _target W<n> pours into
  // WaterBin<n>, whether that bin exists or not, while a lower-case target or a number sends it to
  // Mixer1. Admixture bins lose _target and keep scale and overflows_to; WaterBin1 keeps its
  // _target and goes to Mixer1.
  const json tree = run(&config::apply_sink_rules, "", parse(R"({
      "AggregateReservoir1": {"_type": "Bin", "sink": "x"},
      "AdmixtureBin1": {"_type": "Bin", "_target": "W1", "scale": "AdmixtureScale1"},
      "AdmixtureBin2": {"_type": "Bin", "_target": "W2"},
      "AdmixtureBin3": {"_type": "Bin", "_target": "w1", "scale": "AdmixtureScale1", "overflows_to": "AdmixtureBin1"},
      "AdmixtureBin4": {"_type": "Bin", "_target": 1},
      "WaterBin1": {"_type": "Bin", "_target": "W1"}})"));
  expect_same(tree, parse(R"({
      "AggregateReservoir1": {"_type": "Bin", "sink": "Mixer1"},
      "AdmixtureBin1": {"_type": "Bin", "sink": "WaterBin1", "scale": "AdmixtureScale1"},
      "AdmixtureBin2": {"_type": "Bin", "sink": "WaterBin2"},
      "AdmixtureBin3": {"_type": "Bin", "sink": "Mixer1", "scale": "AdmixtureScale1", "overflows_to": "AdmixtureBin1"},
      "AdmixtureBin4": {"_type": "Bin", "sink": "Mixer1"},
      "WaterBin1": {"_type": "Bin", "_target": "W1", "sink": "Mixer1"}})"));
  // The verb follows the node group, not any earlier sink: the reservoir and the water bin log
  // setting, and the admixture bins log overriding.
  EXPECT_EQ(import_lines(logs), (std::vector<std::string>{
                                    "debug setting sink of AggregateReservoir1 to Mixer1",
                                    "debug overriding sink of AdmixtureBin1 to WaterBin1",
                                    "debug overriding sink of AdmixtureBin2 to WaterBin2",
                                    "debug overriding sink of AdmixtureBin3 to Mixer1",
                                    "debug overriding sink of AdmixtureBin4 to Mixer1",
                                    "debug setting sink of WaterBin1 to Mixer1",
                                }));
}

// ---- gateless bins -----------------------------------------------------------------------------

TEST(ImportGateless, BinsIntoTheSkipHoistHandTheirScaleOver) {
  test::LogCapture logs;
  // A bin with a null sig_open that pours into Lift1 is removed. Its scale replaces the lift's,
  // and its feeders, a silo and a conveyor, pour into Lift1 instead. AggregateBin2 has an opening
  // output, inverted but present, and stays.
  const json tree = run(&config::replace_gateless_bins, "", parse(R"({
      "Lift1": {"_type": "Lift", "scale": "x"},
      "AggregateScale1": {"_type": "Scale", "sig": "KELDU_AI_01"},
      "AggregateBin1": {"_type": "Bin", "scale": "AggregateScale1", "sig_open": null, "sink": "Lift1"},
      "AggregateBin2": {"_type": "Bin", "scale": "AggregateScale1", "sig_open": "!KELDU_DO_001", "sink": "Lift1"},
      "AggregateSilo1": {"_type": "Silo", "sink": "AggregateBin1"},
      "Conveyer2": {"_type": "Conveyer", "sink": "AggregateBin1"}})"));
  // Conveyer2 now stands where AggregateBin1 was, as happens when the last member moves into a
  // removed member's place.
  expect_same(tree, parse(R"({
      "Lift1": {"_type": "Lift", "scale": "AggregateScale1"},
      "AggregateScale1": {"_type": "Scale", "sig": "KELDU_AI_01"},
      "Conveyer2": {"_type": "Conveyer", "sink": "Lift1"},
      "AggregateBin2": {"_type": "Bin", "scale": "AggregateScale1", "sig_open": "!KELDU_DO_001", "sink": "Lift1"},
      "AggregateSilo1": {"_type": "Silo", "sink": "Lift1"}})"));
  EXPECT_EQ(import_lines(logs), (std::vector<std::string>{
                                    "debug rewiring scale from AggregateBin1 to Lift1",
                                    "debug setting sink of AggregateSilo1 from AggregateBin1 to Lift1",
                                    "debug setting sink of Conveyer2 from AggregateBin1 to Lift1",
                                    "debug removing AggregateBin1",
                                }));

  // The last gateless bin into the hoist decides its scale, also when it has none.
  const json two = run(&config::replace_gateless_bins, "", parse(R"({
      "Lift1": {"_type": "Lift"},
      "AggregateBin1": {"_type": "Bin", "scale": "AggregateScale1", "sink": "Lift1"},
      "AggregateBin2": {"_type": "Bin", "sig_open": "", "sink": "Lift1"}})"));
  // An empty sig_open counts as no opening output, so both bins go. The lift ends with null as its
  // scale, taken from the last bin, which has none.
  expect_same(two, parse(R"({"Lift1": {"_type": "Lift", "scale": null}})"));
}

TEST(ImportGateless, FlowmeterTakesTheBinsPlace) {
  test::LogCapture logs;
  // WaterBin1 has no opening output but has a sink, so a flowmeter, named with Flowmeter in place
  // of Bin, takes over. The scale's sig becomes sig_accum, offset and coefficient are copied, and
  // the scale name is kept in _params_from_k. CementBin1 has no sig_open at all and no scale, so
  // its flowmeter carries nulls and an empty _params_from_k.
  const json tree = run(&config::replace_gateless_bins, "", parse(R"({
      "Mixer1": {"_type": "Mixer"},
      "WaterScale1": {"_type": "Scale", "sig": "KELDU_AI_04", "offset": 100, "coefficient": 0.5},
      "WaterBin1": {"_type": "Bin", "scale": "WaterScale1", "sig_open": null, "sink": "Mixer1"},
      "WaterSilo1": {"_type": "Silo", "sink": "WaterBin1"},
      "CementBin1": {"_type": "Bin", "sink": "Mixer1"},
      "Other": {"_type": "Other"}})"));
  // The order follows from appending both flowmeters and then moving the last member into each
  // deleted place: deleting WaterBin1 pulls CementFlowmeter1 in, deleting WaterScale1 pulls
  // WaterFlowmeter1 in, and deleting CementBin1 pulls Other in.
  expect_same(tree, parse(R"({
      "Mixer1": {"_type": "Mixer"},
      "WaterFlowmeter1": {"_type": "Flowmeter", "sink": "Mixer1", "sig_accum": "KELDU_AI_04", "offset": 100,
                          "coefficient": 0.5, "_params_from_k": "WaterScale1", "_params_from_type": "Scale",
                          "sig_reset": "KELDU_DO_999"},
      "CementFlowmeter1": {"_type": "Flowmeter", "sink": "Mixer1", "sig_accum": null, "offset": null,
                           "coefficient": null, "_params_from_k": "", "_params_from_type": "Scale",
                           "sig_reset": "KELDU_DO_999"},
      "WaterSilo1": {"_type": "Silo", "sink": "WaterFlowmeter1"},
      "Other": {"_type": "Other"}})"));
  // The final deleting line names nothing, because CementBin1 had no scale.
  EXPECT_EQ(import_lines(logs), (std::vector<std::string>{
                                    "debug creating flowmeter to replace WaterBin1",
                                    "debug creating flowmeter to replace CementBin1",
                                    "debug adding WaterFlowmeter1",
                                    "debug adding CementFlowmeter1",
                                    "debug deleting WaterBin1",
                                    "debug deleting WaterScale1",
                                    "debug deleting CementBin1",
                                    "debug deleting ",
                                }));
}

// Every feeder of a replaced bin follows it to the flowmeter, not only silos: an admixture bin that
// pours into the water bin, and the flowmeter that replaced such an admixture bin.
TEST(ImportGateless, EveryFeederFollowsToTheFlowmeter) {
  test::LogCapture logs;
  // AdmixtureBin1 has an opening output and stays a bin, but its sink follows WaterBin1 to the
  // flowmeter. AdmixtureBin2 is replaced first, and its new flowmeter, still pointing at
  // WaterBin1, is rewired too. WaterBin1 counts as gateless though it has no sig_open key.
  const json tree = run(&config::replace_gateless_bins, "", parse(R"({
      "AdmixtureBin1": {"_type": "Bin", "sig_open": "KELDU_DO_001", "sink": "WaterBin1"},
      "AdmixtureBin2": {"_type": "Bin", "sink": "WaterBin1"},
      "WaterBin1": {"_type": "Bin", "sink": "Mixer1"},
      "WaterSilo1": {"_type": "Silo", "sink": "WaterBin1"}})"));
  expect_same(tree, parse(R"({
      "AdmixtureBin1": {"_type": "Bin", "sig_open": "KELDU_DO_001", "sink": "WaterFlowmeter1"},
      "WaterFlowmeter1": {"_type": "Flowmeter", "sink": "Mixer1", "sig_accum": null, "offset": null,
                          "coefficient": null, "_params_from_k": "", "_params_from_type": "Scale",
                          "sig_reset": "KELDU_DO_999"},
      "AdmixtureFlowmeter2": {"_type": "Flowmeter", "sink": "WaterFlowmeter1", "sig_accum": null, "offset": null,
                              "coefficient": null, "_params_from_k": "", "_params_from_type": "Scale",
                              "sig_reset": "KELDU_DO_999"},
      "WaterSilo1": {"_type": "Silo", "sink": "WaterFlowmeter1"}})"));
  // Only the two rewiring lines are looked for; the rest of the log is not pinned here.
  const auto lines = import_lines(logs);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "debug setting sink of AdmixtureBin1 from WaterBin1 to WaterFlowmeter1"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "debug setting sink of AdmixtureFlowmeter2 from WaterBin1 to WaterFlowmeter1"),
            lines.end());
}

// A flowmeter named after a bin without "Bin" in its name would be the bin itself and vanish with
// it, leaving its feeders without a sink: the bin is kept.
TEST(ImportGateless, BinWithoutBinInItsNameIsKept) {
  test::LogCapture logs;
  // The tree is expected back unchanged with a single warning, so the conveyor still pours into
  // the reservoir.
  const json plant = parse(R"({
      "Conveyer1": {"_type": "Conveyer", "sink": "AggregateReservoir1"},
      "AggregateReservoir1": {"_type": "Bin", "sig_open": null, "sig_is_closed": null, "sink": "Mixer1"},
      "AggregateScale1": {"_type": "Scale"}})");
  const json tree = run(&config::replace_gateless_bins, "", plant);
  expect_same(tree, plant);
  EXPECT_EQ(import_lines(logs), (std::vector<std::string>{
                                    "warning AggregateReservoir1 has no opening output but no flowmeter can be "
                                    "named after it, keeping it as a bin"}));
}

TEST(ImportGateless, GatedBinsAndBinsWithoutSinkStay) {
  test::LogCapture logs;
  // CementBin1 has an opening output, CementBin2 has no sink, and CementBin3 is no Bin, so none is
  // replaced and nothing is logged.
  const json plant = parse(R"({
      "CementBin1": {"_type": "Bin", "sig_open": "KELDU_DO_003", "sink": "Mixer1"},
      "CementBin2": {"_type": "Bin", "sig_open": null},
      "CementBin3": {"_type": "Funnel", "sink": "Mixer1"}})");
  expect_same(run(&config::replace_gateless_bins, "", plant), plant);
  EXPECT_TRUE(import_lines(logs).empty());
}

// ---- parameters.ini ----------------------------------------------------------------------------

TEST(ImportParameters, ValueTexts) {
  struct Case {
    const char* text;
    const char* want;  // JSON, or "" for none
  };
  // Whole numbers stay integers, and decimals with a dot become floats. A comma, an exponent
  // without a dot, words and empty text are refused. 1.5e2 is read as 150.0, and 1.e999 is
  // accepted yet expected as JSON null, while inf., nan.0 and 1e999. are refused.
  const Case cases[] = {{"12", "12"},     {"-3", "-3"},   {"12.0", "12.0"}, {"3.5", "3.5"}, {"1,5", ""},
                        {"1e3", ""},      {"abc", ""},    {"", ""},         {"inf.", ""},   {"1.5e2", "150.0"},
                        {"nan.0", ""},    {"1e999.", ""}, {"1.e999", "null"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = config::from_str_param(c.text);
    if (*c.want == '\0') {
      // The message, which dereferences got, is only evaluated when the expectation fails, that is
      // when got has a value.
      EXPECT_FALSE(got.has_value()) << got->dump();
    } else {
      ASSERT_TRUE(got.has_value());
      std::string where;
      EXPECT_TRUE(test::same_value(*got, json::parse(c.want), where)) << where;
    }
  }
}

TEST(ImportParameters, SectionsByNode) {
  test::LogCapture logs;
  // [General] gives no node entry. [Mixer] without a number maps to Mixer1, and Idle_Duration =
  // 1,5 is dropped as no value. Within the first Mixer section the later Volume wins with 4.5, and
  // the keys of the second [Mixer], including Horn_Duration, never appear.
  const auto ini = Ini::parse(
      "[General]\nVolume = 1\n"
      "[Mixer]\nVolume = 3.5\nVolume = 4.5\nIdle_Duration = 1,5\n"
      "[Mixer2]\nVolume = 2\n"
      "[Aggregate_Bin1]\nCapacity = 4000\n"
      "[Cement_Bin1_Silo2]\nBatch_Fine = 1\n"
      "[Cement_Bin3_Silo2]\nBatch_Fine = 3\n"
      "[Cement__Bin1_Silo3]\nBatch_Fine = 5\n"
      "[Cement_Bin1_X_Silo3]\nBatch_Fine = 6\n"
      // Parts are cut by characters, not bytes: bin 2 and silo 4, then a bin part of two
      // characters (but three bytes).
      "[Cement_Bön2_Silo4_Bin]\nBatch_Fine = 7\n"
      "[Cement_Bö_Silo3_Bin]\nBatch_Fine = 8\n"
      "[Mixer]\nVolume = 9\nHorn_Duration = 2\n");
  // Silo 2 of cement pours into bin 3: only that section applies.
  const config::SiloBinLinks links = {{{"Cement", 2}, 3}, {{"Cement", 4}, 2}};
  // A repeated section reads the keys of its first occurrence again.
  expect_same(config::parameters_from_ini(ini, links), parse(R"({
      "Mixer1": {"Volume": 4.5}, "Mixer2": {"Volume": 2}, "AggregateBin1": {"Capacity": 4000},
      "CementSilo2": {"Batch_Fine": 3}, "CementSilo4": {"Batch_Fine": 7}})"));
  // The three sections whose names cannot be split into a bin and a silo are each skipped with a
  // warning, in INI order. The Bön section splits into bin 2 and silo 4, which the links confirm,
  // and gives Batch_Fine 7.
  EXPECT_EQ(import_lines(logs),
            (std::vector<std::string>{
                "warning [Cement__Bin1_Silo3] in parameters.ini: cannot tell the bin and the silo from the name, skipping",
                "warning [Cement_Bin1_X_Silo3] in parameters.ini: cannot tell the bin and the silo from the name, skipping",
                "warning [Cement_Bö_Silo3_Bin] in parameters.ini: cannot tell the bin and the silo from the name, skipping"}));

  // Without any silo-to-bin outputs every section applies and the later one wins whole.
  expect_same(config::parameters_from_ini(Ini::parse("[Cement_Bin3_Silo2]\nBatch_Fine = 3\nTemperature = 2\n"
                                                     "[Cement_Bin1_Silo2]\nBatch_Fine = 1\n"),
                                          {}),
              parse(R"({"CementSilo2": {"Batch_Fine": 1}})"));
}

TEST(ImportParameters, TableSizes) {
  const auto& table = config::legacy_params_map();
  // Each row pairs a tree key with the INI key it is read from, as Mixer row 1 shows:
  // consistency_empty comes from Consistency_Maximum.
  const std::pair<const char*, std::size_t> sizes[] = {{"Mixer", 20}, {"Lift", 7},     {"LiftedMixer", 12},
                                                       {"Scale", 4},  {"Flowmeter", 3}, {"Silo", 14},
                                                       {"FlowSilo", 14}, {"Bin", 7},    {"QRBBin", 3}};
  for (const auto& [kind, n] : sizes) EXPECT_EQ(table.at(kind).size(), n) << kind;
  // Exactly nine kinds are expected, so adding or dropping one fails here.
  EXPECT_EQ(table.size(), 9u);
  EXPECT_EQ(table.at("Mixer")[1], (std::pair<std::string, std::string>{"consistency_empty", "Consistency_Maximum"}));
}

TEST(ImportParameters, KeysRenamedByKindAndProbesNamed) {
  const json tree = parse(R"({
      "General": {"_type": "General"},
      "Mixer1": {"_type": "Mixer", "sink": "Final"},
      "CementSilo1": {"_type": "Silo"},
      "CementSilo2": {"_type": "Silo"},
      "WaterFlowmeter1": {"_type": "Flowmeter", "_params_from_k": "WaterScale1", "_params_from_type": "Scale"},
      "Thing": {"_params_from_type": "Bin"},
      "NoKind": {"Capacity": 1}})");
  const json sections = parse(R"({
      "General": {"Volume": 9},
      "Mixer1": {"Consistency_Minimum": 1, "Volume": 3.5, "Consistency_Maximum": 2, "Unknown": 1},
      "CementSilo1": {"HumidityProbe_Number": 2.9, "Thermometer_Number": 0, "Batch_Fine": 5},
      "CementSilo2": {"HumidityProbe_Number": null, "Temperature": 20},
      "WaterScale1": {"Range": 500, "Tolerance": 2},
      "Thing": {"Capacity": 7}})");
  // Each entry's table is chosen by _params_from_type when present, else by _type, and the
  // flowmeter reads its scale's section through _params_from_k. Keys missing from the table, like
  // Unknown, are dropped, and neither General nor NoKind gets a result. HumidityProbe_Number 2.9
  // names MoistureProbe2, Thermometer_Number 0 names Thermometer0, and a null probe number writes
  // nothing.
  expect_same(config::from_legacy_params(tree, sections), parse(R"({
      "Mixer1": {"volume": 3.5, "consistency_empty": 2, "consistency_full": 1},
      "CementSilo1": {"fine_dosing_threshold": 5, "moisture_probe": "MoistureProbe2", "thermometer": "Thermometer0"},
      "CementSilo2": {"temperature": 20},
      "WaterFlowmeter1": {"range": 500, "tolerance": 2},
      "Thing": {"capacity": 7}})"));
}

TEST(ImportParameters, StageMergesIntoExistingEntriesOnly) {
  // The stage reads parameters.ini from parameters_path, so a real file is written to the temp
  // folder.
  const auto path = std::filesystem::temp_directory_path() / "msim-import-params-test.ini";
  std::ofstream(path) << "[Aggregate_Bin1]\nCapacity = 4000\nClose_Delay = 1.5\n[Miscellaneous]\nConveyer_Empty_Duration = 9\n"
                         "[Nobody]\nCapacity = 1\n";
  auto sources = sources_of("");
  sources.parameters_path = path.string();
  const json tree = config::merge_parameters(
      sources, parse(R"({"AggregateBin1": {"_type": "Bin", "capacity": 1, "sink": "Mixer1"}, "Mixer1": {"_type": "Mixer"}})"));
  // A section with a tree entry merges into it: capacity is overwritten, close_delay is appended,
  // and sink and the other keys stay. Sections for no entry, like Miscellaneous and Nobody, create
  // nothing.
  expect_same(tree, parse(R"({"AggregateBin1": {"_type": "Bin", "capacity": 4000, "sink": "Mixer1", "close_delay": 1.5},
                              "Mixer1": {"_type": "Mixer"}})"));
  // Every section, matched or not, is kept in the sources, which is where the weighing-conveyor
  // stage finds Miscellaneous.
  ASSERT_TRUE(sources.param_sections.has_value());
  EXPECT_EQ((*sources.param_sections)["Miscellaneous"], parse(R"({"Conveyer_Empty_Duration": 9})"));
  EXPECT_TRUE(sources.param_sections->contains("Nobody"));
  std::filesystem::remove(path);
}

// ---- weighing conveyor -------------------------------------------------------------------------

json run_weighing(const std::string& base, json tree, const char* sections = "{}") {
  auto sources = sources_of(base);
  // Parameter sections are set as merge_parameters would leave them, so this stage runs without a
  // parameters file.
  sources.param_sections = json::parse(sections);
  return config::add_weighing_conveyer(sources, std::move(tree));
}

TEST(ImportWeighingConveyer, BeltLengthFromTheFarthestSilo) {
  struct Case {
    const char* distances;  // time_distance_to_conveyer_end of two silos
    double length;
    std::vector<std::string> log;
  };
  // The belt length is the largest time_distance_to_conveyer_end among the silos, with a minimum
  // of 5. 3 and 4 give 4, raised to 5. 12.5 and 7 give 12.5. 5.0 and -1 give exactly 5, which is
  // not raised. A null and a string count as 0. 1e20 is logged with all its digits.
  const Case cases[] = {
      {"[3, 4]", 5.0,
       {"debug max time_distance_to_conveyer_end is 4", "debug length_sec too small, overriding to 5"}},
      {"[12.5, 7]", 12.5, {"debug max time_distance_to_conveyer_end is 12.5"}},
      {"[5.0, -1]", 5.0, {"debug max time_distance_to_conveyer_end is 5"}},
      {"[null, \"9\"]", 5.0,
       {"debug max time_distance_to_conveyer_end is 0", "debug length_sec too small, overriding to 5"}},
      {"[1e20, 1]", 1e20, {"debug max time_distance_to_conveyer_end is 100000000000000000000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.distances);
    test::LogCapture logs;
    const json d = json::parse(c.distances);
    json tree = parse(R"({"AggregateSilo1": {"_type": "Silo"}, "AggregateBin1": {"_type": "Bin"},
                          "AggregateSilo2": {"_type": "Silo"}})");
    // The distances are copied onto the silos as parsed JSON, so the null and the string go in
    // with those types.
    tree["AggregateSilo1"]["time_distance_to_conveyer_end"] = d[0];
    tree["AggregateSilo2"]["time_distance_to_conveyer_end"] = d[1];
    const json out = run_weighing("[General]\nWeighingConveyer = 1\n", tree);
    EXPECT_EQ(out["AggregateBin1"]["length_sec"], c.length);
    auto want = c.log;
    // Every run logs the morph first.
    want.insert(want.begin(), "debug morphing AggregateBin1 to weighing conveyer");
    EXPECT_EQ(import_lines(logs), want);
  }
}

TEST(ImportWeighingConveyer, EntryTakenFromTheBin) {
  // The morphed entry keeps its name but becomes a Conveyer. sig_open becomes sig_start and
  // sig_is_closed becomes sig_is_not_running, sig_close and sig_flush go, and filling_delay stays.
  // The negative malfunction input becomes an inverted sig_fuse_malfunction. With no silo
  // distances the length is the minimum 5.0.
  const json tree = run_weighing(
      "[General]\nWeighingConveyer = 1\n[BinaryInput_Signals]\nI_WeighingCnvMalfunction = -6\n",
      parse(R"({"General": {"_type": "General"},
                "AggregateBin1": {"_type": "Bin", "scale": "AggregateScale1", "sig_open": "KELDU_DO_001",
                                  "sig_close": null, "sig_is_closed": "KELDU_DI_002", "sink": "Conveyer1",
                                  "filling_delay": 3, "sig_flush": null},
                "Final": {"_type": "Final"}})"));
  expect_same(tree, parse(R"({"General": {"_type": "General"},
      "AggregateBin1": {"_type": "Conveyer", "sink": "Conveyer1", "scale": "AggregateScale1",
                        "sig_start": "KELDU_DO_001", "length_sec": 5.0, "capacity": null, "filling_delay": 3,
                        "close_delay": null, "sig_requirement": null, "sig_is_granted": null,
                        "sig_is_not_running": "KELDU_DI_002", "sig_fuse_malfunction": "!KELDU_DI_006"},
      "Final": {"_type": "Final"}})"));
}

TEST(ImportWeighingConveyer, ScaleSectionAndConveyer1Timing) {
  const char* sections = R"({"AggregateScale1": {"Check_Duration_Emptying_Weighing_Conveyer": 20,
                                                  "Delay_After_Stop_Of_Weighing_Conveyer": 1.5},
                             "Miscellaneous": {"Conveyer_Finish_Duration": 30}})";
  const json tree = run_weighing("[General]\nWeighingConveyer = 1\n[BinaryInput_Signals]\nI_CnvMalfunction = 7\n",
                                 parse(R"({"AggregateBin1": {"_type": "Bin", "scale": "AggregateScale1"},
                                           "Conveyer1": {"_type": "Conveyer", "length_sec": 5.0}})"),
                                 sections);
  // 18.0 and 1.5 come with the AggregateScale1 parameter section; without it, as in the case
  // above, filling_delay keeps the bin's value.
  EXPECT_EQ(tree["AggregateBin1"]["length_sec"], 18.0);
  EXPECT_EQ(tree["AggregateBin1"]["filling_delay"], 1.5);
  // Only I_WeighingCnvMalfunction fills the morphed bin's fuse input; I_CnvMalfunction goes to
  // Conveyer1.
  EXPECT_EQ(tree["AggregateBin1"]["sig_fuse_malfunction"], nullptr);
  // Conveyer1's length is cleared, and Conveyer_Finish_Duration from Miscellaneous becomes its
  // autostop_timeout.
  expect_same(tree["Conveyer1"], parse(R"({"_type": "Conveyer", "length_sec": null,
                                            "sig_fuse_malfunction": "KELDU_DI_007", "autostop_timeout": 30.0})"));
}

TEST(ImportWeighingConveyer, NoMorphWithoutTheSettingOrTheBin) {
  // A missing setting, 0 and a value that is no number all leave the bin a bin, with nothing
  // logged.
  for (const char* base : {"", "[General]\nWeighingConveyer = 0\n", "[General]\nWeighingConveyer = yes\n"}) {
    SCOPED_TRACE(base);
    test::LogCapture logs;
    const json plant = parse(R"({"AggregateBin1": {"_type": "Bin"}})");
    expect_same(run_weighing(base, plant), plant);
    EXPECT_TRUE(import_lines(logs).empty());
  }
  test::LogCapture logs;
  const json plant = parse(R"({"AggregateSilo1": {"_type": "Silo", "time_distance_to_conveyer_end": 9}})");
  // With the setting on but no AggregateBin1, nothing changes and nothing is logged, even though
  // silo distances are present.
  expect_same(run_weighing("[General]\nWeighingConveyer = 1\n", plant), plant);
  EXPECT_TRUE(import_lines(logs).empty());
}

// ---- chute and additional water ----------------------------------------------------------------

TEST(ImportChute, ChuteAfterTheFirstMixer) {
  struct Case {
    const char* base;
    const char* mixer_sink;  // before the stage; "" for none
    const char* chute;       // "" when no chute
  };
  // Any one connected chute signal creates Chute1 with all its signal keys. It takes over Mixer1's
  // sink, or Final when Mixer1 has none, and Mixer1 then pours into it. 255 means not connected,
  // so the last case adds nothing.
  const Case cases[] = {
      {"[BinaryOutput_Signals]\nO_ChuteOfConcreteVibration = 3\n", "Final",
       R"({"_type": "Chute", "sig_vibrator": "KELDU_DO_003", "sig_extend": null, "sig_unextend": null,
           "sig_is_extended": null, "sink": "Final"})"},
      {"[BinaryInput_Signals]\nI_ReductionOn = -4\n", "",
       R"({"_type": "Chute", "sig_vibrator": null, "sig_extend": null, "sig_unextend": null,
           "sig_is_extended": "!KELDU_DI_004", "sink": "Final"})"},
      {"[BinaryOutput_Signals]\nO_ReductionOn = 1\nO_ReductionOff = 2\n", "Truck",
       R"({"_type": "Chute", "sig_vibrator": null, "sig_extend": "KELDU_DO_001", "sig_unextend": "KELDU_DO_002",
           "sig_is_extended": null, "sink": "Truck"})"},
      {"[BinaryOutput_Signals]\nO_ChuteOfConcreteVibration = 255\n", "Final", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    json plant = parse(R"({"Mixer1": {"_type": "Mixer"}, "Final": {"_type": "Final"}})");
    // *c.mixer_sink is false for an empty string, which leaves Mixer1 without a sink.
    if (*c.mixer_sink) plant["Mixer1"]["sink"] = c.mixer_sink;
    const json tree = run(&config::add_chute, c.base, plant);
    if (*c.chute == '\0') {
      expect_same(tree, plant);
      continue;
    }
    // Chute1 is appended after the existing entries.
    EXPECT_EQ(names(tree), (std::vector<std::string>{"Mixer1", "Final", "Chute1"}));
    expect_same(tree["Chute1"], json::parse(c.chute));
    EXPECT_EQ(tree["Mixer1"]["sink"], "Chute1");
  }
}

// Without a mixer the chute has nothing to follow: no entry without a kind is written for it.
TEST(ImportChute, WithoutMixerNoEntryWithoutKind) {
  test::LogCapture logs;
  const json tree = run(&config::add_chute, "[BinaryOutput_Signals]\nO_ReductionOff = 2\n",
                        parse(R"({"Final": {"_type": "Final"}})"));
  // The chute is still created and pours into Final, but writing Mixer1's sink finds no node and
  // only warns, so no untyped Mixer1 appears.
  EXPECT_EQ(names(tree), (std::vector<std::string>{"Final", "Chute1"}));
  EXPECT_EQ(tree["Chute1"]["sink"], "Final");
  EXPECT_EQ(import_lines(logs), (std::vector<std::string>{
                                    "debug creating chute of concrete and plugging it after Mixer1",
                                    "warning [BinaryOutput_Signals] O_ReductionOff: no node Mixer1 to write into, skipping"}));
}

TEST(ImportAdditionalWater, SiloWithOrWithoutMeter) {
  struct Case {
    const char* base;
    const char* added;  // the members appended to the tree
    std::vector<std::string> log;
  };
  // An input alone adds nothing, and the output alone adds a silo into Mixer1. With both, a
  // flowmeter sits between the silo and Mixer1, and its pulse coefficient comes from
  // Counter_Coefficients by channel modulo 8. Input 17 reads Counter1 = 0.25; input 18 reads
  // Counter2 = nan, which comes out as null.
  const Case cases[] = {
      {"[BinaryInput_Signals]\nI_WTRadditional = 17\n", "{}", {}},
      {"[BinaryOutput_Signals]\nO_WTRadditional = 30\n",
       R"({"WaterAdditionalSilo": {"_type": "Silo", "sig_open": "KELDU_DO_030", "sink": "Mixer1"}})",
       {"debug additional water found", "debug additional water has no meter"}},
      {"[BinaryOutput_Signals]\nO_WTRadditional = 30\n[BinaryInput_Signals]\nI_WTRadditional = 17\n",
       R"({"WaterAdditionalFlowmeter": {"_type": "Flowmeter", "sink": "Mixer1", "sig_pulse": "KELDU_DI_017",
                                         "pulse_coefficient": 0.25},
           "WaterAdditionalSilo": {"_type": "Silo", "sig_open": "KELDU_DO_030", "sink": "WaterAdditionalFlowmeter"}})",
       {"debug additional water found", "debug adding flowmeter for additional water"}},
      {"[BinaryOutput_Signals]\nO_WTRadditional = 30\n[BinaryInput_Signals]\nI_WTRadditional = 18\n",
       R"({"WaterAdditionalFlowmeter": {"_type": "Flowmeter", "sink": "Mixer1", "sig_pulse": "KELDU_DI_018",
                                         "pulse_coefficient": null},
           "WaterAdditionalSilo": {"_type": "Silo", "sig_open": "KELDU_DO_030", "sink": "WaterAdditionalFlowmeter"}})",
       {"debug additional water found", "debug adding flowmeter for additional water"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    test::LogCapture logs;
    const json tree = run(&config::add_additional_water, c.base, parse(R"({"Mixer1": {"_type": "Mixer"}})"),
                          "[Counter_Coefficients]\nCounter1 = 0.25\nCounter2 = nan\n");
    json want = parse(R"({"Mixer1": {"_type": "Mixer"}})");
    const json added = json::parse(c.added);
    // The expected tree is Mixer1 followed by the added members in the order listed.
    for (const auto& [name, entry] : added.items()) want[name] = entry;
    expect_same(tree, want);
    EXPECT_EQ(import_lines(logs), c.log);
  }
}

}  // namespace
}  // namespace msim
