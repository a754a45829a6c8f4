// Single stages of the INI import on small hand-written INI texts: the edge cases that whole plants
// (import_golden_test) do not show.
#include "config/import/helpers.hpp"
#include "config/import/stages.hpp"

#include "json_compare.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace msim {
namespace {

using config::Stage;

// Builds the import inputs from two INI texts. The settings text defaults to empty, which parses
// to an INI with no sections, so every settings lookup a stage makes finds nothing. The file name
// is fixed to "parameters.ini" and the last two members are left empty.
config::ImportSources sources_of(const std::string& base, const std::string& settings = "") {
  return {Ini::parse(base), Ini::parse(settings), "parameters.ini", {}, std::nullopt};
}

// Runs one stage on a fresh tree (or the given one) and returns the result.
json run(Stage stage, const std::string& base, const std::string& settings = "", json tree = json::object()) {
  auto sources = sources_of(base, settings);
  // The tree is moved into the stage and the stage's returned tree is the result. Passing an
  // existing tree, as NewNodesGoToTheEnd does, shows where a stage puts its nodes relative to
  // earlier ones.
  return stage(sources, std::move(tree));
}

// Shorthand for building expected trees from raw string literals. The json parser throws on
// malformed text, so a broken expectation fails the test instead of comparing against garbage.
json parse(const char* text) { return json::parse(text); }

// Uses EXPECT, not ASSERT, so a looping test reports every failing case. On a mismatch the message
// carries the path that same_value found, followed by both full dumps.
void expect_same(const json& got, const json& want) {
  std::string where;
  EXPECT_TRUE(test::same_value(got, want, where)) << where << "\n got: " << got.dump() << "\nwant: " << want.dump();
}

// Turns the captured log into "level message" strings in log order, so a test can compare the
// whole log at once. Every line must also carry the target morviksimulator_core::config, which
// catches messages logged from anywhere else.
std::vector<std::string> import_lines(const test::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& l : logs.lines()) {
    EXPECT_EQ(l.target, "morviksimulator_core::config");
    out.push_back(l.level + " " + l.message);
  }
  return out;
}

// ---- links, plant-wide nodes -------------------------------------------------------------------

TEST(ImportSiloBinLinks, HighestBinWinsAndOnlyNumbersUpToNine) {
  // Cement silo 2 lists both bin 1 and bin 3, and the expected map gives 3, so the higher bin
  // replaces the lower one. Two-digit silo or bin numbers and the value 255 produce no link. The
  // empty, "abc" and "-3" values of AGG1, WTR4 and ADM1 still link.
  const auto base = Ini::parse(
      "[BinaryOutput_Signals]\n"
      "O_CEM2intoBin1 = 5\nO_CEM2intoBin3 = 6\n"   // bin 3 wins
      "O_CEM1intoBin1 = 255\n"                      // not connected
      "O_CEM12intoBin1 = 7\nO_CEM3intoBin10 = 8\n"  // never read
      "O_AGG1intoBin2 = \nO_WTR4intoBin9 = abc\n"   // any other value counts
      "O_ADM9intoBin9 = x\nO_ADM1intoBin4 = -3\n");
  // Keyed by material name and silo number, holding the bin number. The short codes in the INI
  // keys appear here spelled out as Admixture, Aggregate, Cement and Water.
  const config::SiloBinLinks want = {
      {{"Admixture", 1}, 4}, {{"Aggregate", 1}, 2}, {{"Cement", 2}, 3}, {{"Water", 4}, 9}};
  EXPECT_EQ(config::load_silo_to_bin_mapping(base), want);
  // An INI without the section gives an empty map, not an error.
  EXPECT_TRUE(config::load_silo_to_bin_mapping(Ini::parse("")).empty());
}

// With only a structure section present, the three plant-wide stages still write every signal
// member as null and log nothing.
TEST(ImportPlantWide, WithoutAnySignals) {
  test::LogCapture logs;
  json tree = json::object();
  auto sources = sources_of("[Structure]\nMixers = 1\n");
  // Each stage consumes the tree and returns it grown, so the loop must reassign tree after every
  // call. The order of this list sets the member order that is checked below.
  for (Stage s : {&config::add_general, &config::add_final, &config::add_other}) tree = s(sources, std::move(tree));
  expect_same(tree, parse(R"({
      "General": {"_type": "General", "sig_pc": null, "__plant_name": null},
      "Final": {"_type": "Final"},
      "Other": {"_type": "Other", "sig_powering_off": null, "sig_other_malfunction": null,
                "sig_cnv_fuse_ok": null, "sig_cnv_fuse_not_ok": null}})"));
  EXPECT_TRUE(logs.lines().empty());
}

// A positive input number fills the plain member and a negative one fills the inverted member:
// free path -7 becomes sig_freepath_inv, and fuse -3 becomes sig_cnv_fuse_not_ok. Binary channels
// are written with three digits, so 7 becomes "KELDU_DI_007". A value of 255 or text leaves both
// fuse members null and adds no free-path member at all. "-0" still selects the inverted member,
// so the minus sign counts even though the number is 0.
TEST(ImportPlantWide, FreePathAndConveyorFuseInputsAreSplit) {
  struct Case {
    const char* free_path;
    const char* fuse_ok;
    const char* other;  // the entry's members after "sig_other_malfunction"
  };
  const Case cases[] = {
      {"-7", "-3", R"("sig_cnv_fuse_ok": null, "sig_cnv_fuse_not_ok": "KELDU_DI_003", "sig_freepath_inv": "KELDU_DI_007")"},
      {"7", "3", R"("sig_cnv_fuse_ok": "KELDU_DI_003", "sig_cnv_fuse_not_ok": null, "sig_freepath": "KELDU_DI_007")"},
      {"255", "x", R"("sig_cnv_fuse_ok": null, "sig_cnv_fuse_not_ok": null)"},
      {"-0", "", R"("sig_cnv_fuse_ok": null, "sig_cnv_fuse_not_ok": null, "sig_freepath_inv": "KELDU_DI_000")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.free_path);
    const json tree = run(&config::add_other, std::string("[BinaryInput_Signals]\nI_FreePath = ") + c.free_path +
                                                  "\nI_CnvFuseOK = " + c.fuse_ok + "\nI_PoweringOff = 9\n");
    // The expected entry is spliced together from a fixed head and the case's members. Because
    // member order is compared, the free-path member must come after the fuse pair.
    expect_same(tree["Other"], parse((std::string(R"({"_type": "Other", "sig_powering_off": "KELDU_DI_009",
        "sig_other_malfunction": null, )") + c.other + "}").c_str()));
  }
}

// The existing node X stays first and General is appended after it. The padded Application value
// arrives trimmed, because the INI parser trims values.
TEST(ImportPlantWide, NewNodesGoToTheEnd) {
  const json tree = run(&config::add_general, "[General]\nApplication =  Plant 7 \n", "", parse(R"({"X": {}})"));
  expect_same(tree, parse(R"({"X": {}, "General": {"_type": "General", "sig_pc": null, "__plant_name": "Plant 7"}})"));
}

// ---- mixers and skip hoists --------------------------------------------------------------------

TEST(ImportMixers, CountIsLoggedAsRead) {
  struct Case {
    const char* structure;
    const char* message;
    std::size_t nodes;
  };
  // The log repeats the count as it was read, -1 included, while text or a missing key logs 0. A
  // count of -1 makes no nodes.
  const Case cases[] = {
      {"Mixers = 2\n", "debug creating 2 mixers", 2},
      {"Mixers = 0\n", "debug creating 0 mixers", 0},
      {"Mixers = -1\n", "debug creating -1 mixers", 0},
      {"Mixers = two\n", "debug creating 0 mixers", 0},
      {"", "debug creating 0 mixers", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.structure);
    test::LogCapture logs;
    const json tree = run(&config::add_mixers, std::string("[Structure]\n") + c.structure);
    // The fresh tree holds only what the stage added, so its size equals the number of mixers
    // made.
    EXPECT_EQ(tree.size(), c.nodes);
    EXPECT_EQ(import_lines(logs), std::vector<std::string>{c.message});
  }
}

TEST(ImportMixers, OpenSwitchesAndFilterOutputs) {
  struct Case {
    const char* inputs;
    const char* outputs;
    json sigs_is_open;
    json sigs_filter_clean;  // null: no member
  };
  // For the open inputs, 255 is skipped, a negative number becomes the channel with a leading "!",
  // and the semi-open input is listed before the opened input. For the filter, O_OpenDiffuser is
  // used when it names a channel; otherwise O_FilterShakeOff is used. With neither, the member is
  // left out.
  const Case cases[] = {
      {"I_Mxr1semi = 255\nI_Mxr1opened = 12\n", "O_FilterShakeOff = 5\nO_OpenDiffuser = 6\n",
       json::array({"KELDU_DI_012"}), json::array({"KELDU_DO_006"})},
      {"I_Mxr1semi = 11\n", "O_FilterShakeOff = 5\n", json::array({"KELDU_DI_011"}), json::array({"KELDU_DO_005"})},
      {"I_Mxr1semi = -11\nI_Mxr1opened = 12\n", "O_FilterShakeOff = 5\nO_OpenDiffuser = 255\n",
       json::array({"!KELDU_DI_011", "KELDU_DI_012"}), json::array({"KELDU_DO_005"})},
      {"", "", json::array(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.inputs) + c.outputs);
    const json tree = run(&config::add_mixers, std::string("[Structure]\nMixers = 1\n[BinaryInput_Signals]\n") +
                                                   c.inputs + "[BinaryOutput_Signals]\n" + c.outputs);
    const json& mixer = tree["Mixer1"];
    expect_same(mixer["sigs_is_open"], c.sigs_is_open);
    if (c.sigs_filter_clean.is_null()) {
      EXPECT_FALSE(mixer.contains("sigs_filter_clean"));
      // This also checks member order: when the filter member is absent, hydraulic_bay must be the
      // last member of the mixer entry.
      EXPECT_EQ(std::prev(mixer.end()).key(), "hydraulic_bay");
    } else {
      expect_same(mixer["sigs_filter_clean"], c.sigs_filter_clean);
    }
  }
}

TEST(ImportMixers, CalibrationNeedsItsInput) {
  // Offset1/Coefficient1 exist, but without the Consistency input they are not read.
  const json tree = run(&config::add_mixers,
                        "[Structure]\nMixers = 1\n[AnalogInput_Signals]\nMoisture_Probe_Mixer = 2\n",
                        "[AnalogInput_Offsets]\nOffset1 = 5\n[AnalogInput_Coefficients]\nCoefficient1 = 1\n"
                        "Coefficient2 = nan\n");
  const json& m = tree["Mixer1"];
  EXPECT_TRUE(m["sig_consistency"].is_null());
  EXPECT_TRUE(m["consistency_coefficient"].is_null());
  EXPECT_TRUE(m["consistency_offset"].is_null());
  // Analog channels are written with two digits, so channel 2 becomes "KELDU_AI_02". Even so, the
  // Coefficient2 = nan entry in the settings leaves moisture_coefficient null.
  EXPECT_EQ(m["sig_moisture"], "KELDU_AI_02");
  EXPECT_TRUE(m["moisture_coefficient"].is_null());
  EXPECT_TRUE(m["moisture_offset"].is_null());
}

// The zone input maps onto the door pair the other way round: zone 20 fills sig_is_not_door_open,
// and -20 fills sig_is_door_open. Rope and fuse map directly, with a negative number choosing the
// "not" member. Each case logs only the creation of one lift.
TEST(ImportLifts, SafetyZoneRopeAndFuseInputs) {
  struct Case {
    const char* inputs;
    const char* members;  // rope, door and fuse members in entry order
  };
  const Case cases[] = {
      {"I_Lft1zoneOK = 20\nI_Lft1rope = 21\nI_Lft1fuseOK = 22\n",
       R"({"sig_is_rope_loose": "KELDU_DI_021", "sig_is_not_rope_loose": null,
           "sig_is_door_open": null, "sig_is_not_door_open": "KELDU_DI_020",
           "sig_is_fuse_ok": "KELDU_DI_022", "sig_is_not_fuse_ok": null})"},
      {"I_Lft1zoneOK = -20\nI_Lft1rope = -21\nI_Lft1fuseOK = -22\n",
       R"({"sig_is_rope_loose": null, "sig_is_not_rope_loose": "KELDU_DI_021",
           "sig_is_door_open": "KELDU_DI_020", "sig_is_not_door_open": null,
           "sig_is_fuse_ok": null, "sig_is_not_fuse_ok": "KELDU_DI_022"})"},
      {"", R"({"sig_is_rope_loose": null, "sig_is_not_rope_loose": null, "sig_is_door_open": null,
               "sig_is_not_door_open": null, "sig_is_fuse_ok": null, "sig_is_not_fuse_ok": null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inputs);
    test::LogCapture logs;
    const json tree =
        run(&config::add_lifts, std::string("[Structure]\nLifts = 1\n[BinaryInput_Signals]\n") + c.inputs);
    // Copies just the six members, in the listed order, into a new object, so the comparison does
    // not depend on the lift's other members.
    json got = json::object();
    for (const char* key : {"sig_is_rope_loose", "sig_is_not_rope_loose", "sig_is_door_open", "sig_is_not_door_open",
                            "sig_is_fuse_ok", "sig_is_not_fuse_ok"})
      got[key] = tree["Lift1"][key];
    expect_same(got, parse(c.members));
    EXPECT_EQ(import_lines(logs), std::vector<std::string>{"debug creating 1 lifts"});
  }
}

// ---- conveyors, reservoirs, horn, traffic light, probes, thermometers --------------------------

TEST(ImportSmallKinds, NothingWithoutCountsOrOutputs) {
  // No count is given, and the horn and traffic-light outputs (255 and text) are not channels, so
  // all five stages add nothing. Only the conveyer and reservoir stages log their count of 0; the
  // other three stay silent.
  test::LogCapture logs;
  json tree = json::object();
  auto sources = sources_of("[BinaryOutput_Signals]\nO_Horn = 255\nO_Semaphore = x\n");
  for (Stage s : {&config::add_conveyers, &config::add_reservoirs, &config::add_horn, &config::add_semaphore,
                  &config::add_thermometers})
    tree = s(sources, std::move(tree));
  EXPECT_TRUE(tree.empty()) << tree.dump();
  EXPECT_EQ(import_lines(logs), (std::vector<std::string>{"debug creating 0 conveyers", "debug creating 0 reservoirs"}));
}

// A negative conveyer count makes no nodes but is still logged as read. Each conveyer gets null
// signals and a length_sec of 5.
TEST(ImportSmallKinds, NegativeConveyorCountAndChannels) {
  test::LogCapture logs;
  EXPECT_TRUE(run(&config::add_conveyers, "[Structure]\nConveyers = -1\n").empty());
  const json tree = run(&config::add_conveyers, "[Structure]\nConveyers = 2\n");
  expect_same(tree, parse(R"({
      "Conveyer1": {"_type": "Conveyer", "sig_start": null, "sig_stop": null, "sig_is_running": null,
                    "sig_is_empty": null, "length_sec": 5},
      "Conveyer2": {"_type": "Conveyer", "sig_start": null, "sig_stop": null, "sig_is_running": null,
                    "sig_is_empty": null, "length_sec": 5}})"));
  // Checked separately: the default 5 must be stored as an integer, not as 5.0.
  EXPECT_TRUE(tree["Conveyer1"]["length_sec"].is_number_integer());
  EXPECT_EQ(import_lines(logs), (std::vector<std::string>{"debug creating -1 conveyers", "debug creating 2 conveyers"}));
}

TEST(ImportSmallKinds, InvertedHornOutputKeepsItsMark) {
  test::LogCapture logs;
  // O_Horn = -8 keeps its inversion as a "!" before the output name, and the node is named
  // TruckChangeHorn.
  const json tree = run(&config::add_horn, "[BinaryOutput_Signals]\nO_Horn = -8\n");
  expect_same(tree, parse(R"({"TruckChangeHorn": {"_type": "Horn", "sig_out": "!KELDU_DO_008"}})"));
  EXPECT_EQ(import_lines(logs), std::vector<std::string>{"debug creating horn"});
}

TEST(ImportMoistureProbes, CountsAndFallbacks) {
  struct Case {
    const char* name;
    const char* base;
    const char* tree;
    std::vector<std::string> log;
  };
  // MoistureProbes is read first, and HumidityProbes only when it is missing or not an integer; a
  // value of 0 counts as present. Each probe's signal falls back the same way, with one warning
  // per fallback, so probe 1 uses Moisture_Probe1 (3) and ignores Humidity_Probe1 (9). Offset and
  // coefficient are looked up by channel: probe 1 on channel 3 gets Offset3 = 30, and probe 2 on
  // channel 4 gets Coefficient4 = 0.5. A probe with no signal at all is still created, with nulls.
  const Case cases[] = {
      {"MoistureProbes = 0 is used as it is",
       "[Aggregate]\nMoistureProbes = 0\nHumidityProbes = 2\n",
       "{}",
       {"debug creating 0 moisture probes"}},
      {"old keys: count and signals fall back one by one",
       "[Aggregate]\nHumidityProbes = 2\n[AnalogInput_Signals]\nMoisture_Probe1 = 3\nHumidity_Probe1 = 9\n"
       "Humidity_Probe2 = 4\n",
       R"({"MoistureProbe1": {"_type": "MoistureProbe", "sig": "KELDU_AI_03", "offset": 30, "coefficient": null},
           "MoistureProbe2": {"_type": "MoistureProbe", "sig": "KELDU_AI_04", "offset": null, "coefficient": 0.5}})",
       {"warning MoistureProbes not found, probably running old version of control. trying HumidityProbes",
        "debug creating 2 moisture probes",
        "warning Moisture_Probe2 not found, probably running old version of control. trying Humidity_Probe2"}},
      {"a probe without any signal is still made",
       "[Aggregate]\nMoistureProbes = 1\n",
       R"({"MoistureProbe1": {"_type": "MoistureProbe", "sig": null, "offset": null, "coefficient": null}})",
       {"debug creating 1 moisture probes",
        "warning Moisture_Probe1 not found, probably running old version of control. trying Humidity_Probe1"}},
      {"a count that is not a number falls back too",
       "[Aggregate]\nMoistureProbes = 1.0\n",
       "{}",
       {"warning MoistureProbes not found, probably running old version of control. trying HumidityProbes",
        "debug creating 0 moisture probes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    const json tree = run(&config::add_moisture_probes, c.base,
                          "[AnalogInput_Offsets]\nOffset3 = 30\n[AnalogInput_Coefficients]\nCoefficient4 = 0.5\n");
    expect_same(tree, parse(c.tree));
    EXPECT_EQ(import_lines(logs), c.log);
  }
}

// Thermometer0 and Thermometer21 are skipped, as is Thermometer7 with the value 255, while 3 and
// 20 are kept under their own numbers, leaving the gap. Thermometer20 reads channel 3, yet the
// Coefficient3 = -inf entry leaves its coefficient null.
TEST(ImportThermometers, OnlyNumbersOneToTwentyKeepingGaps) {
  test::LogCapture logs;
  const json tree = run(&config::add_thermometers,
                        "[AnalogInput_Signals]\nThermometer0 = 1\nThermometer3 = 2\nThermometer20 = 3\n"
                        "Thermometer7 = 255\nThermometer21 = 4\n",
                        "[AnalogInput_Coefficients]\nCoefficient3 = -inf\n");
  expect_same(tree, parse(R"({
      "Thermometer3": {"_type": "Thermometer", "sig": "KELDU_AI_02", "offset": null, "coefficient": null},
      "Thermometer20": {"_type": "Thermometer", "sig": "KELDU_AI_03", "offset": null, "coefficient": null}})"));
  // One debug line is logged per thermometer made, in number order.
  EXPECT_EQ(import_lines(logs), (std::vector<std::string>{"debug creating thermometer 3", "debug creating thermometer 20"}));
}

// ---- scales, bins and silos --------------------------------------------------------------------

TEST(ImportDosing, BinKeys) {
  struct Case {
    const char* name;
    const char* bin_section;
    const char* general;
    const char* entry;  // of AdmixtureBin1
  };
  // Missing or unreadable bin keys fall back. A text scale number gives scale 1, but 0 is taken as
  // given (AdmixtureScale0). An overflow bin of 0 adds no member, while -1 is written as
  // AdmixtureBin-1. An empty Target is kept as "". The tension flag appears for 1; 0 and "yes"
  // leave it out.
  const Case cases[] = {
      {"defaults", "", "", R"({"_type": "Bin", "scale": "AdmixtureScale1"})"},
      {"scale, overflow, target", "CorrespondingScale = 2\nOverflowsToBin = 3\nTarget = W2\n",
       "AdmixtureBinsOpenWithoutTension = 1\n",
       R"({"_type": "Bin", "scale": "AdmixtureScale2", "_open_without_tension": 1, "overflows_to": "AdmixtureBin3",
           "_target": "W2"})"},
      {"odd numbers", "CorrespondingScale = two\nOverflowsToBin = -1\nTarget =\n",
       "AdmixtureBinsOpenWithoutTension = 0\n",
       R"({"_type": "Bin", "scale": "AdmixtureScale1", "overflows_to": "AdmixtureBin-1", "_target": ""})"},
      {"no overflow for 0, tension flag not a number", "OverflowsToBin = 0\nCorrespondingScale = 0\n",
       "AdmixtureBinsOpenWithoutTension = yes\n", R"({"_type": "Bin", "scale": "AdmixtureScale0"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json tree = run(&config::add_scales_bins_silos, std::string("[General]\n") + c.general +
                                                              "[Admixture]\nBins = 1\n[Admixture_Bin1]\n" +
                                                              c.bin_section);
    // Bins = 1 alone makes exactly one node, so the whole tree is compared, member order included.
    expect_same(tree, json{{"AdmixtureBin1", parse(c.entry)}});
  }
}

TEST(ImportDosing, OpenWithoutTensionOnlyForAdmixture) {
  // The flag is set once in [General], yet only the admixture bin carries it, and the value 2 is
  // stored as 1.
  const json tree = run(&config::add_scales_bins_silos,
                        "[General]\nAdmixtureBinsOpenWithoutTension = 2\n[Aggregate]\nBins = 1\n[Admixture]\nBins = 1\n"
                        "[Water]\nBins = 1\n");
  expect_same(tree, parse(R"({
      "AggregateBin1": {"_type": "Bin", "scale": "AggregateScale1"},
      "AdmixtureBin1": {"_type": "Bin", "scale": "AdmixtureScale1", "_open_without_tension": 1},
      "WaterBin1": {"_type": "Bin", "scale": "WaterScale1"}})"));
}

TEST(ImportDosing, ScaleWithoutSignalHasOnlyItsKind) {
  // Scale 2 has no signal key and gets only its _type, not null members. Scale 1 on channel 5
  // picks up Offset5 and Coefficient5.
  const json tree = run(&config::add_scales_bins_silos,
                        "[Aggregate]\nScales = 2\n[AnalogInput_Signals]\nAggregate_Scale1 = 5\n",
                        "[AnalogInput_Offsets]\nOffset5 = 12\n[AnalogInput_Coefficients]\nCoefficient5 = 0.5\n");
  expect_same(tree, parse(R"({
      "AggregateScale1": {"_type": "Scale", "sig": "KELDU_AI_05", "offset": 12, "coefficient": 0.5},
      "AggregateScale2": {"_type": "Scale"}})"));
}

TEST(ImportDosing, SiloCountFallsBackToTheBins) {
  struct Case {
    const char* name;
    const char* base;
    int silos;
    std::vector<std::string> log;
  };
  // A positive [Cement] Silos count wins over the bins. When it is missing or 0, the largest Silos
  // value over Cement_Bin1..Cement_BinN (N being Bins) is used and logged; for example, max(2, 5)
  // = 5. When no bin that is read gives a positive count, no silo is made and nothing is logged. A
  // Cement_Bin2 section is not read when Bins is 1.
  const Case cases[] = {
      {"own count wins", "[Cement]\nSilos = 4\nBins = 1\n[Cement_Bin1]\nSilos = 9\n", 4, {}},
      {"missing: largest bin count", "[Cement]\nBins = 2\n[Cement_Bin1]\nSilos = 2\n[Cement_Bin2]\nSilos = 5\n", 5,
       {"warning number of silos not specified for Cement! falling back to maximum value from individual bins.",
        "debug maximum value of silos for Cement is 5"}},
      {"zero: largest bin count", "[Cement]\nSilos = 0\nBins = 2\n[Cement_Bin1]\nSilos = 5\n[Cement_Bin2]\nSilos = 2\n",
       5,
       {"warning number of silos not specified for Cement! falling back to maximum value from individual bins.",
        "debug maximum value of silos for Cement is 5"}},
      {"negative and no bin counts", "[Cement]\nSilos = -2\nBins = 1\n[Cement_Bin1]\nSilos = -1\n", 0, {}},
      {"bin sections beyond the bin count are not read", "[Cement]\nBins = 1\n[Cement_Bin2]\nSilos = 3\n", 0, {}},
      {"no sections", "", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    const json tree = run(&config::add_scales_bins_silos, c.base);
    int silos = 0;
    // Silos are found by _type. The running count checks that they are numbered from 1 without
    // gaps and carry nothing but _type.
    for (const auto& [name, entry] : tree.items()) {
      if (entry["_type"] != "Silo") continue;
      ++silos;
      EXPECT_EQ(name, "CementSilo" + std::to_string(silos));
      expect_same(entry, parse(R"({"_type": "Silo"})"));
    }
    EXPECT_EQ(silos, c.silos);
    EXPECT_EQ(import_lines(logs), c.log);
  }
}

TEST(ImportDosing, LargestBinSiloCountStartsAgainForEachMaterial) {
  test::LogCapture logs;
  // Aggregate's bin count of 3 makes silos up to AggregateSilo3. Cement, whose only bin has no
  // Silos key, gets none, so the largest value found for one material is not reused for the next.
  const json tree = run(&config::add_scales_bins_silos,
                        "[Aggregate]\nBins = 1\n[Aggregate_Bin1]\nSilos = 3\n[Cement]\nBins = 1\n[Cement_Bin1]\n");
  EXPECT_TRUE(tree.contains("AggregateSilo3"));
  EXPECT_FALSE(tree.contains("CementSilo1"));
  EXPECT_EQ(import_lines(logs).size(), 2u);
}

TEST(ImportDosing, MaterialsInTableOrder) {
  // Output follows a fixed material order (Aggregate, Admixture, Cement, Water), not the section
  // order in the INI. Within a material, scales come before bins and bins before silos.
  const json tree = run(&config::add_scales_bins_silos,
                        "[Water]\nScales = 1\nBins = 1\nSilos = 1\n[Cement]\nSilos = 1\n[Admixture]\nBins = 1\n"
                        "[Aggregate]\nSilos = 1\nScales = 1\n");
  std::vector<std::string> names;
  for (const auto& [name, entry] : tree.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"AggregateScale1", "AggregateSilo1", "AdmixtureBin1", "CementSilo1",
                                             "WaterScale1", "WaterBin1", "WaterSilo1"}));
}

TEST(ImportDosing, HugeCountsAreCut) {
  test::LogCapture logs;
  // The largest int64 is accepted by the integer reader and then cut. The tree holds
  // kMaxImportCount silos, and one warning names the key, the value read and the count actually
  // made.
  const json tree = run(&config::add_scales_bins_silos, "[Cement]\nSilos = 9223372036854775807\n");
  EXPECT_EQ(tree.size(), static_cast<std::size_t>(config::kMaxImportCount));
  EXPECT_EQ(import_lines(logs),
            std::vector<std::string>{
                "warning [Cement] Silos = 9223372036854775807 is more than the import makes, making 1000"});
}

}  // namespace
}  // namespace msim
