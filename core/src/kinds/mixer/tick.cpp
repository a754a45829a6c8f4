// The mixer's step: the fixed order of its sub-steps, the inspection flap and the plain status
// outputs. The sub-steps themselves live in tick_motor.cpp, tick_gates.cpp, tick_mixing.cpp and
// tick_washing.cpp.
#include "kinds/mixer/mixer.hpp"

namespace msim {

SignalWrites Mixer::tick(std::string_view name, NodeMap& nodes, double now, double dt, const SignalMap& io) {
  SignalWrites out;
  tick_mixer(name, nodes, now, dt, io, out);
  return out;
}

void Mixer::tick_mixer(std::string_view name, NodeMap& nodes, double now, double dt, const SignalMap& io,
                       SignalWrites& out) {
  tick_lubrication_input(dt, io);
  tick_inspection_flap(io, out);
  tick_motor(name, now, io, out);
  if (sig_open) tick_bay(dt, io, out);
  if (sig_open_cont) tick_bay_cont(dt, io, out);
  tick_bay_common(nodes, dt);
  tick_mixing(dt);
  tick_measurements();
  write_status_outputs(out);
  write_measurement_outputs(out);
  write_hydraulics_exhaust_outputs(io, out);
  write_lubrication_outputs(out);
  tick_washing(dt, io, out);
}

void Mixer::tick_inspection_flap(const SignalMap& io, SignalWrites& out) {
  if (sig_inspection_flap_open) inspection_flap_open = io_read_f64(io, *sig_inspection_flap_open);
  // Only the two end values count; anything between (or beyond) shows neither switch.
  const double flap = get_inspection_flap_open();
  if (sig_is_inspection_flap_closed) out.insert_or_assign(*sig_is_inspection_flap_closed, flap == 0.0 ? 1 : 0);
  if (sig_is_inspection_flap_open) out.insert_or_assign(*sig_is_inspection_flap_open, flap == 1.0 ? 1 : 0);
}

void Mixer::write_status_outputs(SignalWrites& out) {
  const std::int64_t cover_open = get_is_cover_open();
  if (sig_is_cover_open) out.insert_or_assign(*sig_is_cover_open, cover_open);
  if (sig_is_cover_closed) out.insert_or_assign(*sig_is_cover_closed, cover_open == 0 ? 1 : 0);
  if (sig_safety_on) out.insert_or_assign(*sig_safety_on, get_is_safety_on() != 0 ? 1 : 0);
  if (sig_is_motor_switch_off) out.insert_or_assign(*sig_is_motor_switch_off, get_is_motor_switch_off());
}

void Mixer::write_hydraulics_exhaust_outputs(const SignalMap& io, SignalWrites& out) {
  // Each feedback mirrors its command. Without the command there is nothing to mirror, and
  // writing a constant 0 would pretend a stopped machine; such a feedback stays unwritten.
  if (sig_hydraulics_is_running && sig_hydraulics_enable)
    out.insert_or_assign(*sig_hydraulics_is_running, io_read_i64(io, *sig_hydraulics_enable));
  if (sig_exhaust_is_running && sig_exhaust) out.insert_or_assign(*sig_exhaust_is_running, io_read_i64(io, *sig_exhaust));
}

}  // namespace msim
