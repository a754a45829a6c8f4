#pragma once
// Lifted mixer: a mixer riding on a skip hoist. One vessel, two halves: the hoist half travels,
// opens by its position windows and pours; the mixer half runs its motor, gates and measurements.
// The vessel (material, opening, pouring speed) is handed from one half to the other around each
// half's step and rests in the hoist half between steps.
#include "base/lib.hpp"
#include "base/value.hpp"
#include "kinds/lift.hpp"
#include "kinds/mixer/mixer.hpp"
#include "kinds/simnode.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace msim {

struct LiftedMixer {
  Lift lift;
  Mixer mixer;

  // Both halves with their defaults; the mixer's opening and pouring speed become the vessel's.
  static LiftedMixer create(std::string_view name);
  // Both halves patched from one migrated copy of the entry. The mixer half's runtime curves keep
  // their defaults: only a plain mixer builds them from its keys.
  void init_from_dict(std::string_view name, const json& entry);
  // The hoist half steps, then the mixer half on the same vessel. Both pour when both rules give
  // a flow: that double pour is how the plant's lifted mixers have always been simulated.
  SignalWrites tick(std::string_view name, NodeMap& nodes, double now, double dt, const SignalMap& io);
  // Added to both halves and accepted whole; the mixer half's copy is dropped at the next step's
  // hand-over, so the delivery counts once.
  Contents add_contents(NodeMap& nodes, const Contents& c);

  void sync_lift_to_mixer();
  void sync_mixer_to_lift();

  // What a scale weighing the lifted mixer reads: the hoist's amount.
  double get_amount() const { return lift.amount(); }
  std::optional<std::string> get_sink() const { return lift.sink; }
  std::optional<std::string> get_scale() const { return lift.scale; }
  void set_override(std::string_view key, const Value& v);
  json get_info_json() const;
  json get_overrides_json() const;
};

}  // namespace msim
