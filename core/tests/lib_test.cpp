/*
 * Checks the small shared helpers against tables of inputs and expected results: the material
 * lookup by leading name, the Contents amount map and its arithmetic, the clamped random walk and
 * the saturating double-to-int64 conversion. Each case is labelled with its input.
 */
#include "base/lib.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace msim {
namespace {

using M = MaterialType;

TEST(MaterialType, FromPrefixedName) {
  struct Case {
    const char* name;
    std::optional<MaterialType> want;
  };
  // Matching is case-sensitive and needs a full type name at the start, and any suffix after it is
  // ignored, so "Cemen" and "aggregateBin1" match nothing.
  const Case cases[] = {
      {"Aggregate", M::Aggregate},   {"AggregateBin1", M::Aggregate}, {"aggregateBin1", std::nullopt},
      {"Wat", std::nullopt},         {"WaterAdditionalSilo", M::Water}, {"ConcreteSilo", M::Concrete},
      {"CementSilo2", M::Cement},    {"Admixture", M::Admixture},     {"", std::nullopt},
      {"Cemen", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(material_from_prefixed_name(c.name), c.want) << c.name;
}

TEST(Contents, EmptyTotalIsNegativeZero) {
  Contents c;
  EXPECT_EQ(c.total(), 0.0);
  // Negative zero compares equal to 0.0, so only the sign bit shows it.
  EXPECT_TRUE(std::signbit(c.total()));
  EXPECT_EQ(c.to_json().dump(), "{}");
}

TEST(Contents, ToGoTable) {
  struct Case {
    Contents from;
    double amount;
    Contents want;
  };
  // Worked: 30 and 10 total 40, so 8 takes a fifth of each, giving 6 and 2, and 100 is capped at
  // everything. With Cement at -10 the total is 20, so Aggregate is halved to 15 and the negative
  // entry comes back unchanged.
  const Case cases[] = {
      {{{M::Aggregate, 30}, {M::Cement, 10}}, 8, {{M::Aggregate, 6}, {M::Cement, 2}}},
      {{{M::Aggregate, 30}, {M::Cement, 10}}, 100, {{M::Aggregate, 30}, {M::Cement, 10}}},
      {{{M::Aggregate, 30}, {M::Cement, 10}}, 0, {{M::Aggregate, 0}, {M::Cement, 0}}},
      {{}, 5, {}},
      {{{M::Water, 0}}, 5, {}},
      {{{M::Aggregate, 30}, {M::Cement, -10}}, 10, {{M::Aggregate, 15}, {M::Cement, -10}}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.from.to_go(c.amount), c.want) << c.from.to_json().dump();
}

TEST(Contents, AddSubtractNeverClampOrRemove) {
  Contents a;
  a.subtract({{M::Water, 5}});
  EXPECT_EQ(a, (Contents{{M::Water, -5}}));
  Contents b{{M::Water, 3}};
  b.subtract({{M::Water, 5}});
  EXPECT_EQ(b, (Contents{{M::Water, -2}}));
  Contents c{{M::Water, 3}};
  c.add({});
  EXPECT_EQ(c, (Contents{{M::Water, 3}}));
  c.add({{M::Cement, 0}});
  EXPECT_TRUE(c.has(M::Cement));
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(c.multiplied(2), (Contents{{M::Water, 6}, {M::Cement, 0}}));
}

TEST(RandomWalk, BoundsAndDegenerateSteps) {
  double v = 5;
  // A zero in either of the last two arguments leaves only the clamp into the bounds: 50 becomes
  // 10, -3 becomes 0, and equal bounds pin 3 to 7.
  random_walk(v, 0, 10, 0, 1);
  EXPECT_EQ(v, 5);
  v = 50;
  random_walk(v, 0, 10, 0, 1);
  EXPECT_EQ(v, 10);
  v = 3;
  random_walk(v, 7, 7, 4, 1);
  EXPECT_EQ(v, 7);
  v = -3;
  random_walk(v, 0, 10, 100, 0);
  EXPECT_EQ(v, 0);
  for (int i = 0; i < 1000; ++i) {
    double w = 5;
    random_walk(w, 0, 10, 2, 0.5);
    EXPECT_GE(w, 4.5);
    EXPECT_LT(w, 5.5);
  }
  v = 5;
  random_walk(v, 10, 0, 2, 1);  // inverted bounds: skipped
  EXPECT_EQ(v, 5);
}

TEST(SaturatingI64, Table) {
  // Truncates toward zero, maps NaN to 0, and saturates both infinities and 2^63, which is one
  // past the int64 maximum.
  const std::pair<double, std::int64_t> cases[] = {
      {std::nan(""), 0},
      {2.9, 2},
      {-2.9, -2},
      {1e30, std::numeric_limits<std::int64_t>::max()},
      {-1e30, std::numeric_limits<std::int64_t>::min()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::int64_t>::max()},
      {9223372036854775808.0, std::numeric_limits<std::int64_t>::max()},
      {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
  };
  for (auto [in, want] : cases) EXPECT_EQ(saturating_i64(in), want) << in;
}

}  // namespace
}  // namespace msim
