#include "kinds/mixer/mixer.hpp"

namespace msim {

// Placeholder until the mixer's step lands: a mixer neither moves nor writes signals.
SignalWrites Mixer::tick(std::string_view /*name*/, NodeMap& /*nodes*/, double /*now*/, double /*dt*/,
                         const SignalMap& /*io*/) {
  return {};
}

}  // namespace msim
