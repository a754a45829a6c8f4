/*
 * Tests the NodeEnum dispatch layer: building a node from its kind name, the default answers given
 * by kinds that do not implement an operation, and add_contents_to, which routes a delivery to a
 * named node in a NodeMap. The small kinds are built directly. Reservoir chains and missing
 * targets are loaded through a Simulator so that their sinks come from JSON. Fatal cases are
 * checked with expect_panic. Override warnings are checked with LogCapture, including which
 * logging target each kind uses.
 */
#include "kinds/node_enum.hpp"

#include "base/panic.hpp"
#include "sim/simulator.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace msim {
namespace {

// Returns the Simulator by value after loading, so each test gets its own node map.
Simulator load(const char* text) {
  Simulator sim;
  sim.load_structure_json(json::parse(text));
  return sim;
}

// Kinds with little behaviour of their own, used to check the defaults one at a time.
constexpr const char* kSmallKinds[] = {"Scale", "Thermometer", "General", "Horn", "Semaphore",
                                       "Other", "Reservoir",   "Conveyer3", "Final"};

TEST(NodeEnumFromType, EveryKindReportsItsTypeName) {
  for (const char* kind : kSmallKinds) {
    ASSERT_TRUE(NodeEnum::is_known_type(kind)) << kind;
    EXPECT_EQ(NodeEnum::from_type(kind, "N").type_name(), kind);
  }
}

// The match is exact: a trailing space or an empty name is unknown, and from_type panics with the
// name appended to the message.
TEST(NodeEnumFromType, UnknownKindsAreFatal) {
  for (const char* kind : {"bin", "Horn ", "", "Nothing"}) {
    EXPECT_FALSE(NodeEnum::is_known_type(kind));
    test::expect_panic([&] { NodeEnum::from_type(kind, "N"); }, std::string("unknown node type: ") + kind);
  }
}

// The defaults of the node operations for kinds that do not implement them.
TEST(NodeEnumDefaults, SmallKindsAnswerTheDefaults) {
  struct Case {
    const char* kind;
    std::optional<std::string> sink;
  };
  // Only Reservoir has a sink by default, and it is an empty string rather than nullopt. None of
  // these kinds has a scale or under-probes, and all report amount 0.
  for (const Case& c : {Case{"Scale", std::nullopt}, Case{"Thermometer", std::nullopt}, Case{"General", std::nullopt},
                        Case{"Horn", std::nullopt}, Case{"Semaphore", std::nullopt}, Case{"Other", std::nullopt},
                        Case{"Reservoir", std::string()}, Case{"Conveyer3", std::nullopt},
                        Case{"Final", std::nullopt}}) {
    NodeEnum n = NodeEnum::from_type(c.kind, "N");
    EXPECT_EQ(n.get_sink(), c.sink) << c.kind;
    EXPECT_EQ(n.get_scale(), std::nullopt) << c.kind;
    EXPECT_TRUE(n.take_under_probes().empty()) << c.kind;
    // set_sink does not change any of these kinds, not even Reservoir, whose sink comes from its
    // entry.
    n.set_sink("X");  // ignored by all of them
    EXPECT_EQ(n.get_sink(), c.sink) << c.kind;
    EXPECT_EQ(n.get_amount(), 0.0) << c.kind;
  }
}

// A Scale keeps every add_source call in order, duplicates included. Other kinds drop the call, so
// the Horn's info shows only its own field.
TEST(NodeEnumDefaults, OnlyTheScaleRecordsSources) {
  NodeEnum scale = NodeEnum::from_type("Scale", "S");
  scale.add_source("A");
  scale.add_source("A");
  EXPECT_THAT(scale.get_if<Scale>()->sources, ::testing::ElementsAre("A", "A"));
  NodeEnum horn = NodeEnum::from_type("Horn", "H");
  horn.add_source("A");  // ignored
  EXPECT_EQ(horn.get_info_json(), json::parse(R"({"_on": 0})"));
}

// ---------------------------------------------------------------- deliveries

TEST(AddContentsTo, IntakeOfTheSmallKinds) {
  struct Case {
    const char* kind;
    bool accepts;
    double amount_after;  // what the node then reports to a scale
  };
  const Contents delivery{{MaterialType::Cement, 10.0}, {MaterialType::Water, 2.0}};
  // Only Conveyer3 and Final accept a delivery, and they take all of it. Final reports amount 0
  // afterwards, while Conveyer3 reports 10 + 2 = 12. The refusing kinds return empty Contents and
  // stay in the map.
  for (const Case& c : {Case{"Scale", false, 0.0}, Case{"Thermometer", false, 0.0}, Case{"General", false, 0.0},
                        Case{"Horn", false, 0.0}, Case{"Semaphore", false, 0.0}, Case{"Other", false, 0.0},
                        Case{"Conveyer3", true, 12.0}, Case{"Final", true, 0.0}}) {
    NodeMap nodes;
    nodes.emplace("N", NodeEnum::from_type(c.kind, "N"));
    const Contents accepted = add_contents_to(nodes, "N", delivery);
    EXPECT_EQ(accepted, c.accepts ? delivery : Contents{}) << c.kind;
    ASSERT_EQ(nodes.count("N"), 1u) << c.kind;
    EXPECT_EQ(nodes.at("N").get_amount(), c.amount_after) << c.kind;
  }
}

TEST(AddContentsTo, ReservoirStoresOrPassesOn) {
  // A Reservoir with sig_open stores the delivery. Without it, the delivery is passed on to the
  // sink. A Scale refuses it, so the whole chain returns nothing.
  Simulator sim = load(R"({
    "Stores": {"_type": "Reservoir", "sig_open": "O", "sink": "Keep"},
    "Passes": {"_type": "Reservoir", "sink": "Keep"},
    "Refused": {"_type": "Reservoir", "sink": "Sc"},
    "Keep": {"_type": "Conveyer3"},
    "Sc": {"_type": "Scale"}})");
  const Contents delivery{{MaterialType::Aggregate, 5.0}};
  EXPECT_EQ(add_contents_to(sim.nodes, "Stores", delivery), delivery);
  EXPECT_EQ(sim.nodes.at("Stores").get_amount(), 5.0);
  EXPECT_EQ(add_contents_to(sim.nodes, "Passes", delivery), delivery);
  // A Reservoir that passed everything on reports negative zero.
  EXPECT_EQ(sim.nodes.at("Passes").get_amount(), -0.0);
  EXPECT_EQ(sim.nodes.at("Keep").get_amount(), 5.0);
  // A pass-on into a node that refuses: nobody accepts, the deliverer keeps it all.
  EXPECT_EQ(add_contents_to(sim.nodes, "Refused", delivery), Contents{});
}

TEST(AddContentsTo, MissingTargetsAreFatal) {
  struct Case {
    const char* text;
    const char* target;
    const char* message;
  };
  for (const Case& c : {
           // An empty target, or a Reservoir whose sink is empty, panics with nothing after the
           // colon. In the A→B→A chain the panic names A, which fits A being absent from the map
           // while it delivers. The size check afterwards shows the node is back in the map.
           Case{R"({"A": {"_type": "Final"}})", "B", "add_contents_to: node not found: B"},
           Case{R"({"A": {"_type": "Final"}})", "", "add_contents_to: node not found: "},
           Case{R"({"A": {"_type": "Reservoir"}})", "A", "add_contents_to: node not found: "},  // empty sink
           Case{R"({"A": {"_type": "Reservoir", "sink": "B"}, "B": {"_type": "Reservoir", "sink": "A"}})", "A",
                "add_contents_to: node not found: A"},  // a pass-on chain back into itself
       }) {
    Simulator sim = load(c.text);
    const std::size_t before = sim.nodes.size();
    test::expect_panic([&] { add_contents_to(sim.nodes, c.target, Contents{{MaterialType::Water, 1.0}}); }, c.message);
    EXPECT_EQ(sim.nodes.size(), before) << "nodes are put back: " << c.text;
  }
}

TEST(NodeEnumOverrides, UnknownKeysWarnUnderTheKindsTarget) {
  struct Case {
    const char* kind;
    const char* target;
    const char* message;
  };
  for (const Case& c : {
           // Each kind logs exactly one warning under its own target, and the wording differs by
           // kind. The unknown key leaves the overrides JSON unchanged.
           Case{"Horn", "morviksimulator_core::horn", "set_override called with unknown key: k"},
           Case{"Semaphore", "morviksimulator_core::semaphore", "set_override called with unknown key: k"},
           Case{"Final", "morviksimulator_core::final_", "Final: unknown override key k"},
           Case{"Scale", "morviksimulator_core::scale", "unknown override key: k"},
           Case{"Thermometer", "morviksimulator_core::thermometer", "unknown override key: k"},
           Case{"Other", "morviksimulator_core::other", "unknown override key: k"},
           Case{"Reservoir", "morviksimulator_core::reservoir", "unknown override key: k"},
           Case{"Conveyer3", "morviksimulator_core::conveyer3", "unknown override key: k"},
       }) {
    test::LogCapture logs;
    NodeEnum n = NodeEnum::from_type(c.kind, "N");
    const json before = n.get_overrides_json();
    n.set_override("k", Value::parse_str("1"));
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u) << c.kind;
    EXPECT_EQ(lines[0].level, "warning");
    EXPECT_EQ(lines[0].target, c.target);
    EXPECT_EQ(lines[0].message, c.message);
    EXPECT_EQ(n.get_overrides_json(), before) << c.kind;
  }
}

}  // namespace
}  // namespace msim
