/*
 * Implements the chute, which keeps no material of its own. Configuration keys come in through the
 * field table, and runtime overrides through the slot table. Each delivery is handed straight to
 * the sink. Each tick moves the stored `extend` position by the gate command, writes the two
 * end-position outputs, and, while the flush signal is on, adds water to the sink. `step_actuator`
 * works only on its arguments, so it holds none of the chute's state.
 */
#include "kinds/chute.hpp"

#include "base/log.hpp"
#include "kinds/gate.hpp"
#include "kinds/node_enum.hpp"

#include <algorithm>
#include <array>

namespace msim {
namespace {

spdlog::logger& chute_log() { return logger("morviksimulator_core::chute"); }

// `patch_from_json_dict` and `get_info_json` are both given this table, so a member missing from
// it is neither read from config nor reported. `sources` and `overrides` are not in it.
constexpr auto kFields = std::to_array<FieldDesc<Chute>>({
    field<&Chute::extend>("extend"),
    field<&Chute::extend_speed>("extend_speed"),
    field<&Chute::unextend_speed>("unextend_speed"),
    field<&Chute::flush_speed>("flush_speed"),
    field<&Chute::sig_extend>("sig_extend"),
    field<&Chute::sig_unextend>("sig_unextend"),
    field<&Chute::sig_flush>("sig_flush"),
    field<&Chute::sig_is_extended>("sig_is_extended"),
    field<&Chute::sig_is_unextended>("sig_is_unextended"),
    field<&Chute::sink>("sink"),
    field<&Chute::scale>("scale"),
});

// These are the keys that `set_override` accepts. No slot names a signal or the sink.
constexpr auto kSlots = std::to_array<SlotDesc<ChuteOverrides>>({
    slot<&ChuteOverrides::extend>("extend"),
    slot<&ChuteOverrides::extend_speed>("extend_speed"),
    slot<&ChuteOverrides::unextend_speed>("unextend_speed"),
    slot<&ChuteOverrides::sig_is_extended_state>("sig_is_extended_state"),
    slot<&ChuteOverrides::sig_is_unextended_state>("sig_is_unextended_state"),
    slot<&ChuteOverrides::flush_speed>("flush_speed"),
});

}  // namespace

// `position` is written back through the reference. For example, with `extend_speed` 0.3 and `dt`
// 0.5, an Open step adds 0.15, so 0.9 becomes 1.05 and is clamped to 1.0.
void step_actuator(double& position, std::optional<double> position_slot, double extend_speed, double unextend_speed,
                   const ActuatorSignals& s, double dt, const SignalMap& io, SignalWrites& out) {
  // The actuator follows the same command table as a two-signal gate.
  switch (gate_decision(s.sig_extend, s.sig_unextend, io)) {
    case GateMove::Open: position += extend_speed * dt; break;
    case GateMove::Close: position -= unextend_speed * dt; break;
    case GateMove::Hold: break;
  }
  // Limited also while holding, so a configured position outside [0, 1] is brought within it.
  position = std::min(1.0, std::max(0.0, position));

  // The slot decides the end outputs only; it never moves the actuator.
  const double q = position_slot.value_or(position);
  // The end outputs test for exact equality, which the clamp makes reachable. A slot of 0.999
  // reports neither end, and a set `is_extended_state` replaces the test entirely.
  if (s.sig_is_extended) out.insert_or_assign(*s.sig_is_extended, s.is_extended_state.value_or(q == 1.0 ? 1 : 0));
  if (s.sig_is_unextended) out.insert_or_assign(*s.sig_is_unextended, s.is_unextended_state.value_or(q == 0.0 ? 1 : 0));
}

// Both spans point at static constexpr arrays, so they stay valid for the whole program.
std::span<const FieldDesc<Chute>> Chute::fields() { return kFields; }
std::span<const SlotDesc<ChuteOverrides>> Chute::slots() { return kSlots; }

Chute Chute::create(std::string_view /*name*/) { return Chute{}; }

// Init is only a patch over the member defaults, so any key the entry leaves out keeps its header
// value.
void Chute::init_from_dict(std::string_view name, const json& entry) { patch_from_json_dict(name, entry); }

void Chute::patch_from_json_dict(std::string_view name, const json& entry) {
  msim::patch_from_json_dict<Chute>(*this, fields(), name, entry, chute_log());
}

// The chute returns what the sink accepted, not what was offered.
Contents Chute::add_contents(NodeMap& nodes, const Contents& c) { return add_contents_to(nodes, sink, c); }

SignalWrites Chute::tick(std::string_view /*name*/, NodeMap& nodes, double /*now*/, double dt, const SignalMap& io) {
  SignalWrites out;
  // The stored field, not `get_extend()`, is the position that moves. The `extend` override is
  // passed only as the slot that decides the end outputs.
  step_actuator(extend, overrides.extend, get_extend_speed(), get_unextend_speed(),
                ActuatorSignals{sig_extend, sig_unextend, sig_is_extended, sig_is_unextended,
                                overrides.sig_is_extended_state, overrides.sig_is_unextended_state},
                dt, io, out);

  // Flush water comes from nowhere and goes to the sink; the chute keeps none of it.
  if (sig_flush && io_read_i64(io, *sig_flush) != 0)
    add_contents_to(nodes, sink, Contents{{MaterialType::Water, dt * get_flush_speed()}});
  // Whatever the sink refuses of the flush water is dropped.
  return out;
}

void Chute::set_override(std::string_view key, const Value& v) {
  set_override_from_value(overrides, slots(), key, v, chute_log());
}

json Chute::get_info_json() const {
  json j = json::object();
  j["d"] = fields_to_json(*this, fields());
  return j;
}

json Chute::get_overrides_json() const { return slots_to_json(overrides, slots()); }

}  // namespace msim
