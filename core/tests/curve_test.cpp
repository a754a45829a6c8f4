#include "base/curve.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace msim {
namespace {

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

const Curve kIdentity{{0, 0}, {8191, 8191}};

TEST(CurveCompute, InterpolatesAndExtrapolatesBothSides) {
  struct Case {
    Curve c;
    double x;
    double want;
  };
  const Case cases[] = {
      {{{0, 0}, {1, 100}}, 0.5, 50},
      {{{0, 0}, {1, 100}}, 2, 200},
      {{{0, 0}, {1, 100}}, -1, -100},
      {{{0, 0}, {1, 10}, {2, 30}}, 1.5, 20},
      {{{0, 0}, {1, 10}, {2, 30}}, 1, 10},
      {{{0, 0}, {1, 10}, {2, 30}}, 3, 50},
      {{{0, 0}, {1, 10}, {2, 30}}, 0.5, 5},
      {{{0, 0}, {1, 10}, {2, 30}}, -1, -10},
      // Unsorted points: the scan from the second-to-last point decides the segment.
      {{{0, 0}, {2, 20}, {1, 5}}, 1.5, 15},
      {{{0, 0}, {2, 20}, {1, 5}}, 2.5, 27.5},
      // Below the first point: along the first segment, anchored at its second point.
      {{{10, 1}, {20, 3}, {30, 4}}, 0, -1},
      // Falling flow curve.
      {{{0, 8}, {1, 0}}, 0.25, 6},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(curve::compute(c.c, c.x), c.want) << c.x;
}

TEST(CurveCompute, NanAndDegenerateInputsStayInBounds) {
  // NaN selects no segment: extrapolation along the first one gives NaN.
  EXPECT_TRUE(std::isnan(curve::compute({{0, 0}, {1, 1}}, kNan)));
  // A vertical segment gives an infinite slope; x on its start gives NaN (0 * inf).
  EXPECT_TRUE(std::isnan(curve::compute({{0, 0}, {0, 1}}, 0)));
  // Too short for evaluation: a constant or 0, never a read past the end.
  EXPECT_EQ(curve::compute({{3, 7}}, 100), 7);
  EXPECT_EQ(curve::compute({}, 1), 0);
}

TEST(CurveComputeInverse, Table) {
  struct Case {
    Curve c;
    double y;
    double want;
  };
  const Case cases[] = {
      {kIdentity, 4000, 4000},
      {kIdentity, -5, 0},
      {kIdentity, 9000, 8191},
      {kIdentity, kInf, 8191},
      {kIdentity, -kInf, 0},
      // The first segment containing y wins, also at its end.
      {{{0, 0}, {10, 5}, {20, 5}, {30, 10}}, 5, 10},
      {{{0, 0}, {10, 5}, {20, 5}, {30, 10}}, 7.5, 25},
      // A flat segment at y answers its middle.
      {{{0, 5}, {10, 5}}, 5, 5},
      {{{0, 0}, {10, 5}, {20, 5}}, 5, 10},
      {{{0, 5}, {10, 5}, {20, 6}}, 5, 5},
      // No segment contains y: the first point with the lowest / highest y.
      {{{0, 5}, {10, 5}}, 6, 0},
      {{{0, 5}, {10, 5}}, 4, 0},
      {{{0, 3}, {10, 1}, {20, 1}, {30, 9}, {40, 9}}, 0, 10},
      {{{0, 3}, {10, 1}, {20, 1}, {30, 9}, {40, 9}}, 10, 30},
      // Falling curve.
      {{{0, 100}, {8191, 0}}, 25, 6143.25},
      {{{0, 100}, {8191, 0}}, 200, 0},
      {{{0, 100}, {8191, 0}}, -1, 8191},
      // A vertical segment answers its x.
      {{{0, 0}, {5, 0}, {5, 10}}, 4, 5},
      // A single point, or none, gives 0.
      {{{7, 7}}, 7, 0},
      {{{7, 7}}, 100, 0},
      {{}, 3, 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(curve::compute_inverse(c.c, c.y), c.want) << c.y;
}

TEST(CurveComputeInverse, NanCases) {
  // NaN is contained in no segment and is not below the lowest point: the highest point's x.
  EXPECT_EQ(curve::compute_inverse({{0, 0}, {10, 20}, {20, 5}}, kNan), 10);
  // Two identical points: 0 / 0 slope.
  EXPECT_TRUE(std::isnan(curve::compute_inverse({{1, 1}, {1, 1}}, 1)));
}

TEST(CurveBuild, FirstRuleThatApplies) {
  struct Case {
    std::optional<Curve> configured;
    bool coefficient_given;
    double offset, coefficient;
    std::optional<double> range;
    Curve want;
  };
  const Case cases[] = {
      {Curve{{1, 2}}, true, 100, 0.5, 50.0, Curve{{1, 2}}},
      {Curve{}, true, 100, 0.5, 50.0, Curve{}},
      {std::nullopt, true, 100, 0.5, 50.0, Curve{{0, -50}, {8191, 4045.5}}},
      {std::nullopt, true, 0, 0, std::nullopt, Curve{{0, 0}, {8191, 0}}},
      {std::nullopt, false, 100, 0.5, 50.0, Curve{{0, 0}, {8191, 50}}},
      {std::nullopt, false, 100, 0.5, std::nullopt, kIdentity},
  };
  for (const auto& c : cases) {
    const Curve got =
        curve::build_curve_from_config(c.configured, c.coefficient_given, c.offset, c.coefficient, c.range);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].first, c.want[k].first);
      EXPECT_EQ(got[k].second, c.want[k].second);
    }
  }
}

TEST(CurveBuild, RangeIsScaledThroughItsDivisionInDoublePrecision) {
  const Curve got = curve::build_curve_from_config(std::nullopt, false, 0, 1, 16383.0);
  ASSERT_EQ(got.size(), 2u);
  const double expected = (16383.0 / 8191.0) * 8191.0;
  EXPECT_EQ(got[1].second, expected);
  EXPECT_NE(got[1].second, 16383.0);  // off in the last bit
  EXPECT_EQ(got[1].first, 8191.0);
  EXPECT_EQ(got[0].second, 0.0);
}

TEST(CurveBuild, OffsetCoefficientTwoPointRule) {
  const double c = 1.0 / 8191.0;
  const Curve got = curve::curve_from_offset_coefficient(100, c);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Point{0, -100 * c}));
  EXPECT_EQ(got[1], (Point{8191, 8091 * c}));
}

TEST(CurveChecks, ForwardNeedsTwoPointsCalibrationOne) {
  EXPECT_EQ(curve::check_forward({}), "invalid length 0, expected at least 2 points");
  EXPECT_EQ(curve::check_forward({{0, 0}}), "invalid length 1, expected at least 2 points");
  EXPECT_EQ(curve::check_forward({{0, 0}, {1, 1}}), std::nullopt);
  EXPECT_EQ(curve::check_calibration({}), "invalid length 0, expected at least 1 point");
  EXPECT_EQ(curve::check_calibration({{0, 0}}), std::nullopt);
}

}  // namespace
}  // namespace msim
