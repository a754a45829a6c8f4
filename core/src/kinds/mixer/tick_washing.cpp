// Lubrication feedback (running, stroke pulse, faults) and the timed short and long washing cycles.
#include "kinds/mixer/mixer.hpp"

#include <cmath>

namespace msim {

void Mixer::tick_lubrication_input(double dt, const SignalMap& io) {
  if (sig_lubricate) is_lubricating = io_read_i64(io, *sig_lubricate);
  // The pump's stroke counter runs on the field, so an override shows lubrication without
  // producing pulses.
  if (is_lubricating != 0) _lubrication_pulse_counter += dt;
}

void Mixer::write_lubrication_outputs(SignalWrites& out) {
  if (sig_is_lubricating) out.insert_or_assign(*sig_is_lubricating, get_is_lubricating() != 0 ? 1 : 0);
  // On for the first second of every two seconds of lubrication; holds while lubrication is off.
  if (sig_is_lubricating_pulse)
    out.insert_or_assign(*sig_is_lubricating_pulse, std::fmod(_lubrication_pulse_counter, 2.0) < 1.0 ? 1 : 0);
  const bool malfunction = get_is_lubrication_malfunction() != 0;
  if (sig_lubrication_ok) out.insert_or_assign(*sig_lubrication_ok, malfunction ? 0 : 1);
  if (sig_lubrication_malfunction) out.insert_or_assign(*sig_lubrication_malfunction, malfunction ? 1 : 0);
  if (sig_is_lubricant_level_low)
    out.insert_or_assign(*sig_is_lubricant_level_low, get_is_lubricant_level_low() != 0 ? 1 : 0);
  if (sig_is_washing_ready) out.insert_or_assign(*sig_is_washing_ready, get_is_washing_ready() != 0 ? 1 : 0);
}

void Mixer::tick_washing(double dt, const SignalMap& io, SignalWrites& out) {
  auto& log = mixer::log();
  // An edge is a change to exactly 1; any change is remembered so that 0 -> 2 -> 1 still counts.
  auto edge = [&](const std::optional<std::string>& sig, std::int64_t& last) {
    if (!sig) return false;
    const std::int64_t v = io_read_i64(io, *sig);
    if (v == last) return false;
    last = v;
    return v == 1;
  };
  // Start short, start long, stop: the later one wins within a step.
  if (edge(sig_washing_start_short, _sig_washing_start_short_last)) {
    log.debug("detected rising edge on sig_washing_start_short {}", *sig_washing_start_short);
    _washing_to_go = get_washing_duration_short();
    _washing_cycle_type = WashingCycleType::Short;
  }
  if (edge(sig_washing_start_long, _sig_washing_start_long_last)) {
    log.debug("detected rising edge on sig_washing_start_long {}", *sig_washing_start_long);
    _washing_to_go = get_washing_duration_long();
    _washing_cycle_type = WashingCycleType::Long;
  }
  if (edge(sig_washing_stop, _sig_washing_stop_last)) {
    log.debug("detected rising edge on sig_washing_stop {}", *sig_washing_stop);
    _washing_to_go.reset();
  }

  std::int64_t running = 0;
  if (_washing_to_go) {
    *_washing_to_go -= dt;
    running = 1;
    // A NaN countdown is neither left nor over: the cycle keeps running.
    if (*_washing_to_go <= 0.0) {
      _washing_to_go.reset();
      running = 0;
    }
  }

  const auto& o = overrides;
  const bool short_runs = _washing_to_go && _washing_cycle_type == WashingCycleType::Short;
  const bool long_runs = _washing_to_go && _washing_cycle_type == WashingCycleType::Long;
  if (sig_is_washing_running) out.insert_or_assign(*sig_is_washing_running, o.is_washing_running.value_or(running));
  if (sig_is_washing_running_short)
    out.insert_or_assign(*sig_is_washing_running_short, o.is_washing_running_short.value_or(short_runs ? 1 : 0));
  if (sig_is_washing_running_long)
    out.insert_or_assign(*sig_is_washing_running_long, o.is_washing_running_long.value_or(long_runs ? 1 : 0));
  if (sig_washing_malfunction) out.insert_or_assign(*sig_washing_malfunction, get_washing_malfunction());
}

}  // namespace msim
