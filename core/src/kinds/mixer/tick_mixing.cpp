// Mixing solids and liquids into concrete, and the consistency, moisture and level derived from
// the contents and sent as raw analog values through the runtime curves.
#include "kinds/mixer/mixer.hpp"

#include "base/curve.hpp"

#include <algorithm>

namespace msim {
namespace {

using M = MaterialType;

}  // namespace

void Mixer::tick_mixing(double dt) {
  if (get_is_running() == 0) return;
  const double a = contents.get(M::Admixture);
  const double g = contents.get(M::Aggregate);
  const double c = contents.get(M::Cement);
  const double k = contents.get(M::Concrete);
  const double w = contents.get(M::Water);
  if (!((g > 0.0 || c > 0.0) && (a > 0.0 || w > 0.0))) return;

  const double r = mixing_ratio;
  const double solids = g + c;
  const double liquids = a + w;
  const double m = std::min(liquids, mixing_speed * dt);
  // Not enough solids for this step's liquid: nothing mixes until more arrive.
  if (!(solids >= r * m)) return;

  // The new concrete's mass is the mixed volume times the concrete density.
  const double made = (m / liquid_density + r * m / solid_density) * concrete_density;
  // Each pair gives in proportion to what it holds.
  const double fg = g + c == 0.0 ? 0.0 : g / (g + c);
  const double fa = a + w == 0.0 ? 0.0 : a / (a + w);
  contents.set(M::Concrete, k + made);
  contents.set(M::Aggregate, g - r * m * fg);
  contents.set(M::Cement, c - (1.0 - fg) * (r * m));
  contents.set(M::Admixture, a - m * fa);
  contents.set(M::Water, w - (1.0 - fa) * m);
}

void Mixer::tick_measurements() {
  consistency = get_is_running() != 0 ? calc_consistency() : 0.0;
  moisture = calc_moisture();
  level = calc_level();
}

double Mixer::calc_consistency() const {
  if (volume == 0.0) return 0.0;
  const double vs = (contents.get(M::Aggregate) + contents.get(M::Cement)) / solid_density;
  const double vl = (contents.get(M::Admixture) + contents.get(M::Water)) / liquid_density;
  const double vc = contents.get(M::Concrete) / concrete_density;
  return (0.85 * vs + 0.15 * (vl + vs + vc)) / volume;
}

double Mixer::calc_moisture() const {
  const double r = mixing_ratio;
  const double k = contents.get(M::Concrete);
  // Concrete counts with the solid and liquid parts it was mixed from.
  const double solids = (contents.get(M::Aggregate) + contents.get(M::Cement)) / solid_density +
                        k * r / (1.0 + r) / solid_density;
  const double liquids =
      (contents.get(M::Admixture) + contents.get(M::Water)) / liquid_density + k * 1.0 / (1.0 + r) / liquid_density;
  if (solids + liquids == 0.0) return 0.0;
  return liquids / (solids + liquids);
}

double Mixer::calc_level() const {
  if (volume == 0.0) return 0.0;
  const double vs = (contents.get(M::Aggregate) + contents.get(M::Cement)) / solid_density;
  const double vl = (contents.get(M::Admixture) + contents.get(M::Water)) / liquid_density;
  const double vc = contents.get(M::Concrete) / concrete_density;
  return (vs + vl + vc) / volume;
}

void Mixer::write_measurement_outputs(SignalWrites& out) {
  // A curve without points has no inverse: its output is left unwritten.
  auto put = [&](const std::optional<std::string>& sig, const std::optional<Curve>& c, double value) {
    if (sig && c && !c->empty()) out.insert_or_assign(*sig, curve::raw_count(*c, value));
  };
  put(sig_consistency, _consistency_curve, get_consistency());
  put(sig_moisture, _moisture_curve, get_moisture());
  put(sig_level, _level_curve, get_level());
}

}  // namespace msim
