#pragma once
// Piecewise-linear curves: flow curves evaluated forward, calibration curves evaluated backward.
#include "base/value.hpp"

#include <cstdint>
#include <optional>

namespace msim::curve {

// The value at x: linear inside a segment, extrapolated linearly beyond both ends. The points are
// used in the order given (no sorting). Needs two points; with fewer it answers the single point's y,
// or 0.0 for an empty curve, so a bad curve can never read past the end.
double compute(const Curve& c, double x);

// The x at which the curve reaches y: the first segment containing y (the middle of a flat one), else
// the x of the lowest or highest point. One point gives 0.0; so does an empty curve.
double compute_inverse(const Curve& c, double y);

// The raw analog count at which a calibration curve reaches y: truncated toward zero, NaN as 0,
// limited to the analog range -8192..8191.
std::int64_t raw_count(const Curve& c, double y);

// [(0, (0 - offset) * coefficient), (8191, (8191 - offset) * coefficient)]
Curve curve_from_offset_coefficient(double offset, double coefficient);

// A calibration curve from a node's configuration, by the first rule that applies: the configured
// curve, the offset/coefficient pair, the full-scale range at raw 8191, the identity over 0..8191.
Curve build_curve_from_config(const std::optional<Curve>& configured, bool coefficient_given, double offset,
                              double coefficient, std::optional<double> range);

// Load-time checks for checked_field<>: a curve evaluated forward needs two points, a calibration
// curve at least one. They answer a decode reason so the field keeps its default with the usual warning.
DecodeError check_forward(const Curve& c);
DecodeError check_calibration(const Curve& c);

}  // namespace msim::curve
