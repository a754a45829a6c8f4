/*
 * Evaluates piecewise-linear curves of (x, y) points forward and backward, and builds calibration
 * curves spanning raw counts 0..8191. `raw_count` chains `compute_inverse` with `saturating_i64`
 * and a clamp to the analog range; the check functions return a reason string for too-short curves
 * and nothing otherwise.
 */
#include "base/curve.hpp"

#include "base/lib.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace msim::curve {

double compute(const Curve& c, double x) {
  const std::size_t n = c.size();
  if (n == 0) return 0.0;
  if (n == 1) return c[0].second;
  // Scan from the second-to-last point down: at or above x_(n-2) the last segment extrapolates.
  for (std::size_t k = n - 1; k-- > 0;) {
    // Example with points (0,0), (10,20), (20,30): x=25 matches at k=1, slope 1, giving 35; x=5
    // matches at k=0, slope 2, giving 10; x=-5 matches nothing and falls through to (-5-10)*2+20 =
    // -10.
    if (x >= c[k].first) {
      const auto [x0, y0] = c[k];
      const auto [x1, y1] = c[k + 1];
      const double slope = (y1 - y0) / (x1 - x0);
      return (x - x0) * slope + y0;
    }
  }
  // Below every segment start (or NaN): extrapolate along the first segment from its second point.
  const auto [x0, y0] = c[0];
  const auto [x1, y1] = c[1];
  const double slope = (y1 - y0) / (x1 - x0);
  return (x - x1) * slope + y1;
}

double compute_inverse(const Curve& c, double y) {
  const std::size_t n = c.size();
  if (n < 2) return 0.0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const auto [x0, y0] = c[i];
    const auto [x1, y1] = c[i + 1];
    // Both orders are tested so falling segments match too; a y equal to a shared point matches
    // the earlier segment.
    if ((y0 <= y && y <= y1) || (y1 <= y && y <= y0)) {
      const double slope = (y1 - y0) / (x1 - x0);
      // In a flat segment any x fits, so the midpoint is returned, which also avoids dividing by
      // zero: (2,5)-(6,5) gives 4 for y=5.
      if (slope == 0.0) return x0 + (x1 - x0) * 0.5;
      return x0 + (y - y0) / slope;
    }
  }
  // Outside the curve's range: no extrapolation, the x of the extreme point on that side.
  std::size_t lowest = 0, highest = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (c[i].second < c[lowest].second) lowest = i;
    if (c[i].second > c[highest].second) highest = i;
  }
  // Ties keep the first such point because only strict comparisons move the index; a NaN y fails
  // every comparison and gets the highest point's x.
  return y < c[lowest].second ? c[lowest].first : c[highest].first;
}

std::int64_t raw_count(const Curve& c, double y) {
  // The clamp bounds the converted value, so an inverse of 9000.7 ends as 8191 and one of -10000
  // as -8192.
  return std::clamp<std::int64_t>(saturating_i64(compute_inverse(c, y)), -8192, 8191);
}

Curve curve_from_offset_coefficient(double offset, double coefficient) {
  return {{0.0, (0.0 - offset) * coefficient}, {8191.0, (8191.0 - offset) * coefficient}};
}

Curve build_curve_from_config(const std::optional<Curve>& configured, bool coefficient_given, double offset,
                              double coefficient, std::optional<double> range) {
  if (configured) return *configured;
  if (coefficient_given) return curve_from_offset_coefficient(offset, coefficient);
  if (range) {
    // `d` is the value per raw count: range 100 gives the points (0,0) and (8191,100).
    const double d = *range / 8191.0;
    return {{0.0, 0.0 * d}, {8191.0, d * 8191.0}};
  }
  return {{0.0, 0.0}, {8191.0, 8191.0}};
}

DecodeError check_forward(const Curve& c) {
  if (c.size() >= 2) return std::nullopt;
  return fmt::format("invalid length {}, expected at least 2 points", c.size());
}

DecodeError check_calibration(const Curve& c) {
  if (!c.empty()) return std::nullopt;
  return std::string("invalid length 0, expected at least 1 point");
}

}  // namespace msim::curve
