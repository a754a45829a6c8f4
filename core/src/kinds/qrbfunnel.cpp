/*
 * Runs a funnel that passes every delivery straight on to its sink and moves two independent
 * actuator sides, left and right, on each step. Configuration and reporting are table-driven: the
 * field table feeds init_from_dict and the info "d" object, and the slot table feeds override
 * requests and the overrides report. For each side, tick hands step_actuator the position member,
 * its override, the effective extend and unextend speeds, the command and end signal names, and
 * the end-state overrides. Both calls write into one shared output map.
 */
#include "kinds/qrbfunnel.hpp"

#include "base/log.hpp"
#include "kinds/chute.hpp"
#include "kinds/node_enum.hpp"

#include <array>

namespace msim {
namespace {

spdlog::logger& qrbfunnel_log() { return logger("morviksimulator_core::qrbfunnel"); }

// The same table loads configuration and fills the info "d" object, so a member added to the
// struct must be listed here to be read or shown.
constexpr auto kFields = std::to_array<FieldDesc<QRBFunnel>>({
    field<&QRBFunnel::left_extend>("left_extend"),
    field<&QRBFunnel::left_extend_speed>("left_extend_speed"),
    field<&QRBFunnel::left_unextend_speed>("left_unextend_speed"),
    field<&QRBFunnel::right_extend>("right_extend"),
    field<&QRBFunnel::right_extend_speed>("right_extend_speed"),
    field<&QRBFunnel::right_unextend_speed>("right_unextend_speed"),
    field<&QRBFunnel::sig_left_extend>("sig_left_extend"),
    field<&QRBFunnel::sig_left_unextend>("sig_left_unextend"),
    field<&QRBFunnel::sig_is_left_extended>("sig_is_left_extended"),
    field<&QRBFunnel::sig_is_left_unextended>("sig_is_left_unextended"),
    field<&QRBFunnel::sig_right_extend>("sig_right_extend"),
    field<&QRBFunnel::sig_right_unextend>("sig_right_unextend"),
    field<&QRBFunnel::sig_is_right_extended>("sig_is_right_extended"),
    field<&QRBFunnel::sig_is_right_unextended>("sig_is_right_unextended"),
    field<&QRBFunnel::sink>("sink"),
});

// Besides positions and speeds, each side's two end outputs can be overridden. These four slots
// have no matching field.
constexpr auto kSlots = std::to_array<SlotDesc<QRBFunnelOverrides>>({
    slot<&QRBFunnelOverrides::left_extend>("left_extend"),
    slot<&QRBFunnelOverrides::left_extend_speed>("left_extend_speed"),
    slot<&QRBFunnelOverrides::left_unextend_speed>("left_unextend_speed"),
    slot<&QRBFunnelOverrides::right_extend>("right_extend"),
    slot<&QRBFunnelOverrides::right_extend_speed>("right_extend_speed"),
    slot<&QRBFunnelOverrides::right_unextend_speed>("right_unextend_speed"),
    slot<&QRBFunnelOverrides::sig_is_left_extended_state>("sig_is_left_extended_state"),
    slot<&QRBFunnelOverrides::sig_is_left_unextended_state>("sig_is_left_unextended_state"),
    slot<&QRBFunnelOverrides::sig_is_right_extended_state>("sig_is_right_extended_state"),
    slot<&QRBFunnelOverrides::sig_is_right_unextended_state>("sig_is_right_unextended_state"),
});

}  // namespace

std::span<const FieldDesc<QRBFunnel>> QRBFunnel::fields() { return kFields; }
std::span<const SlotDesc<QRBFunnelOverrides>> QRBFunnel::slots() { return kSlots; }

QRBFunnel QRBFunnel::create(std::string_view /*name*/) { return QRBFunnel{}; }

// Initialisation is the plain patch, with no check of speeds or positions.
void QRBFunnel::init_from_dict(std::string_view name, const json& entry) { patch_from_json_dict(name, entry); }

void QRBFunnel::patch_from_json_dict(std::string_view name, const json& entry) {
  msim::patch_from_json_dict<QRBFunnel>(*this, fields(), name, entry, qrbfunnel_log());
}

// The funnel keeps nothing. The result is whatever add_contents_to returns for the sink, so the
// caller sees what the sink took rather than what was offered.
Contents QRBFunnel::add_contents(NodeMap& nodes, const Contents& c) { return add_contents_to(nodes, sink, c); }

SignalWrites QRBFunnel::tick(std::string_view /*name*/, NodeMap& /*nodes*/, double /*now*/, double dt,
                             const SignalMap& io) {
  SignalWrites out;
  // Speeds go in through the getters, so speed overrides apply here. The position field and its
  // override go in side by side, and the end-state overrides travel next to the signal names they
  // affect.
  step_actuator(left_extend, overrides.left_extend, get_left_extend_speed(), get_left_unextend_speed(),
                ActuatorSignals{sig_left_extend, sig_left_unextend, sig_is_left_extended, sig_is_left_unextended,
                                overrides.sig_is_left_extended_state, overrides.sig_is_left_unextended_state},
                dt, io, out);
  // The right side runs the same step with its own members, after the left side has written its
  // outputs.
  step_actuator(right_extend, overrides.right_extend, get_right_extend_speed(), get_right_unextend_speed(),
                ActuatorSignals{sig_right_extend, sig_right_unextend, sig_is_right_extended, sig_is_right_unextended,
                                overrides.sig_is_right_extended_state, overrides.sig_is_right_unextended_state},
                dt, io, out);
  return out;
}

void QRBFunnel::set_override(std::string_view key, const Value& v) {
  set_override_from_value(overrides, slots(), key, v, qrbfunnel_log());
}

json QRBFunnel::get_info_json() const {
  json j = json::object();
  // Info holds only "d": there is no amount or contents, because the funnel stores no material.
  j["d"] = fields_to_json(*this, fields());
  return j;
}

json QRBFunnel::get_overrides_json() const { return slots_to_json(overrides, slots()); }

}  // namespace msim
