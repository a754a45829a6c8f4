/*
 * Builds the mixer's reports: every field goes under "d", and the total contents go under
 * "amount", sent as null when the total is NaN or infinite.
 */
#include "kinds/mixer/mixer.hpp"

#include <cmath>

namespace msim {

json Mixer::serialize() const { return fields_to_json(*this, fields()); }

json Mixer::get_info_json() const {
  json out = json::object();
  out["d"] = serialize();
  const double total = contents.total();
  out["amount"] = std::isfinite(total) ? json(total) : json(nullptr);
  return out;
}

}  // namespace msim
