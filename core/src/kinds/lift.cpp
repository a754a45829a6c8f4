/*
 * Models a lift bucket moving on a track from 0 to 1. Each tick the command signals pick a
 * velocity, the position is moved and clamped, and the gate opening is derived from position
 * windows. It then writes state outputs and offers a share of the bucket's contents to the sink.
 * amount() reports the contents only while the bucket is in its down window and otherwise a
 * negative self weight. Overrides can force speeds, position and every state output, and a stuck
 * amount raises what is reported.
 */
#include "kinds/lift.hpp"

#include "base/log.hpp"
#include "kinds/node_enum.hpp"

#include <array>
#include <cmath>
#include <string>

namespace msim {
namespace {

spdlog::logger& lift_log() { return logger("morviksimulator_core::lift"); }

constexpr auto kFields = std::to_array<FieldDesc<Lift>>({
    field<&Lift::open>("open"),
    field<&Lift::up_speed>("up_speed"),
    field<&Lift::down_speed>("down_speed"),
    field<&Lift::freefall_speed>("freefall_speed"),
    field<&Lift::pos_up>("pos_up"),
    field<&Lift::pos_up_semi>("pos_up_semi"),
    field<&Lift::pos_down>("pos_down"),
    field<&Lift::pos_waiting>("pos_waiting"),
    field<&Lift::pouring_speed>("pouring_speed"),
    field<&Lift::self_weight>("self_weight"),
    field<&Lift::position>("position"),
    field<&Lift::sig_go_up>("sig_go_up"),
    field<&Lift::sig_go_down>("sig_go_down"),
    field<&Lift::sig_go_wait>("sig_go_wait"),
    field<&Lift::sig_unbrake>("sig_unbrake"),
    field<&Lift::sig_is_down>("sig_is_down"),
    field<&Lift::sig_is_waiting>("sig_is_waiting"),
    field<&Lift::sig_is_in_empty_semi>("sig_is_in_empty_semi"),
    field<&Lift::sig_is_up>("sig_is_up"),
    field<&Lift::sig_is_total>("sig_is_total"),
    field<&Lift::sig_is_door_open>("sig_is_door_open"),
    field<&Lift::sig_is_not_door_open>("sig_is_not_door_open"),
    field<&Lift::sig_is_rope_loose>("sig_is_rope_loose"),
    field<&Lift::sig_fuse_malfunction>("sig_fuse_malfunction"),
    field<&Lift::sig_is_open>("sig_is_open"),
    field<&Lift::sig_is_closed>("sig_is_closed"),
    field<&Lift::sink>("sink"),
    field<&Lift::scale>("scale"),
});

constexpr auto kSlots = std::to_array<SlotDesc<LiftOverrides>>({
    slot<&LiftOverrides::open>("open"),
    slot<&LiftOverrides::up_speed>("up_speed"),
    slot<&LiftOverrides::down_speed>("down_speed"),
    slot<&LiftOverrides::freefall_speed>("freefall_speed"),
    slot<&LiftOverrides::pouring_speed>("pouring_speed"),
    slot<&LiftOverrides::position>("position"),
    slot<&LiftOverrides::self_weight>("self_weight"),
    slot<&LiftOverrides::_is_down>("_is_down"),
    slot<&LiftOverrides::_is_waiting>("_is_waiting"),
    slot<&LiftOverrides::_is_up_semi>("_is_up_semi"),
    slot<&LiftOverrides::_is_up>("_is_up"),
    slot<&LiftOverrides::_is_total>("_is_total"),
    slot<&LiftOverrides::_is_open>("_is_open"),
    slot<&LiftOverrides::_is_closed>("_is_closed"),
    slot<&LiftOverrides::_is_door_open>("_is_door_open"),
    slot<&LiftOverrides::_is_rope_loose>("_is_rope_loose"),
    slot<&LiftOverrides::_fuse_malfunction>("_fuse_malfunction"),
    slot<&LiftOverrides::wait_with_top>("wait_with_top"),
    slot<&LiftOverrides::_stuck_amount>("_stuck_amount"),
});

// Closed window: both bounds count; a window with min above max holds nothing.
bool in_range(const Pair& w, double p) { return w.first <= p && p <= w.second; }

// An unconfigured signal reads as off.
bool on(const std::optional<std::string>& sig, const SignalMap& io) { return sig && io_read_i64(io, *sig) != 0; }

std::int64_t flag(const std::optional<std::int64_t>& forced, bool otherwise) {
  // Any nonzero forced value reports 1.
  if (forced) return *forced != 0 ? 1 : 0;
  return otherwise ? 1 : 0;
}

}  // namespace

std::span<const FieldDesc<Lift>> Lift::fields() { return kFields; }
std::span<const SlotDesc<LiftOverrides>> Lift::slots() { return kSlots; }

Lift Lift::create(std::string_view /*name*/) { return Lift{}; }

void Lift::init_from_dict(std::string_view name, const json& entry) {
  patch_from_json_dict(name, entry);
  // The check runs after the patch, so it sees the names as finally configured.
  log_empty_fixed_names(name);
}

void Lift::patch_from_json_dict(std::string_view name, const json& entry) {
  msim::patch_from_json_dict<Lift>(*this, fields(), name, entry, lift_log());
}

// These three names are plain strings that tick reads or writes unconditionally, so an empty one
// addresses the signal "".
void Lift::log_empty_fixed_names(std::string_view name) const {
  std::string empty;
  for (const auto& [key, value] : {std::pair<std::string_view, const std::string*>{"sig_go_up", &sig_go_up},
                                   {"sig_is_down", &sig_is_down},
                                   {"sig_is_up", &sig_is_up}}) {
    if (!value->empty()) continue;
    if (!empty.empty()) empty += ", ";
    empty += key;
  }
  if (!empty.empty()) lift_log().debug("{}: {} empty, read or written as the signal named \"\"", name, empty);
}

Contents Lift::add_contents(NodeMap& /*nodes*/, const Contents& c) {
  contents.add(c);
  return c;
}

// The reported amount is the larger of the contents and the stuck override. For example, contents
// 10 with stuck 25 reports 25 while down, and with self weight 300 the bucket reports -300
// anywhere else.
double Lift::amount() const {
  double held = contents.total();
  const auto& stuck = overrides._stuck_amount;
  if (stuck && *stuck > held) held = *stuck;
  return in_range(pos_down, get_position()) ? held : -get_self_weight();
}

SignalWrites Lift::tick(std::string_view /*name*/, NodeMap& nodes, double /*now*/, double dt, const SignalMap& io) {
  SignalWrites out;

  // 1, 2. Commands and velocity, first rule wins. go-wait compares with the waiting window as it
  // stands before this step resets it.
  const bool go_up = io_read_i64(io, sig_go_up) != 0;
  double velocity = 0.0;
  // The first rule that matches wins: up, then go-wait below the waiting window's start, then down
  // when go-down is on or not configured, then freefall when unbraked. Otherwise the bucket stops.
  // The waiting test uses the field position, not the overridden one.
  if (go_up) {
    velocity = get_up_speed();
  } else if (on(sig_go_wait, io) && position < pos_waiting.first) {
    velocity = get_up_speed();
  } else if (!sig_go_down || on(sig_go_down, io)) {
    velocity = -get_down_speed();
  } else if (on(sig_unbrake, io)) {
    velocity = -get_freefall_speed();
  }

  // 3. Travel within the track. A travel that gives no number (a NaN speed override) leaves the
  // bucket where it was: a NaN position would never reach a window again.
  double moved = position + velocity * dt;
  // From position 0.95 with velocity 0.5 and dt 0.2, the move reaches 1.05 and is clamped to 1.0.
  if (moved < 0.0) moved = 0.0;
  if (moved > 1.0) moved = 1.0;
  if (!std::isnan(moved)) position = moved;

  // 4, 5. Opening by window, at the effective position.
  const double p = get_position();
  // The up window is tested first, so a position inside both windows opens fully.
  open = in_range(pos_up, p) ? 1.0 : in_range(pos_up_semi, p) ? 0.5 : 0.0;

  // 6. Waiting window.
  const bool with_top = overrides.wait_with_top && *overrides.wait_with_top != 0;
  // Rebuilt every step, so a configured pos_waiting only affects the first step's go-wait test.
  pos_waiting = {0.7, with_top ? 1.0 : 0.8};

  // 7, 8. State outputs, in this order (a name given twice keeps the last value).
  const std::int64_t door = overrides._is_door_open.value_or(0);
  const double eff_open = get_open();
  // The down and up outputs are always written, because their names are not optional.
  out[sig_is_down] = flag(overrides._is_down, in_range(pos_down, p));
  if (sig_is_waiting) out[*sig_is_waiting] = flag(overrides._is_waiting, in_range(pos_waiting, p));
  if (sig_is_in_empty_semi) out[*sig_is_in_empty_semi] = in_range(pos_up_semi, p) ? 1 : 0;
  // A forced _is_up wins, and otherwise a forced _is_up_semi drives the up output.
  out[sig_is_up] = flag(overrides._is_up ? overrides._is_up : overrides._is_up_semi, in_range(pos_up, p));
  if (sig_is_total) out[*sig_is_total] = overrides._is_total.value_or(0);
  if (sig_is_door_open) out[*sig_is_door_open] = door;
  if (sig_is_not_door_open) out[*sig_is_not_door_open] = door == 0 ? 1 : 0;
  if (sig_is_rope_loose) out[*sig_is_rope_loose] = overrides._is_rope_loose.value_or(0);
  if (sig_fuse_malfunction) out[*sig_fuse_malfunction] = overrides._fuse_malfunction.value_or(0);
  // Uses the effective opening, so an open override also moves these outputs.
  if (sig_is_open) out[*sig_is_open] = overrides._is_open.value_or(eff_open == 1.0 ? 1 : 0);
  if (sig_is_closed) out[*sig_is_closed] = overrides._is_closed.value_or(eff_open == 0.0 ? 1 : 0);

  // 9. Pour, in every step (an empty share included); what the sink refuses stays in the bucket.
  const Contents share = contents.to_go(get_pouring_speed() * eff_open * dt);
  const Contents accepted = add_contents_to(nodes, sink, share);
  contents.subtract(accepted);
  return out;
}

void Lift::set_override(std::string_view key, const Value& v) {
  set_override_from_value(overrides, slots(), key, v, lift_log());
}

json Lift::info_d_json() const { return fields_to_json(*this, fields()); }

json Lift::get_info_json() const {
  json j = json::object();
  j["d"] = info_d_json();
  const double a = amount();
  // A non-finite amount is written as null, since JSON has no NaN or infinity.
  j["amount"] = std::isfinite(a) ? json(a) : json(nullptr);
  return j;
}

json Lift::get_overrides_json() const { return slots_to_json(overrides, slots()); }

}  // namespace msim
