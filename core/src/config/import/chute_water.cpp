// The concrete chute after the first mixer, and the additional-water line.
#include "config/import/helpers.hpp"
#include "config/import/stages.hpp"

#include <spdlog/spdlog.h>

#include <array>

namespace msim::config {

// Creates Chute1 only when at least one of its four signals is found in base.ini, and remembers
// the first found one in table order; that signal's section and INI key decide below whether
// Mixer1 is rewired to feed the chute.
json add_chute(ImportSources& sources, json tree) {
  const Ini& base = sources.base;
  struct Signal {
    std::string_view node_key;
    std::string_view ini_key;
    bool input;
  };
  constexpr std::array<Signal, 4> kSignals = {{{"sig_vibrator", "O_ChuteOfConcreteVibration", false},
                                               {"sig_extend", "O_ReductionOn", false},
                                               {"sig_unextend", "O_ReductionOff", false},
                                               {"sig_is_extended", "I_ReductionOn", true}}};
  std::array<std::optional<std::string>, 4> sigs;
  const Signal* first_wired = nullptr;
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    const auto& s = kSignals[i];
    sigs[i] = s.input ? get_di_sig(base, s.ini_key) : get_do_sig(base, s.ini_key);
    // first_wired keeps the first found entry of kSignals, so with both O_ChuteOfConcreteVibration
    // and I_ReductionOn present the vibrator output decides.
    if (sigs[i] && !first_wired) first_wired = &s;
  }
  if (!first_wired) return tree;

  import_log().debug("creating chute of concrete and plugging it after Mixer1");
  json chute = json::object();
  set(chute, "_type", "Chute");
  // Every entry of kSignals gets a key on the chute; opt_str receives the empty optional when that
  // signal was not found.
  for (std::size_t i = 0; i < kSignals.size(); ++i) set(chute, kSignals[i].node_key, opt_str(sigs[i]));
  set(chute, "sink", get_str(tree, "Mixer1", "sink").value_or("Final"));
  set(tree, "Chute1", std::move(chute));
  // Without a mixer the chute stays at the end of the line, fed by nothing.
  if (json* mixer = entry_to_change(tree, "Mixer1", first_wired->input ? "BinaryInput_Signals" : "BinaryOutput_Signals",
                                    first_wired->ini_key))
    set(*mixer, "sink", "Chute1");
  return tree;
}

// Adds a silo opened by O_WTRadditional that feeds Mixer1 directly, or through a flowmeter when
// I_WTRadditional gives a pulse input; without the output the tree is returned unchanged.
json add_additional_water(ImportSources& sources, json tree) {
  const auto open = get_do_sig(sources.base, "O_WTRadditional");
  if (!open) return tree;
  import_log().debug("additional water found");
  json silo = json::object();
  set(silo, "_type", "Silo");
  set(silo, "sig_open", *open);
  const auto pulse = get_di_sig(sources.base, "I_WTRadditional");
  if (!pulse) {
    import_log().debug("additional water has no meter");
    set(silo, "sink", "Mixer1");
  } else {
    import_log().debug("adding flowmeter for additional water");
    json meter = json::object();
    set(meter, "_type", "Flowmeter");
    set(meter, "sink", "Mixer1");
    set(meter, "sig_pulse", *pulse);
    set(meter, "pulse_coefficient", opt_float(get_counter_coeff(sources.settings, *pulse)));
    set(tree, "WaterAdditionalFlowmeter", std::move(meter));
    set(silo, "sink", "WaterAdditionalFlowmeter");
  }
  set(tree, "WaterAdditionalSilo", std::move(silo));
  return tree;
}

}  // namespace msim::config
