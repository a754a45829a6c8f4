/*
 * Models a temperature that, when randomizing is enabled, drifts at random between a lower and an
 * upper bound on each tick. The temperature is reported on an optional signal through the inverse
 * of a calibration curve. init_from_dict patches the fields and then builds the curve from them,
 * so the curve reflects the configuration only after init runs. Overrides can replace the reported
 * temperature or the randomize switch.
 */
#include "kinds/thermometer.hpp"

#include "base/curve.hpp"
#include "base/log.hpp"

#include <algorithm>
#include <cmath>

namespace msim {

namespace {

spdlog::logger& log() { return logger("morviksimulator_core::thermometer"); }

// The curve key is accepted through check_calibration. The other keys are patched as given.
constexpr FieldDesc<Thermometer> kFields[] = {
    field<&Thermometer::offset>("offset"),
    field<&Thermometer::coefficient>("coefficient"),
    field<&Thermometer::_min>("_min"),
    field<&Thermometer::_max>("_max"),
    field<&Thermometer::_randomize>("_randomize"),
    field<&Thermometer::_random_range>("_random_range"),
    field<&Thermometer::value>("value"),
    field<&Thermometer::sig>("sig"),
    field<&Thermometer::range>("range"),
    checked_field<&Thermometer::curve, &curve::check_calibration>("curve"),
};

// Only the reported value and the randomize switch can be overridden.
constexpr SlotDesc<ThermometerOverrides> kSlots[] = {
    slot<&ThermometerOverrides::value>("value"),
    slot<&ThermometerOverrides::_randomize>("_randomize"),
};

}  // namespace

std::span<const FieldDesc<Thermometer>> Thermometer::fields() { return kFields; }
std::span<const SlotDesc<ThermometerOverrides>> Thermometer::slots() { return kSlots; }

Thermometer Thermometer::create(std::string_view) { return Thermometer{}; }

void Thermometer::init_from_dict(std::string_view name, const json& entry) {
  // Whether a coefficient was given is checked before patching, because afterwards a given 1.0
  // cannot be told apart from the default 1.0. A null entry counts as not given.
  const auto c = entry.find("coefficient");
  const bool coefficient_given = c != entry.end() && !c->is_null();
  patch_from_json_dict<Thermometer>(*this, fields(), name, entry, log());
  // _curve is rebuilt from the patched settings, so it must follow the patch step.
  _curve = curve::build_curve_from_config(curve, coefficient_given, offset, coefficient, range);
  // The negated test also catches NaN bounds. The bounds are only reported here and are not
  // changed.
  if (!(_min <= _max))
    log().warn("{}: _min {} is not at most _max {}, the temperature will not drift", name, _min, _max);
}

SignalWrites Thermometer::tick(std::string_view, NodeMap&, double, double dt, const SignalMap&) {
  // The walk moves the stored value, so while a value override is set the drift continues unseen
  // and appears once the override is cleared.
  if (get_randomize() != 0) random_walk(value, _min, _max, _random_range, dt);
  SignalWrites out;
  // Without a signal nothing is written, but the drift above has already happened.
  if (!sig) return out;
  const double x = curve::compute_inverse(_curve, get_value());
  // The curve output is cut to the range -8192 to 8191: 9000.4 becomes 8191 and -10000 becomes
  // -8192.
  const std::int64_t k = std::clamp<std::int64_t>(saturating_i64(x), -8192, 8191);
  out.insert_or_assign(*sig, k);
  return out;
}

void Thermometer::set_override(std::string_view key, const Value& v) {
  set_override_from_value(overrides, slots(), key, v, log());
}

// The info JSON holds only the configured keys. The built curve is not included.
json Thermometer::get_info_json() const {
  json out = json::object();
  out["d"] = fields_to_json(*this, fields());
  return out;
}

json Thermometer::get_overrides_json() const { return slots_to_json(overrides, slots()); }

}  // namespace msim
