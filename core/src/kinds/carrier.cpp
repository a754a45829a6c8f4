/*
 * Models a conveyor as a set of configured signals plus a belt of timed portions. Each `tick`
 * first settles run state, speed, flaps and grant from the inputs, then writes the status outputs,
 * then moves the belt clock and hands due portions to `sink`. Material enters through
 * `add_contents`, which stamps each portion with its fall-off time; `deliver` pops portions once
 * the clock has reached that time. The getters prefer an override slot when it holds a value, so
 * overrides change both the outputs and the belt.
 */
#include "kinds/carrier.hpp"

#include "base/log.hpp"
#include "kinds/gate.hpp"
#include "kinds/node_enum.hpp"

#include <array>
#include <cmath>

namespace msim {
namespace {

spdlog::logger& carrier_log() { return logger("morviksimulator_core::carrier"); }

// The order here is the order of the info "d" object, and this table is what both the JSON patch
// and `fields_to_json` walk, so a field missing from it can be neither configured nor reported.
constexpr auto kFields = std::to_array<FieldDesc<Carrier>>({
    field<&Carrier::name>("name"),
    field<&Carrier::sig_start>("sig_start"),
    field<&Carrier::sig_stop>("sig_stop"),
    field<&Carrier::sig_speed>("sig_speed"),
    field<&Carrier::sig_slow>("sig_slow"),
    field<&Carrier::sig_fast>("sig_fast"),
    field<&Carrier::sig_output_flap>("sig_output_flap"),
    field<&Carrier::sig_output_flap2>("sig_output_flap2"),
    field<&Carrier::sig_is_running>("sig_is_running"),
    field<&Carrier::sig_is_not_running>("sig_is_not_running"),
    field<&Carrier::sig_rotation_ok>("sig_rotation_ok"),
    field<&Carrier::sig_rotation_not_ok>("sig_rotation_not_ok"),
    field<&Carrier::sig_speed_in>("sig_speed_in"),
    field<&Carrier::sig_output_flap_is_open>("sig_output_flap_is_open"),
    field<&Carrier::sig_output_flap2_is_open>("sig_output_flap2_is_open"),
    field<&Carrier::sig_is_empty>("sig_is_empty"),
    field<&Carrier::sig_is_granted>("sig_is_granted"),
    field<&Carrier::sig_fuse_malfunction>("sig_fuse_malfunction"),
    field<&Carrier::sig_fuse_ok>("sig_fuse_ok"),
    field<&Carrier::sig_fuse_or_thermal_protection_malfunction>("sig_fuse_or_thermal_protection_malfunction"),
    field<&Carrier::sig_frequency_changer_malfunction>("sig_frequency_changer_malfunction"),
    field<&Carrier::sig_safety_rope_ok>("sig_safety_rope_ok"),
    field<&Carrier::sig_safety_rope_not_ok>("sig_safety_rope_not_ok"),
    field<&Carrier::sig_off_track>("sig_off_track"),
    field<&Carrier::is_running>("is_running"),
    field<&Carrier::is_empty>("is_empty"),
    field<&Carrier::speed>("speed"),
    field<&Carrier::speed_min>("speed_min"),
    field<&Carrier::rotation_ok>("rotation_ok"),
    field<&Carrier::output_flap>("output_flap"),
    field<&Carrier::output_flap2>("output_flap2"),
    field<&Carrier::output_flap_close_speed>("output_flap_close_speed"),
    field<&Carrier::output_flap_open_speed>("output_flap_open_speed"),
    field<&Carrier::sig_requirement>("sig_requirement"),
    field<&Carrier::is_granted>("is_granted"),
    field<&Carrier::length_sec>("length_sec"),
    field<&Carrier::scale>("scale"),
    field<&Carrier::sink>("sink"),
    field<&Carrier::sources>("sources"),
    field<&Carrier::amount>("amount"),
    field<&Carrier::t_falloff>("t_falloff"),
});

// Keys accepted by `set_override` and listed by `get_overrides_json`; the `capacity` slot only
// switches intake capping on, whatever value it holds.
constexpr auto kSlots = std::to_array<SlotDesc<CarrierOverrides>>({
    slot<&CarrierOverrides::is_running>("is_running"),
    slot<&CarrierOverrides::is_empty>("is_empty"),
    slot<&CarrierOverrides::speed>("speed"),
    slot<&CarrierOverrides::speed_min>("speed_min"),
    slot<&CarrierOverrides::rotation_ok>("rotation_ok"),
    slot<&CarrierOverrides::output_flap>("output_flap"),
    slot<&CarrierOverrides::output_flap2>("output_flap2"),
    slot<&CarrierOverrides::output_flap_close_speed>("output_flap_close_speed"),
    slot<&CarrierOverrides::output_flap_open_speed>("output_flap_open_speed"),
    slot<&CarrierOverrides::is_granted>("is_granted"),
    slot<&CarrierOverrides::fuse_malfunction>("fuse_malfunction"),
    slot<&CarrierOverrides::fuse_or_thermal_protection_malfunction>("fuse_or_thermal_protection_malfunction"),
    slot<&CarrierOverrides::frequency_changer_malfunction>("frequency_changer_malfunction"),
    slot<&CarrierOverrides::safety_rope_ok>("safety_rope_ok"),
    slot<&CarrierOverrides::off_track>("off_track"),
    slot<&CarrierOverrides::amount>("amount"),
    slot<&CarrierOverrides::capacity>("capacity"),
});

// Callers must first check that `sig` holds a name, because it is dereferenced without a check.
bool on(const SignalMap& io, const std::optional<std::string>& sig) { return io_read_i64(io, *sig) != 0; }

// An unconfigured output is never written; a second write to the same signal name in one step
// replaces the first.
void write(SignalWrites& out, const std::optional<std::string>& sig, std::int64_t v) {
  if (sig) out.insert_or_assign(*sig, v);
}

// JSON has no NaN or infinity, so such values are reported as null.
json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

}  // namespace

std::span<const FieldDesc<Carrier>> Carrier::fields() { return kFields; }
std::span<const SlotDesc<CarrierOverrides>> Carrier::slots() { return kSlots; }

// Only the name is set; every other member keeps its default until the entry is patched in.
Carrier Carrier::create(std::string_view node_name) {
  Carrier c;
  c.name = std::string(node_name);
  return c;
}

void Carrier::patch_from_json_dict(std::string_view node_name, const json& entry) {
  msim::patch_from_json_dict<Carrier>(*this, fields(), node_name, entry, carrier_log());
}

// ---------------------------------------------------------------- the step

void Carrier::run_control(std::string_view node_name, const SignalMap& io) {
  // A start that arrives while stopped wins over a stop in the same step.
  if (sig_start && !is_running && on(io, sig_start)) {
    carrier_log().info("{}: got start signal", node_name);
    is_running = true;
  } else if (sig_stop && is_running && on(io, sig_stop)) {
    carrier_log().info("{}: got stop signal", node_name);
    is_running = false;
  } else if (sig_start && !sig_stop && is_running && !on(io, sig_start)) {
    // Without a stop input the start input is a run level.
    carrier_log().info("{}: lost start signal", node_name);
    is_running = false;
  }
}

// The first matching wiring decides, in the order analog input, both step inputs, fast only, slow
// only, none.
void Carrier::compute_speed(const SignalMap& io) {
  if (sig_speed) {
    // The analog input alone decides; beyond its range the speed is not limited.
    const double m = get_speed_min();
    // Example: with `speed_min` 0.01 and an input of 2048 the speed is 0.01 + 0.99 * 0.5 = 0.505;
    // 4096 gives 1.0.
    speed = m + (1.0 - m) * io_read_f64(io, *sig_speed) / 4096.0;
  } else if (sig_slow && sig_fast) {
    // Fast wins over slow: fast on gives 1.0, slow alone gives 0.25, and neither gives 0.5.
    speed = on(io, sig_fast) ? 1.0 : (on(io, sig_slow) ? 0.25 : 0.5);
  } else if (sig_fast) {
    speed = on(io, sig_fast) ? 1.0 : 0.5;
  } else if (sig_slow) {
    speed = on(io, sig_slow) ? 0.5 : 1.0;
  } else {
    speed = 1.0;
  }
}

// A flap that has a command signal opens at the open speed while the command is on and closes
// otherwise. Example: open speed 1 and dt 0.1 move it 0.1 per step, so it reports open (at 0.9 or
// more) after nine steps. A flap with no command signal keeps its position.
void Carrier::move_flaps(double dt, const SignalMap& io) {
  const double open_speed = get_output_flap_open_speed();
  const double close_speed = get_output_flap_close_speed();
  auto move = [&](double& position, const std::optional<std::string>& command) {
    if (!command) return;
    position = clamp_opening(position + (on(io, command) ? open_speed * dt : -close_speed * dt));
  };
  move(output_flap, sig_output_flap);
  move(output_flap2, sig_output_flap2);
}

void Carrier::write_outputs(SignalWrites& out) {
  const bool running = get_is_running();
  write(out, sig_is_running, running ? 1 : 0);
  write(out, sig_is_not_running, running ? 0 : 1);
  const bool rotation = get_rotation_ok();
  write(out, sig_rotation_ok, rotation ? 1 : 0);
  write(out, sig_rotation_not_ok, rotation ? 0 : 1);
  // Scales the effective speed to 0..8191, and forces it to zero while stopped: 0.505 while
  // running gives round(4136.455) = 4136.
  if (sig_speed_in) write(out, sig_speed_in, saturating_i64(std::round(get_speed() * (running ? 1.0 : 0.0) * 8191.0)));
  write(out, sig_output_flap_is_open, get_output_flap() >= 0.9 ? 1 : 0);
  write(out, sig_output_flap2_is_open, get_output_flap2() >= 0.9 ? 1 : 0);
  // Recomputed on every step from the effective amount, so an `amount` override also moves this
  // output.
  is_empty = get_amount() <= 0.0;  // a NaN amount is not empty
  write(out, sig_is_empty, get_is_empty() ? 1 : 0);
  write(out, sig_is_granted, get_is_granted() ? 1 : 0);
  // The fault outputs come only from override slots and default to healthy: no fuse fault, and the
  // safety rope reads 1.
  const bool fuse_fault = overrides.fuse_malfunction.value_or(0) != 0;
  write(out, sig_fuse_malfunction, fuse_fault ? 1 : 0);
  write(out, sig_fuse_ok, fuse_fault ? 0 : 1);
  write(out, sig_fuse_or_thermal_protection_malfunction, overrides.fuse_or_thermal_protection_malfunction.value_or(0));
  write(out, sig_frequency_changer_malfunction, overrides.frequency_changer_malfunction.value_or(0));
  const std::int64_t rope = overrides.safety_rope_ok.value_or(1);
  write(out, sig_safety_rope_ok, rope);
  write(out, sig_safety_rope_not_ok, rope == 0 ? 1 : 0);
  write(out, sig_off_track, overrides.off_track.value_or(0));
}

SignalWrites Carrier::tick(std::string_view node_name, NodeMap& nodes, double /*now*/, double dt,
                           const SignalMap& io) {
  // The run state must be settled before `rotation_ok` copies it; the copy takes the stored flag,
  // not the override.
  run_control(node_name, io);
  rotation_ok = is_running;
  compute_speed(io);
  move_flaps(dt, io);
  // Without a requirement input the configured grant stays as it is.
  if (sig_requirement) is_granted = on(io, sig_requirement);

  // The outputs show the belt as it was before this step's delivery.
  SignalWrites out;
  write_outputs(out);

  // The belt clock moves only while the carrier effectively runs, scaled by speed: at speed 0.5 a
  // `length_sec` of 10 takes 20 seconds.
  if (get_is_running()) t_falloff += dt * get_speed();
  // Delivery comes after the outputs, so this step's hand-over shows only in the next step's
  // `sig_is_empty`.
  deliver(nodes);
  return out;
}

// ---------------------------------------------------------------- the belt

Contents Carrier::add_contents(const Contents& c) {
  // Example: a clock at 3 and a `length_sec` of 10 stamp the portion 13, so it falls off once
  // `t_falloff` reaches 13.
  const double t = t_falloff + length_sec;
  const double total = c.total();
  // Example: with the capacity slot set, an intake of 1500 is scaled by 999/1500, and `amount`
  // grows by 999.
  const bool capped = overrides.capacity.has_value() && total > kCappedIntake;
  Contents kept = capped ? c.multiplied(kCappedIntake / total) : c;
  // The snapshot is taken only when the belt is empty, which gives `deliver` the value to restore
  // once the belt empties again.
  if (portions.empty()) unloaded_amount = amount;
  // Material taken on while the clock stands still joins the same portion.
  if (!portions.empty() && portions.back().t == t)
    portions.back().contents.add(kept);
  else
    portions.push_back(Portion{t, kept});
  amount += capped ? kCappedIntake : total;
  return kept;
}

Contents Carrier::add_contents_as(std::string_view type_name, NodeMap& /*nodes*/, const Contents& c) {
  // An empty result tells the sender that nothing was kept, so a stopped screw refuses material
  // while a belt takes it even when stopped.
  if (type_name == "Screw" && !get_is_running()) return Contents{};
  return add_contents(c);
}

void Carrier::deliver(NodeMap& nodes) {
  // A portion is due once its stamp is not above the clock, which, because of the negated test,
  // also includes a NaN stamp.
  while (!portions.empty() && !(portions.front().t > t_falloff)) {
    Portion& head = portions.front();
    // The sink reports what it accepted; this may be only a part of the portion.
    const Contents accepted = add_contents_to(nodes, sink, head.contents);
    const double taken = accepted.total();
    if (!(taken > 0.0)) {
      // A sink that takes nothing (a stopped screw, a kind that keeps no material) would be
      // offered the same portion for ever: the portion waits for the next step instead. A
      // portion of nothing is done with after its one offer.
      if (!(head.contents.total() <= 0.0)) break;
      portions.pop_front();
    } else {
      // A partly taken portion stays at the front and is offered again in the same loop until the
      // sink takes nothing more.
      head.contents.subtract(accepted);
      if (head.contents.total() <= 0.0) portions.pop_front();
      amount -= taken;
    }
    // Restoring the snapshot drops any rounding that the additions and subtractions left in the
    // running total.
    if (portions.empty()) amount = unloaded_amount;
  }
}

// ---------------------------------------------------------------- overrides and reports

void Carrier::set_override(std::string_view key, const Value& v) {
  set_override_from_value(overrides, slots(), key, v, carrier_log());
}

json Carrier::get_info_json() const {
  json j = json::object();
  j["d"] = fields_to_json(*this, fields());
  // The effective amount, override included, sits beside the fields; if it is not finite it is
  // reported as null.
  j["amount"] = finite_or_null(get_amount());
  return j;
}

json Carrier::get_overrides_json() const { return slots_to_json(overrides, slots()); }

}  // namespace msim
