#include "kinds/cart.hpp"

#include "base/log.hpp"
#include "kinds/node_enum.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace msim {
namespace {

spdlog::logger& log() { return logger("morviksimulator_core::cart"); }

constexpr auto kFields = std::to_array<FieldDesc<Cart>>({
    field<&Cart::automat>("automat"),
    field<&Cart::up_speed>("up_speed"),
    field<&Cart::down_speed>("down_speed"),
    field<&Cart::pouring_speed>("pouring_speed"),
    field<&Cart::position>("position"),
    field<&Cart::open>("open"),
    field<&Cart::open_speed>("open_speed"),
    field<&Cart::close_speed>("close_speed"),
    field<&Cart::sigs_position>("sigs_position"),
    field<&Cart::is_empty>("is_empty"),
    field<&Cart::sig_open>("sig_open"),
    field<&Cart::sig_close>("sig_close"),
    field<&Cart::sig_is_open>("sig_is_open"),
    field<&Cart::sig_is_closed>("sig_is_closed"),
    field<&Cart::sig_is_empty>("sig_is_empty"),
    field<&Cart::sig_is_nonempty>("sig_is_nonempty"),
    field<&Cart::sig_go_up>("sig_go_up"),
    field<&Cart::sig_go_down>("sig_go_down"),
    field<&Cart::sig_is_going_up>("sig_is_going_up"),
    field<&Cart::sig_is_going_down>("sig_is_going_down"),
    field<&Cart::sig_is_going_home>("sig_is_going_home"),
    field<&Cart::sig_filling_hint>("sig_filling_hint"),
    field<&Cart::sig_is_automat>("sig_is_automat"),
    field<&Cart::is_automat>("is_automat"),
    field<&Cart::sigs_go_to_position>("sigs_go_to_position"),
    field<&Cart::pos_home>("pos_home"),
    field<&Cart::sink>("sink"),
    field<&Cart::scale>("scale"),
});

constexpr auto kSlots = std::to_array<SlotDesc<CartOverrides>>({
    slot<&CartOverrides::automat>("automat"),
    slot<&CartOverrides::up_speed>("up_speed"),
    slot<&CartOverrides::down_speed>("down_speed"),
    slot<&CartOverrides::pouring_speed>("pouring_speed"),
    slot<&CartOverrides::position>("position"),
    slot<&CartOverrides::go_to_position_once>("go_to_position_once"),
    slot<&CartOverrides::open>("open"),
    slot<&CartOverrides::open_speed>("open_speed"),
    slot<&CartOverrides::sig_is_closed>("sig_is_closed"),
    slot<&CartOverrides::sig_is_open>("sig_is_open"),
    slot<&CartOverrides::close_speed>("close_speed"),
    slot<&CartOverrides::is_empty>("is_empty"),
});

constexpr double kReached = 0.02;  // a position counts as reached within this distance
constexpr std::int64_t kUnloading = 1;
constexpr std::int64_t kClosing = 2;

// Within [lo, hi]; a NaN (only reachable through a NaN speed override) falls back to lo.
double limit(double x, double lo, double hi) { return std::min(hi, std::max(lo, x)); }

bool on(const SignalMap& io, const std::optional<std::string>& sig) { return sig && io_read_i64(io, *sig) != 0; }

enum class Travel { None, Up, Down };

}  // namespace

std::span<const FieldDesc<Cart>> Cart::fields() { return kFields; }
std::span<const SlotDesc<CartOverrides>> Cart::slots() { return kSlots; }

Cart Cart::create(std::string_view) { return Cart{}; }

void Cart::init_from_dict(std::string_view name, const json& entry) {
  // The cart starts at home whatever the entry's "position" says.
  double start = 0.0;
  if (const auto h = entry.find("pos_home"); h != entry.end() && h->is_number()) start = h->get<double>();
  patch_from_json_dict(name, entry);
  position = start;
}

void Cart::patch_from_json_dict(std::string_view name, const json& entry) {
  msim::patch_from_json_dict<Cart>(*this, fields(), name, entry, log());
}

Contents Cart::add_contents(NodeMap&, const Contents& c) {
  contents.add(c);
  return c;
}

SignalWrites Cart::tick(std::string_view, NodeMap& nodes, double, double dt, const SignalMap& io) {
  SignalWrites out;

  // 1. Go-to commands: the lowest index whose signal is on.
  for (std::size_t i = 0; i < sigs_go_to_position.size(); ++i) {
    if (on(io, sigs_go_to_position[i])) {
      target_position = static_cast<double>(i);
      break;
    }
  }
  // 2. The one-shot target wins over the signals.
  if (overrides.go_to_position_once) {
    target_position = *overrides.go_to_position_once;
    overrides.go_to_position_once.reset();
  }

  // 3. Direction. Hand travel only without a target; go-down is also obeyed in the arrival step.
  Travel dir = Travel::None;
  bool check_down = false;
  if (target_position) {
    const double target = *target_position;
    if (std::abs(target - position) <= kReached) {
      target_position.reset();
      if (get_automat() != 0 && (!pos_home || *pos_home != target)) unloading_phase = kUnloading;
      check_down = true;
    } else if (position > target) {
      dir = Travel::Down;
    } else if (target > position) {
      dir = Travel::Up;
    }
    // A target that is neither above nor below (NaN, from the one-shot slot) gives no direction;
    // the hand signals are not looked at while a target is set.
  } else if (on(io, sig_go_up)) {
    dir = Travel::Up;
  } else {
    check_down = true;
  }
  if (check_down && on(io, sig_go_down)) {
    target_position.reset();
    dir = Travel::Down;
  }

  // 4. Travel, within the track. The target is reached only by coming within reach of it.
  if (dir == Travel::Up) position += get_up_speed() * dt;
  if (dir == Travel::Down) position -= get_down_speed() * dt;
  const double last = sigs_position.empty() ? 0.0 : static_cast<double>(sigs_position.size() - 1);
  position = limit(position, 0.0, last);
  if (dir == Travel::Up)
    travel_direction = "up";
  else if (dir == Travel::Down)
    travel_direction = "down";
  else
    travel_direction.reset();

  // 5.
  if (sig_is_going_up) out.insert_or_assign(*sig_is_going_up, dir == Travel::Up ? 1 : 0);
  if (sig_is_going_down) out.insert_or_assign(*sig_is_going_down, dir == Travel::Down ? 1 : 0);

  // 6. Automatic door cycle, on the field.
  if (get_automat() == 0) {
    unloading_phase.reset();
  } else if (unloading_phase == kUnloading) {
    if (open < 1.0)
      open += get_open_speed() * dt;
    else if (contents.total() == 0.0)
      unloading_phase = kClosing;
  } else if (unloading_phase == kClosing) {
    if (open > 0.0) {
      open -= get_close_speed() * dt;
    } else {
      if (pos_home) target_position = *pos_home;
      unloading_phase.reset();
    }
  }
  open = limit(open, 0.0, 1.0);

  // 7. Hand door, also in automatic mode.
  if (on(io, sig_open)) open += get_open_speed() * dt;
  if (on(io, sig_close)) open -= get_close_speed() * dt;
  open = limit(open, 0.0, 1.0);

  // 8. Position switches.
  const double shown = get_position();
  for (std::size_t i = 0; i < sigs_position.size(); ++i)
    if (const auto& s = sigs_position[i])
      out.insert_or_assign(*s, std::abs(static_cast<double>(i) - shown) <= kReached ? 1 : 0);

  // 9.
  if (sig_is_going_home && pos_home)
    out.insert_or_assign(*sig_is_going_home, target_position == *pos_home ? 1 : 0);

  // 10. Door end positions.
  const double eff_open = get_open();
  if (sig_is_open) out.insert_or_assign(*sig_is_open, overrides.sig_is_open.value_or(eff_open == 1.0 ? 1 : 0));
  if (sig_is_closed)
    out.insert_or_assign(*sig_is_closed, overrides.sig_is_closed.value_or(eff_open == 0.0 ? 1 : 0));

  // 11, 12. Emptiness as reported, not derived from the contents.
  if (on(io, sig_filling_hint)) is_empty = 0;
  if (eff_open == 1.0) is_empty = 1;
  const bool empty = get_is_empty() != 0;
  if (sig_is_empty) out.insert_or_assign(*sig_is_empty, empty ? 1 : 0);
  if (sig_is_nonempty) out.insert_or_assign(*sig_is_nonempty, empty ? 0 : 1);

  // 13.
  if (sig_is_automat) out.insert_or_assign(*sig_is_automat, is_automat && *is_automat != 0 ? 1 : 0);

  // 14. Pour through a door open above 0.9, in every step (an empty share included).
  const double rate = eff_open > 0.9 ? get_pouring_speed() : 0.0;
  const Contents accepted = add_contents_to(nodes, sink, contents.to_go(rate * dt));
  contents.subtract(accepted);
  return out;
}

void Cart::set_override(std::string_view key, const Value& v) {
  set_override_from_value(overrides, slots(), key, v, log());
}

json Cart::get_info_json() const {
  json out = json::object();
  out["d"] = fields_to_json(*this, fields());
  const double amount = contents.total();
  out["amount"] = std::isfinite(amount) ? json(amount) : json(nullptr);
  return out;
}

json Cart::get_overrides_json() const { return slots_to_json(overrides, slots()); }

}  // namespace msim
