#include "kinds/liftedmixer.hpp"

#include <cmath>
#include <utility>

namespace msim {

namespace {

// The hand-over of the vessel from `from` to `to`; the three names are swapped, which leaves both
// halves as they were since both were configured from the same keys.
template <class From, class To>
void hand_over(From& from, To& to) {
  to.open = from.open;
  to.contents = std::move(from.contents);
  from.contents = Contents{};
  to.pouring_speed = from.pouring_speed;
  std::swap(to.sink, from.sink);
  std::swap(to.scale, from.scale);
  std::swap(to.sig_is_closed, from.sig_is_closed);
}

// `base` with the members of `over` inserted: a shared key keeps its place and takes the value of
// `over`, the others are appended in their order.
json merged(json base, const json& over) {
  for (const auto& [key, value] : over.items()) base[key] = value;
  return base;
}

}  // namespace

LiftedMixer LiftedMixer::create(std::string_view name) {
  LiftedMixer lm{Lift::create(name), Mixer::create(name)};
  lm.sync_mixer_to_lift();
  return lm;
}

void LiftedMixer::init_from_dict(std::string_view name, const json& entry) {
  json copy = entry;
  mixer::migrate_dict_json(copy);
  lift.patch_from_json_dict(name, copy);
  mixer.patch_from_json_dict(name, copy);
  lift.log_empty_fixed_names(name);
  sync_mixer_to_lift();
}

void LiftedMixer::sync_lift_to_mixer() { hand_over(lift, mixer); }

void LiftedMixer::sync_mixer_to_lift() { hand_over(mixer, lift); }

SignalWrites LiftedMixer::tick(std::string_view name, NodeMap& nodes, double now, double dt, const SignalMap& io) {
  SignalWrites out = lift.tick(name, nodes, now, dt, io);
  sync_lift_to_mixer();
  SignalWrites mixer_out = mixer.tick(name, nodes, now, dt, io);
  sync_mixer_to_lift();
  // On a signal both halves wrote, the mixer's value stands.
  for (auto& [signal, value] : mixer_out) out.insert_or_assign(signal, value);
  return out;
}

Contents LiftedMixer::add_contents(NodeMap& /*nodes*/, const Contents& c) {
  lift.contents.add(c);
  mixer.contents.add(c);
  return c;
}

void LiftedMixer::set_override(std::string_view key, const Value& v) {
  // Always both: "open" is the one key both halves know; any other key makes one half warn.
  lift.set_override(key, v);
  mixer.set_override(key, v);
}

json LiftedMixer::get_info_json() const {
  json j = json::object();
  j["d"] = merged(lift.info_d_json(), mixer.serialize());
  // The vessel's total, without the hoist's stuck-amount and self-weight rules.
  const double total = lift.contents.total();
  j["amount"] = std::isfinite(total) ? json(total) : json(nullptr);
  return j;
}

json LiftedMixer::get_overrides_json() const { return merged(lift.get_overrides_json(), mixer.get_overrides_json()); }

}  // namespace msim
