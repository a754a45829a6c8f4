/*
 * Implements the density probe. Each delivery is forwarded to the sink and marks that material
 * passed. Each tick drifts the two configured densities, picks one by whether material passed,
 * converts it to a raw count through `_curve`, and may send flush water downstream.
 * `_has_material` is set by `add_contents` and cleared at the end of `tick`, so deliveries must
 * happen before the tick of the same step to count. `init_from_dict` builds `_curve` from the
 * decoded calibration keys, while a later patch alone does not rebuild it.
 */
#include "kinds/density_probe.hpp"

#include "base/curve.hpp"
#include "base/log.hpp"
#include "kinds/node_enum.hpp"

#include <algorithm>
#include <array>

namespace msim {
namespace {

spdlog::logger& log() { return logger("morviksimulator_core::densityprobe"); }

// The table gives the info "d" order and the keys accepted from config.
constexpr auto kFields = std::to_array<FieldDesc<DensityProbe>>({
    field<&DensityProbe::offset>("offset"),
    field<&DensityProbe::coefficient>("coefficient"),
    field<&DensityProbe::_min_material>("_min_material"),
    field<&DensityProbe::_max_material>("_max_material"),
    field<&DensityProbe::_min_no_material>("_min_no_material"),
    field<&DensityProbe::_max_no_material>("_max_no_material"),
    field<&DensityProbe::_randomize>("_randomize"),
    field<&DensityProbe::_random_range>("_random_range"),
    field<&DensityProbe::value>("value"),
    field<&DensityProbe::value_material>("value_material"),
    field<&DensityProbe::value_no_material>("value_no_material"),
    field<&DensityProbe::flush_speed>("flush_speed"),
    field<&DensityProbe::sig>("sig"),
    field<&DensityProbe::sig_flush>("sig_flush"),
    field<&DensityProbe::sink>("sink"),
    field<&DensityProbe::range>("range"),
    // An empty curve cannot be inverted: refused, so the computed calibration stays.
    checked_field<&DensityProbe::curve, &curve::check_calibration>("curve"),
});

constexpr auto kSlots = std::to_array<SlotDesc<DensityProbeOverrides>>({
    slot<&DensityProbeOverrides::value>("value"),
    slot<&DensityProbeOverrides::value_material>("value_material"),
    slot<&DensityProbeOverrides::value_no_material>("value_no_material"),
    slot<&DensityProbeOverrides::_randomize>("_randomize"),
    slot<&DensityProbeOverrides::flush_speed>("flush_speed"),
    slot<&DensityProbeOverrides::_do_flush>("_do_flush"),
});

}  // namespace

std::span<const FieldDesc<DensityProbe>> DensityProbe::fields() { return kFields; }
std::span<const SlotDesc<DensityProbeOverrides>> DensityProbe::slots() { return kSlots; }

DensityProbe DensityProbe::create(std::string_view) { return DensityProbe{}; }

void DensityProbe::init_from_dict(std::string_view name, const json& entry) {
  // The entry decides, not the decoded field: a refused "coefficient" still selects that calibration.
  const auto c = entry.find("coefficient");
  // A null "coefficient" counts as not given.
  const bool coefficient_given = c != entry.end() && !c->is_null();
  patch_from_json_dict(name, entry);
  // Runs after the patch so that it sees the decoded `offset`, `coefficient` and `range`.
  _curve = curve::build_curve_from_config(curve, coefficient_given, offset, coefficient, range);
  // Only warns; the bounds are kept as configured.
  warn_walk_bounds(log(), name, "_min_material", _min_material, "_max_material", _max_material, "value_material");
  warn_walk_bounds(log(), name, "_min_no_material", _min_no_material, "_max_no_material", _max_no_material,
                   "value_no_material");
}

void DensityProbe::patch_from_json_dict(std::string_view name, const json& entry) {
  msim::patch_from_json_dict<DensityProbe>(*this, fields(), name, entry, log());
}

Contents DensityProbe::add_contents(NodeMap& nodes, const Contents& c) {
  // A delivery with zero total does not count as material.
  if (c.total() > 0.0) _has_material = true;
  if (sink) return add_contents_to(nodes, *sink, c);
  return c;  // without a sink the probe takes everything and keeps nothing
}

SignalWrites DensityProbe::tick(std::string_view, NodeMap& nodes, double, double dt, const SignalMap& io) {
  // The walk moves the stored fields. A set `value_material` override masks it without stopping
  // it.
  if (get_randomize() != 0) {
    random_walk(value_material, _min_material, _max_material, _random_range, dt);
    random_walk(value_no_material, _min_no_material, _max_no_material, _random_range, dt);
  }
  // Without a sink, the probe always reports the material value. For example, with a sink and no
  // delivery since the last tick, it reports about 1.0005 by default.
  value = (_has_material || !sink) ? get_value_material() : get_value_no_material();

  SignalWrites out;
  // The `value` override beats the chosen density in the output, while `value` itself is still
  // updated.
  if (sig) out.insert_or_assign(*sig, curve::raw_count(_curve, get_value()));

  // The `_do_flush` override flushes even without a flush signal, but with no sink nothing is
  // flushed.
  const bool flush = (sig_flush && io_read_i64(io, *sig_flush) != 0) || overrides._do_flush.value_or(0) != 0;
  if (flush && sink) add_contents_to(nodes, *sink, Contents{{MaterialType::Water, dt * get_flush_speed()}});

  // Cleared after the reading, so each tick reflects only deliveries since the previous one.
  _has_material = false;
  return out;
}

void DensityProbe::set_override(std::string_view key, const Value& v) {
  set_override_from_value(overrides, slots(), key, v, log());
}

json DensityProbe::get_info_json() const {
  json out = json::object();
  out["d"] = fields_to_json(*this, fields());
  return out;
}

json DensityProbe::get_overrides_json() const { return slots_to_json(overrides, slots()); }

}  // namespace msim
