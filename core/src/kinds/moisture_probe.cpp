/*
 * Models a moisture probe that passes material on to its sink and sends a moisture reading as a
 * raw count through a calibration curve. Configuration is decoded field by field from a JSON
 * entry, and then the curve is built once, either from the given curve or from offset, coefficient
 * and range. Each delivery through add_contents marks that material arrived. The next tick picks
 * the with-material or no-material reading to match and clears the mark, so a delivery must land
 * before the tick of the same step to count. While randomizing, both readings drift within their
 * own bounds.
 */
#include "kinds/moisture_probe.hpp"

#include "base/curve.hpp"
#include "base/log.hpp"
#include "kinds/node_enum.hpp"

#include <algorithm>
#include <array>

namespace msim {
namespace {

spdlog::logger& log() { return logger("morviksimulator_core::moistureprobe"); }

// These key texts serve both as the entry keys that patch_from_json_dict decodes and as the keys
// reported under "d".
constexpr auto kFields = std::to_array<FieldDesc<MoistureProbe>>({
    field<&MoistureProbe::offset>("offset"),
    field<&MoistureProbe::coefficient>("coefficient"),
    field<&MoistureProbe::_min>("_min"),
    field<&MoistureProbe::_max>("_max"),
    field<&MoistureProbe::_min_no_material>("_min_no_material"),
    field<&MoistureProbe::_max_no_material>("_max_no_material"),
    field<&MoistureProbe::_randomize>("_randomize"),
    field<&MoistureProbe::_random_range>("_random_range"),
    field<&MoistureProbe::value>("value"),
    field<&MoistureProbe::value_no_material>("value_no_material"),
    field<&MoistureProbe::sig>("sig"),
    field<&MoistureProbe::sink>("sink"),
    field<&MoistureProbe::range>("range"),
    // An empty curve cannot be inverted: refused, so the computed calibration stays.
    checked_field<&MoistureProbe::curve, &curve::check_calibration>("curve"),
});

constexpr auto kSlots = std::to_array<SlotDesc<MoistureProbeOverrides>>({
    slot<&MoistureProbeOverrides::value>("value"),
    slot<&MoistureProbeOverrides::value_no_material>("value_no_material"),
    slot<&MoistureProbeOverrides::_randomize>("_randomize"),
});

}  // namespace

std::span<const FieldDesc<MoistureProbe>> MoistureProbe::fields() { return kFields; }
std::span<const SlotDesc<MoistureProbeOverrides>> MoistureProbe::slots() { return kSlots; }

MoistureProbe MoistureProbe::create(std::string_view) { return MoistureProbe{}; }

void MoistureProbe::init_from_dict(std::string_view name, const json& entry) {
  // The entry decides, not the decoded field: a refused "coefficient" still selects that calibration.
  const auto c = entry.find("coefficient");
  // A key that is present but null counts as not given.
  const bool coefficient_given = c != entry.end() && !c->is_null();
  patch_from_json_dict(name, entry);
  // This runs after patching, so it reads the decoded values.
  _curve = curve::build_curve_from_config(curve, coefficient_given, offset, coefficient, range);
  warn_walk_bounds(log(), name, "_min", _min, "_max", _max, "value");
  warn_walk_bounds(log(), name, "_min_no_material", _min_no_material, "_max_no_material", _max_no_material,
                   "value_no_material");
}

void MoistureProbe::patch_from_json_dict(std::string_view name, const json& entry) {
  msim::patch_from_json_dict<MoistureProbe>(*this, fields(), name, entry, log());
}

Contents MoistureProbe::add_contents(NodeMap& nodes, const Contents& c) {
  if (c.total() > 0.0) _has_material = true;
  if (sink) return add_contents_to(nodes, *sink, c);
  return c;  // without a sink the probe takes everything and keeps nothing
}

SignalWrites MoistureProbe::tick(std::string_view, NodeMap&, double, double dt, const SignalMap&) {
  if (get_randomize() != 0) {
    // Both readings drift every step, including the one not currently being sent.
    random_walk(value, _min, _max, _random_range, dt);
    random_walk(value_no_material, _min_no_material, _max_no_material, _random_range, dt);
  }
  SignalWrites out;
  if (sig) {
    // Without a sink there is no material check, and value is always sent. With a sink, a step
    // without a delivery of positive total sends value_no_material instead.
    const double v = (_has_material || !sink) ? get_value() : get_value_no_material();
    out.insert_or_assign(*sig, curve::raw_count(_curve, v));
  }
  // Cleared on each tick, so the choice above reflects only deliveries since the previous tick.
  _has_material = false;
  return out;
}

void MoistureProbe::set_override(std::string_view key, const Value& v) {
  set_override_from_value(overrides, slots(), key, v, log());
}

json MoistureProbe::get_info_json() const {
  json out = json::object();
  out["d"] = fields_to_json(*this, fields());
  return out;
}

json MoistureProbe::get_overrides_json() const { return slots_to_json(overrides, slots()); }

}  // namespace msim
