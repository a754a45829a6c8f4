/*
 * Computes a scale's weight on each step from the amounts of its registered source nodes, or from
 * an amount override. It converts weight minus tare to a raw count through the inverse of the
 * calibration curve, adds optional Gaussian noise and clamps the result to -8192..8191.
 * init_from_dict must run before tick, since it builds _curve from the curve, offset, coefficient
 * and range fields. A non-zero sig_tare input latches the current weight as the new tare.
 */
#include "kinds/scale.hpp"

#include "base/curve.hpp"
#include "base/log.hpp"
#include "kinds/node_enum.hpp"

#include <cmath>
#include <limits>
#include <random>

namespace msim {

namespace {

spdlog::logger& log() { return logger("morviksimulator_core::scale"); }

constexpr FieldDesc<Scale> kFields[] = {
    field<&Scale::tare>("tare"),
    field<&Scale::out_raw>("out_raw"),
    field<&Scale::noise_sigma>("noise_sigma"),
    field<&Scale::_amount_offset>("_amount_offset"),
    field<&Scale::offset>("offset"),
    field<&Scale::coefficient>("coefficient"),
    field<&Scale::sig>("sig"),
    field<&Scale::sig_tare>("sig_tare"),
    field<&Scale::range>("range"),
    checked_field<&Scale::curve, &curve::check_calibration>("curve"),
};

// The amount slot replaces the whole source sum, and the offset is not applied to it.
constexpr SlotDesc<ScaleOverrides> kSlots[] = {
    slot<&ScaleOverrides::tare>("tare"),
    slot<&ScaleOverrides::amount>("amount"),
    slot<&ScaleOverrides::out_raw>("out_raw"),
    slot<&ScaleOverrides::noise_sigma>("noise_sigma"),
    slot<&ScaleOverrides::_amount_offset>("_amount_offset"),
};

// The thread's generator as a standard URBG.
struct ThreadRng {
  using result_type = std::uint64_t;
  // min and max cover the full 64-bit range, so normal_distribution can draw from random_u64
  // directly.
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  result_type operator()() { return random_u64(); }
};

// A fresh distribution on each call, so no cached value carries from one draw to the next.
double standard_normal() {
  ThreadRng rng;
  std::normal_distribution<double> dist(0.0, 1.0);
  return dist(rng);
}

}  // namespace

std::span<const FieldDesc<Scale>> Scale::fields() { return kFields; }
std::span<const SlotDesc<ScaleOverrides>> Scale::slots() { return kSlots; }

Scale Scale::create(std::string_view) { return Scale{}; }

void Scale::init_from_dict(std::string_view name, const json& entry) {
  const auto c = entry.find("coefficient");
  // Checked before the patch, because afterwards coefficient holds a value (default 1.0) whether
  // or not it was given.
  const bool coefficient_given = c != entry.end() && !c->is_null();
  patch_from_json_dict<Scale>(*this, fields(), name, entry, log());
  // _curve is rebuilt from the patched fields, replacing the identity default.
  _curve = curve::build_curve_from_config(curve, coefficient_given, offset, coefficient, range);
}

SignalWrites Scale::tick(std::string_view, NodeMap& nodes, double, double, const SignalMap& io) {
  double w = 0.0;
  if (overrides.amount) {
    w = *overrides.amount;
  } else if (!sources.empty()) {
    // Source names missing from nodes are skipped. With no sources at all, the weight stays 0 and
    // the offset is not added.
    for (const auto& src : sources)
      if (auto it = nodes.find(src); it != nodes.end()) w += it->second.get_amount();
    w += get_amount_offset();
  }
  amount = w;

  if (sig_tare) {
    // Any non-zero tare input latches this step's weight. A tare override still wins in get_tare.
    if (auto it = io.find(*sig_tare); it != io.end() && it->second != 0) tare = w;
  }

  // A non-finite deviation (only reachable through the override) adds no noise.
  const double sigma = get_noise_sigma();
  // Noise is scaled to counts: a sigma of 0.01 gives a standard deviation of about 81.9 counts.
  const double noise = sigma == 0.0 || !std::isfinite(sigma) ? 0.0 : (0.0 + sigma * standard_normal()) * 8191.0;

  const double x = curve::compute_inverse(_curve, w - get_tare()) + noise;
  // NaN becomes 0, and other values are clamped: 9000 gives 8191, and -10000 gives -8192.
  const std::int64_t k = std::isnan(x) ? 0 : saturating_i64(std::fmin(std::fmax(x, -8192.0), 8191.0));
  // The computed count is stored even when the out_raw override is set; only the published signal
  // uses the override.
  out_raw = k;

  SignalWrites out;
  if (sig) out.insert_or_assign(*sig, overrides.out_raw.value_or(k));
  return out;
}

void Scale::set_override(std::string_view key, const Value& v) {
  set_override_from_value(overrides, slots(), key, v, log());
}

json Scale::get_info_json() const {
  json out = json::object();
  out["d"] = fields_to_json(*this, fields());
  out["amount"] = std::isfinite(amount) ? json(amount) : json(nullptr);
  return out;
}

json Scale::get_overrides_json() const { return slots_to_json(overrides, slots()); }

}  // namespace msim
