// The calibration curve of the probes and the flowmeter: a configured curve, then a coefficient
// given in the entry, then a range, then the identity.
#include "kinds/density_probe.hpp"
#include "kinds/flowmeter.hpp"
#include "kinds/moisture_probe.hpp"
#include "kinds/node_enum.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace msim {
namespace {

const Curve kIdentity{{0, 0}, {8191, 8191}};

struct Case {
  const char* entry;
  Curve curve;
  const char* warning;  // nullptr: none; "{}" stands for the node name
};

const Case kCases[] = {
    {R"({})", kIdentity, nullptr},
    {R"({"offset": 100, "coefficient": 0.5})", {{0, -50}, {8191, 4045.5}}, nullptr},
    {R"({"offset": 1000, "coefficient": 0.25})", {{0, -250}, {8191, 1797.75}}, nullptr},
    {R"({"offset": 4096})", kIdentity, nullptr},  // an offset alone does nothing
    {R"({"coefficient": null, "range": 50})", {{0, 0}, {8191, 50}}, nullptr},
    {R"({"range": 100})", {{0, 0}, {8191, 100}}, nullptr},
    {R"({"offset": 0, "coefficient": null})", kIdentity, nullptr},
    {R"({"coefficient": 2, "range": 50})", {{0, 0}, {8191, 16382}}, nullptr},  // coefficient before range
    {R"({"curve": [[0, 1], [8191, 2]], "coefficient": 3, "range": 9})", {{0, 1}, {8191, 2}}, nullptr},
    {R"({"curve": [[5, 5]]})", {{5, 5}}, nullptr},
    {R"({"curve": [[10, 3], [0, 0], [20, 4]]})", {{10, 3}, {0, 0}, {20, 4}}, nullptr},  // kept as given
    // A refused coefficient still selects the offset-and-coefficient rule, with the coefficient 1.
    {R"({"coefficient": "x", "offset": 10})",
     {{0, -10}, {8191, 8181}},
     "patch_from_json {}: coefficient invalid type: string \"x\", expected f64"},
    // An empty curve is refused: the curve computed from the other keys stays.
    {R"({"curve": []})", kIdentity, "patch_from_json {}: curve invalid length 0, expected at least 1 point"},
    {R"({"curve": [], "offset": 100, "coefficient": 0.5})",
     {{0, -50}, {8191, 4045.5}},
     "patch_from_json {}: curve invalid length 0, expected at least 1 point"},
    {R"({"curve": [], "range": 20})",
     {{0, 0}, {8191, 20}},
     "patch_from_json {}: curve invalid length 0, expected at least 1 point"},
    {R"({"curve": [[0, 1], [2]]})", kIdentity, "patch_from_json {}: curve invalid length 1, expected a tuple of size 2"},
};

const Curve& curve_of(const NodeEnum& n) {
  if (const auto* d = n.get_if<DensityProbe>()) return d->_curve;
  if (const auto* m = n.get_if<MoistureProbe>()) return m->_curve;
  return n.get_if<Flowmeter>()->_curve;
}

TEST(MeasuringCalibration, PrecedenceOfTheCurveRules) {
  for (const char* kind : {"DensityProbe", "MoistureProbe", "Flowmeter"}) {
    for (const auto& c : kCases) {
      test::LogCapture log;
      NodeEnum n = NodeEnum::from_type(kind, "N");
      n.init_from_dict("N", json::parse(c.entry));
      EXPECT_EQ(curve_of(n), c.curve) << kind << " " << c.entry;
      const auto warnings = log.messages("warning");
      if (c.warning) {
        std::string expected = c.warning;
        expected.replace(expected.find("{}"), 2, "N");
        EXPECT_EQ(warnings, std::vector<std::string>{expected}) << kind << " " << c.entry;
      } else {
        EXPECT_TRUE(warnings.empty()) << kind << " " << c.entry;
      }
      // The report shows only a configured (and accepted) curve.
      const json info = n.get_info_json();
      const json& shown = info["d"]["curve"];
      const bool configured = json::parse(c.entry).contains("curve") && !c.warning;
      EXPECT_EQ(shown.is_null(), !configured) << kind << " " << c.entry;
    }
  }
}

TEST(MeasuringCalibration, AnEmptyCalibrationCannotReachTheStep) {
  // Even an empty curve forced past the entry check gives a count instead of reading past the end.
  for (const char* kind : {"DensityProbe", "MoistureProbe", "Flowmeter"}) {
    NodeEnum n = NodeEnum::from_type(kind, "N");
    n.init_from_dict("N", json::parse(R"({"sig": "AI", "_randomize": 0})"));
    std::visit([](auto& k) {
      if constexpr (requires { k._curve; }) k._curve.clear();
    }, n.variant());
    NodeMap nodes;
    const auto w = n.tick("N", nodes, 0.0, 0.1, {});
    EXPECT_EQ(w.at("AI"), 0) << kind;
  }
}

}  // namespace
}  // namespace msim
