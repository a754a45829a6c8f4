#pragma once
// Concrete mixer: takes material from the plant, mixes solids and liquids into concrete while the
// motor runs, discharges through a positioned gate and a continuous gate, and answers the control
// system with its run, gate, measurement, lubrication and washing feedback.
//
// Files: mixer.hpp (record), config.cpp (defaults, migration, configuration, runtime curves),
// overrides.cpp (slots), report.cpp (info JSON), tick*.cpp (the step).
#include "base/lib.hpp"
#include "base/value.hpp"
#include "kinds/simnode.hpp"

#include <spdlog/logger.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace msim {

enum class WashingCycleType { Short, Long };

template <>
struct EnumNames<WashingCycleType> {
  static constexpr std::array<std::string_view, 2> names{"Short", "Long"};
};

// Per-switch forced states of the discharge gate's position switches (never set by a request).
using SwitchStates = std::vector<std::optional<std::int64_t>>;

struct MixerOverrides {
  std::optional<double> open;
  std::optional<double> bay_creep_speed;
  std::optional<double> opening_speed;
  std::optional<double> closing_speed;
  std::optional<double> bay_cont_creep_speed;
  std::optional<double> opening_cont_speed;
  std::optional<double> closing_cont_speed;
  std::optional<double> accel;
  std::optional<double> decel;
  std::optional<std::int64_t> sig_is_closed_state;
  std::optional<SwitchStates> sigs_is_open_state;
  std::optional<double> open_cont;
  std::optional<std::int64_t> sig_is_closed_cont_state;
  std::optional<std::int64_t> is_running;
  std::optional<double> level;
  std::optional<std::int64_t> is_cover_open;
  std::optional<std::int64_t> is_safety_on;
  std::optional<std::int64_t> is_motor_switch_off;
  std::optional<std::int64_t> rotation_ok;
  std::optional<double> consistency;
  std::optional<double> moisture;
  std::optional<std::int64_t> is_lubricating;
  std::optional<std::int64_t> is_lubrication_malfunction;
  std::optional<std::int64_t> is_lubricant_level_low;
  std::optional<std::int64_t> is_washing_ready;
  std::optional<double> washing_duration_short;
  std::optional<double> washing_duration_long;
  std::optional<std::int64_t> is_washing_running;
  std::optional<std::int64_t> is_washing_running_short;
  std::optional<std::int64_t> is_washing_running_long;
  std::optional<std::int64_t> washing_malfunction;
  std::optional<double> inspection_flap_open;
};

namespace mixer {
// The logger of the mixer's target, "morviksimulator_core::mixer".
spdlog::logger& log();
// The identity over the analog range, [(0, 0), (8191, 1)].
Curve identity_curve();
// Renames the legacy keys of a node entry in place (with a warning each).
void migrate_dict_json(json& entry);
}  // namespace mixer

struct Mixer {
  // Configuration keys, in info "d" order. Every field is a key, the tick's state included.
  double open = 0.0;
  double open_cont = 0.0;
  double _open_speed = 0.0;
  double opening_speed = 0.4;
  double closing_speed = 0.4;
  double pouring_speed = 200.0;
  double opening_cont_speed = 0.2;
  double closing_cont_speed = 0.2;
  double pouring_cont_speed = 100.0;
  double accel = 10.0;
  double decel = 10.0;
  std::int64_t is_running = 0;
  std::optional<double> start_time;
  std::optional<double> stop_time;
  double start_duration = 3.0;
  double stop_duration = 1.0;
  double start_timeout = 5.0;
  std::int64_t rotation_ok = 0;
  double solid_density = 2500.0;
  double liquid_density = 1000.0;
  double concrete_density = 2300.0;
  double mixing_ratio = 20.0;
  double mixing_speed = 4.0;
  double volume = 0.0;
  double consistency = 0.0;
  double consistency_offset = 0.0;
  std::optional<Curve> consistency_curve;
  double moisture = 0.0;
  double moisture_offset = 0.0;
  std::optional<Curve> moisture_curve;
  double level = 0.0;
  std::optional<Curve> level_curve;
  std::int64_t is_cover_open = 0;
  std::int64_t is_safety_on = 1;
  std::int64_t is_motor_switch_off = 0;
  std::int64_t is_lubricating = 0;
  double _lubrication_pulse_counter = 0.0;
  std::int64_t is_washing_ready = 1;
  double washing_duration_short = 300.0;
  double washing_duration_long = 600.0;
  double inspection_flap_open = 0.0;
  std::optional<std::int64_t> hydraulic_bay;
  std::optional<double> cont_max_raw;
  std::optional<double> cont_min_raw;
  std::optional<std::string> sig_open;
  std::optional<std::string> sig_close;
  std::optional<std::string> sig_open_cont;
  std::optional<std::string> sig_close_cont;
  std::optional<TextList> sigs_is_open;
  std::optional<std::string> sig_is_closed;
  std::optional<std::string> sig_ai_cont;
  std::optional<std::string> sig_is_closed_cont;
  std::optional<std::string> sig_start;
  std::optional<std::string> sig_stop;
  std::optional<std::string> sig_is_running;
  std::optional<std::string> sig_rotation_ok;
  std::optional<std::string> sig_rotation_not_ok;
  std::optional<std::string> sig_is_cover_open;
  std::optional<std::string> sig_is_cover_closed;
  std::optional<std::string> sig_safety_on;
  std::optional<std::string> sig_is_motor_switch_off;
  std::optional<std::string> sig_consistency;
  std::optional<std::string> sig_moisture;
  std::optional<std::string> sig_level;
  std::optional<std::string> sig_hydraulics_enable;
  std::optional<std::string> sig_hydraulics_is_running;
  std::optional<std::string> sig_exhaust;
  std::optional<std::string> sig_exhaust_is_running;
  std::optional<std::string> sig_lubricate;
  std::optional<std::string> sig_is_lubricating;
  std::optional<std::string> sig_is_lubricating_pulse;
  std::optional<std::string> sig_lubrication_ok;
  std::optional<std::string> sig_lubrication_malfunction;
  std::optional<std::string> sig_is_lubricant_level_low;
  std::optional<std::string> sig_is_washing_ready;
  std::optional<std::string> sig_washing_start_short;
  std::optional<std::string> sig_washing_start_long;
  std::optional<std::string> sig_washing_stop;
  std::optional<std::string> sig_is_washing_running;
  std::optional<std::string> sig_is_washing_running_short;
  std::optional<std::string> sig_is_washing_running_long;
  std::optional<std::string> sig_washing_malfunction;
  std::optional<std::string> sig_inspection_flap_open;
  std::optional<std::string> sig_is_inspection_flap_closed;
  std::optional<std::string> sig_is_inspection_flap_open;
  std::optional<TextList> sigs_filter_clean;
  std::string sink;
  std::optional<std::string> scale;
  std::int64_t _sig_washing_start_short_last = 0;
  std::int64_t _sig_washing_start_long_last = 0;
  std::int64_t _sig_washing_stop_last = 0;
  std::optional<double> _washing_to_go = 0.0;
  WashingCycleType _washing_cycle_type = WashingCycleType::Short;
  std::optional<std::string> _cont_direction;

  // Runtime state without a key.
  MixerOverrides overrides;
  // Raw <-> value curves of the three analog outputs, fixed at configuration. Empty (nullopt) when
  // the configured curve had no points: the tick must then write nothing to that output, since
  // inverting a curve without points has no answer. Test before use:
  //   if (sig_level && _level_curve) out[*sig_level] = ... curve::compute_inverse(*_level_curve, ...)
  std::optional<Curve> _consistency_curve = mixer::identity_curve();
  std::optional<Curve> _moisture_curve = mixer::identity_curve();
  std::optional<Curve> _level_curve = mixer::identity_curve();
  Contents contents;

  static std::span<const FieldDesc<Mixer>> fields();
  static std::span<const SlotDesc<MixerOverrides>> slots();

  // A mixer with every default; the name is not kept.
  static Mixer create(std::string_view name);
  // Migrates a copy of the entry, applies it and builds the runtime curves.
  void init_from_dict(std::string_view name, const json& entry);
  // The entry's keys alone (no migration, no runtime curves): also what a lifted mixer uses.
  void patch_from_json_dict(std::string_view name, const json& entry);
  SignalWrites tick(std::string_view name, NodeMap& nodes, double now, double dt, const SignalMap& io);
  // The mixer takes every delivery whole, running or not.
  Contents add_contents(NodeMap& /*nodes*/, const Contents& c) {
    contents.add(c);
    return c;
  }

  double get_amount() const { return contents.total(); }
  std::optional<std::string> get_sink() const { return sink; }
  std::optional<std::string> get_scale() const { return scale; }
  void set_override(std::string_view key, const Value& v);
  // {"d": serialize(), "amount": total of the contents}.
  json get_info_json() const;
  // The keyed fields as the "d" object.
  json serialize() const;
  json get_overrides_json() const;

  // Effective values: the override slot while set, else the field.
  double get_open() const { return overrides.open.value_or(open); }
  double get_opening_speed() const { return overrides.opening_speed.value_or(opening_speed); }
  double get_closing_speed() const { return overrides.closing_speed.value_or(closing_speed); }
  double get_opening_cont_speed() const { return overrides.opening_cont_speed.value_or(opening_cont_speed); }
  double get_closing_cont_speed() const { return overrides.closing_cont_speed.value_or(closing_cont_speed); }
  double get_accel() const { return overrides.accel.value_or(accel); }
  double get_decel() const { return overrides.decel.value_or(decel); }
  double get_open_cont() const { return overrides.open_cont.value_or(open_cont); }
  std::int64_t get_is_running() const { return overrides.is_running.value_or(is_running); }
  double get_level() const { return overrides.level.value_or(level); }
  std::int64_t get_is_cover_open() const { return overrides.is_cover_open.value_or(is_cover_open); }
  std::int64_t get_is_safety_on() const { return overrides.is_safety_on.value_or(is_safety_on); }
  std::int64_t get_is_motor_switch_off() const {
    return overrides.is_motor_switch_off.value_or(is_motor_switch_off);
  }
  std::int64_t get_rotation_ok() const { return overrides.rotation_ok.value_or(rotation_ok); }
  double get_consistency() const { return overrides.consistency.value_or(consistency); }
  double get_moisture() const { return overrides.moisture.value_or(moisture); }
  std::int64_t get_is_lubricating() const { return overrides.is_lubricating.value_or(is_lubricating); }
  std::int64_t get_is_washing_ready() const { return overrides.is_washing_ready.value_or(is_washing_ready); }
  double get_washing_duration_short() const {
    return overrides.washing_duration_short.value_or(washing_duration_short);
  }
  double get_washing_duration_long() const { return overrides.washing_duration_long.value_or(washing_duration_long); }
  double get_inspection_flap_open() const { return overrides.inspection_flap_open.value_or(inspection_flap_open); }
  // Slots without a field: 0 while empty.
  double get_bay_creep_speed() const { return overrides.bay_creep_speed.value_or(0.0); }
  double get_bay_cont_creep_speed() const { return overrides.bay_cont_creep_speed.value_or(0.0); }
  std::int64_t get_is_lubrication_malfunction() const { return overrides.is_lubrication_malfunction.value_or(0); }
  std::int64_t get_is_lubricant_level_low() const { return overrides.is_lubricant_level_low.value_or(0); }
  std::int64_t get_washing_malfunction() const { return overrides.washing_malfunction.value_or(0); }

  // Runtime curves from the configured curves or offsets (see the runtime-curve fields above).
  void build_runtime_curves(std::string_view name);

  // Sub-steps of the step, in their order (tick*.cpp); each writes into `out`.
  void tick_mixer(std::string_view name, NodeMap& nodes, double now, double dt, const SignalMap& io,
                  SignalWrites& out);
  void tick_lubrication_input(double dt, const SignalMap& io);
  void tick_inspection_flap(const SignalMap& io, SignalWrites& out);
  void tick_motor(std::string_view name, double now, const SignalMap& io, SignalWrites& out);
  void tick_bay(double dt, const SignalMap& io, SignalWrites& out);
  void tick_bay_cont(double dt, const SignalMap& io, SignalWrites& out);
  void tick_bay_common(NodeMap& nodes, double dt);
  void tick_mixing(double dt);
  void tick_measurements();
  void write_status_outputs(SignalWrites& out);
  void write_measurement_outputs(SignalWrites& out);
  void write_hydraulics_exhaust_outputs(const SignalMap& io, SignalWrites& out);
  void write_lubrication_outputs(SignalWrites& out);
  void tick_washing(double dt, const SignalMap& io, SignalWrites& out);
  // Measurements from the contents.
  double calc_consistency() const;
  double calc_moisture() const;
  double calc_level() const;
};

}  // namespace msim
