/*
 * Holds the mixer's configuration side: the table of keyed fields, the renaming of legacy keys,
 * and the building of the three analog output curves. A plain mixer's init_from_dict copies the
 * entry, renames the legacy keys in the copy, patches the fields from it through the field table,
 * and then builds the runtime curves from the patched offsets and curves. A lifted mixer runs the
 * same rename and patch but never builds the curves, so its curves keep the identity defaults.
 */
#include "kinds/mixer/mixer.hpp"

#include "base/curve.hpp"
#include "base/log.hpp"

#include <array>
#include <iterator>
#include <string>
#include <utility>

namespace msim {
namespace {

// The generic patch walks these descriptors, so a Mixer member left out of this table is never set
// from an entry. The order here is the key order of the info "d" object.
constexpr auto kFields = std::to_array<FieldDesc<Mixer>>({
    field<&Mixer::open>("open"),
    field<&Mixer::open_cont>("open_cont"),
    field<&Mixer::_open_speed>("_open_speed"),
    field<&Mixer::opening_speed>("opening_speed"),
    field<&Mixer::closing_speed>("closing_speed"),
    field<&Mixer::pouring_speed>("pouring_speed"),
    field<&Mixer::opening_cont_speed>("opening_cont_speed"),
    field<&Mixer::closing_cont_speed>("closing_cont_speed"),
    field<&Mixer::pouring_cont_speed>("pouring_cont_speed"),
    field<&Mixer::accel>("accel"),
    field<&Mixer::decel>("decel"),
    field<&Mixer::is_running>("is_running"),
    field<&Mixer::start_time>("start_time"),
    field<&Mixer::stop_time>("stop_time"),
    field<&Mixer::start_duration>("start_duration"),
    field<&Mixer::stop_duration>("stop_duration"),
    field<&Mixer::start_timeout>("start_timeout"),
    field<&Mixer::rotation_ok>("rotation_ok"),
    field<&Mixer::solid_density>("solid_density"),
    field<&Mixer::liquid_density>("liquid_density"),
    field<&Mixer::concrete_density>("concrete_density"),
    field<&Mixer::mixing_ratio>("mixing_ratio"),
    field<&Mixer::mixing_speed>("mixing_speed"),
    field<&Mixer::volume>("volume"),
    field<&Mixer::consistency>("consistency"),
    field<&Mixer::consistency_offset>("consistency_offset"),
    field<&Mixer::consistency_curve>("consistency_curve"),
    field<&Mixer::moisture>("moisture"),
    field<&Mixer::moisture_offset>("moisture_offset"),
    field<&Mixer::moisture_curve>("moisture_curve"),
    field<&Mixer::level>("level"),
    field<&Mixer::level_curve>("level_curve"),
    field<&Mixer::is_cover_open>("is_cover_open"),
    field<&Mixer::is_safety_on>("is_safety_on"),
    field<&Mixer::is_motor_switch_off>("is_motor_switch_off"),
    field<&Mixer::is_lubricating>("is_lubricating"),
    field<&Mixer::_lubrication_pulse_counter>("_lubrication_pulse_counter"),
    field<&Mixer::is_washing_ready>("is_washing_ready"),
    field<&Mixer::washing_duration_short>("washing_duration_short"),
    field<&Mixer::washing_duration_long>("washing_duration_long"),
    field<&Mixer::inspection_flap_open>("inspection_flap_open"),
    field<&Mixer::hydraulic_bay>("hydraulic_bay"),
    field<&Mixer::cont_max_raw>("cont_max_raw"),
    field<&Mixer::cont_min_raw>("cont_min_raw"),
    field<&Mixer::sig_open>("sig_open"),
    field<&Mixer::sig_close>("sig_close"),
    field<&Mixer::sig_open_cont>("sig_open_cont"),
    field<&Mixer::sig_close_cont>("sig_close_cont"),
    field<&Mixer::sigs_is_open>("sigs_is_open"),
    field<&Mixer::sig_is_closed>("sig_is_closed"),
    field<&Mixer::sig_ai_cont>("sig_ai_cont"),
    field<&Mixer::sig_is_closed_cont>("sig_is_closed_cont"),
    field<&Mixer::sig_start>("sig_start"),
    field<&Mixer::sig_stop>("sig_stop"),
    field<&Mixer::sig_is_running>("sig_is_running"),
    field<&Mixer::sig_rotation_ok>("sig_rotation_ok"),
    field<&Mixer::sig_rotation_not_ok>("sig_rotation_not_ok"),
    field<&Mixer::sig_is_cover_open>("sig_is_cover_open"),
    field<&Mixer::sig_is_cover_closed>("sig_is_cover_closed"),
    field<&Mixer::sig_safety_on>("sig_safety_on"),
    field<&Mixer::sig_is_motor_switch_off>("sig_is_motor_switch_off"),
    field<&Mixer::sig_consistency>("sig_consistency"),
    field<&Mixer::sig_moisture>("sig_moisture"),
    field<&Mixer::sig_level>("sig_level"),
    field<&Mixer::sig_hydraulics_enable>("sig_hydraulics_enable"),
    field<&Mixer::sig_hydraulics_is_running>("sig_hydraulics_is_running"),
    field<&Mixer::sig_exhaust>("sig_exhaust"),
    field<&Mixer::sig_exhaust_is_running>("sig_exhaust_is_running"),
    field<&Mixer::sig_lubricate>("sig_lubricate"),
    field<&Mixer::sig_is_lubricating>("sig_is_lubricating"),
    field<&Mixer::sig_is_lubricating_pulse>("sig_is_lubricating_pulse"),
    field<&Mixer::sig_lubrication_ok>("sig_lubrication_ok"),
    field<&Mixer::sig_lubrication_malfunction>("sig_lubrication_malfunction"),
    field<&Mixer::sig_is_lubricant_level_low>("sig_is_lubricant_level_low"),
    field<&Mixer::sig_is_washing_ready>("sig_is_washing_ready"),
    field<&Mixer::sig_washing_start_short>("sig_washing_start_short"),
    field<&Mixer::sig_washing_start_long>("sig_washing_start_long"),
    field<&Mixer::sig_washing_stop>("sig_washing_stop"),
    field<&Mixer::sig_is_washing_running>("sig_is_washing_running"),
    field<&Mixer::sig_is_washing_running_short>("sig_is_washing_running_short"),
    field<&Mixer::sig_is_washing_running_long>("sig_is_washing_running_long"),
    field<&Mixer::sig_washing_malfunction>("sig_washing_malfunction"),
    field<&Mixer::sig_inspection_flap_open>("sig_inspection_flap_open"),
    field<&Mixer::sig_is_inspection_flap_closed>("sig_is_inspection_flap_closed"),
    field<&Mixer::sig_is_inspection_flap_open>("sig_is_inspection_flap_open"),
    field<&Mixer::sigs_filter_clean>("sigs_filter_clean"),
    field<&Mixer::sink>("sink"),
    field<&Mixer::scale>("scale"),
    field<&Mixer::_sig_washing_start_short_last>("_sig_washing_start_short_last"),
    field<&Mixer::_sig_washing_start_long_last>("_sig_washing_start_long_last"),
    field<&Mixer::_sig_washing_stop_last>("_sig_washing_stop_last"),
    field<&Mixer::_washing_to_go>("_washing_to_go"),
    field<&Mixer::_washing_cycle_type>("_washing_cycle_type"),
    field<&Mixer::_cont_direction>("_cont_direction"),
});

// Legacy key -> current key, applied in this order (two legacy names share `sig_exhaust`).
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kLegacyKeys{{
    {"sig_dedusting_fan_enable", "sig_exhaust"},
    {"sig_dedusting", "sig_exhaust"},
    {"sig_dedusting_fan_is_running", "sig_exhaust_is_running"},
    {"sigs_dedusting_valve", "sigs_filter_clean"},
}};

// Removes `key` from an object the way the structure tree does: the last member moves into the gap.
json take_member(json& obj, std::string_view key) {
  // Precondition: migrate_dict_json calls this only after finding `key`, so `obj` is not empty and
  // `last` is a real member. Example: taking "b" from {a, b, c, d} gives {a, d, c}, because "d" is
  // written where "b" stood and is skipped when the loop reaches it.
  json taken;
  json out = json::object();
  const auto last = std::prev(obj.end());
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) {
      taken = std::move(it.value());
      // When the taken key is itself the last member, nothing moves, and the loop simply drops it.
      if (it != last) out[last.key()] = std::move(last.value());
    } else if (it != last) {
      out[it.key()] = std::move(it.value());
    }
  }
  // The rebuilt object replaces the old one whole, so any iterator into `obj` is stale after this
  // call.
  obj = std::move(out);
  return taken;
}

// Builds the curve of an analog output; a configured curve without points is refused, and its
// output is then not written (inverting an empty curve has no answer).
std::optional<Curve> runtime_curve(std::string_view name, std::string_view key, const std::optional<Curve>& configured,
                                   Curve fallback) {
  // A curve that was never configured falls back to the curve built from the offset, or to the
  // identity for the level.
  if (!configured) return fallback;
  // A curve that is present but has no points yields nullopt, not the fallback, so the tick leaves
  // that output unwritten.
  if (configured->empty()) {
    mixer::log().warn("{}: {} has no points, its output is not written", name, key);
    return std::nullopt;
  }
  return *configured;
}

}  // namespace

namespace mixer {

spdlog::logger& log() { return logger("morviksimulator_core::mixer"); }

Curve identity_curve() { return Curve{{0.0, 0.0}, {8191.0, 1.0}}; }

void migrate_dict_json(json& entry) {
  if (!entry.is_object()) return;
  // Pairs are handled in table order and each pair searches the entry afresh, since take_member
  // rebuilds the object. If both legacy exhaust names are present, "sig_dedusting" is handled
  // second and its value stands in `sig_exhaust`.
  for (const auto& [legacy, current] : kLegacyKeys) {
    const auto it = entry.find(std::string(legacy));
    // A null legacy key stays where it is; the patch skips it as null.
    if (it == entry.end() || it->is_null()) continue;
    log().warn("found legacy {}, migrating to {}", legacy, current);
    // The value keeps the legacy key's old slot only briefly. The assignment below then replaces
    // any existing current key in place, or appends the current key at the end.
    json v = take_member(entry, legacy);
    entry[std::string(current)] = std::move(v);
  }
}

}  // namespace mixer

std::span<const FieldDesc<Mixer>> Mixer::fields() { return kFields; }

// Every field and slot keeps its default, and the runtime curves start as the identity.
Mixer Mixer::create(std::string_view /*name*/) { return Mixer{}; }

void Mixer::init_from_dict(std::string_view name, const json& entry) {
  // The structure tree keeps its legacy keys; only the copy is migrated.
  json copy = entry;
  mixer::migrate_dict_json(copy);
  // The patch must come after the migration so that the legacy values arrive under their current
  // keys. It must also come before the curve build, which reads the patched offsets and curves.
  patch_from_json_dict(name, copy);
  build_runtime_curves(name);
}

void Mixer::patch_from_json_dict(std::string_view name, const json& entry) {
  // All the key handling is done by the generic patch; this call only passes the mixer's table and
  // logger.
  msim::patch_from_json_dict<Mixer>(*this, fields(), name, entry, mixer::log());
}

void Mixer::build_runtime_curves(std::string_view name) {
  // One raw count is 1/8191 of full scale; the factor is computed once and multiplied.
  const double c = 1.0 / 8191.0;
  // The offset is read after patching. Changing `consistency_offset` or `moisture_offset` later
  // has no effect until this build runs again.
  _consistency_curve = runtime_curve(name, "consistency_curve", consistency_curve,
                                     curve::curve_from_offset_coefficient(consistency_offset, c));
  _moisture_curve =
      runtime_curve(name, "moisture_curve", moisture_curve, curve::curve_from_offset_coefficient(moisture_offset, c));
  // The level has no offset key: without a configured curve it reads raw counts straight over the
  // identity.
  _level_curve = runtime_curve(name, "level_curve", level_curve, mixer::identity_curve());
}

}  // namespace msim
