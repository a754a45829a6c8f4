#pragma once
// The stages of the INI import, in the order the driver runs them. Each stage takes what was read
// from the INI files and the structure tree as the stages before it left it, and returns the tree.
//
// Tree order is load and tick order: a new node goes to the end, a changed node keeps its place,
// a removed node's place is taken by the tree's last node (remove_member in helpers.hpp).
#include "base/lib.hpp"
#include "config/ini.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace msim::config {

// (material name, silo number) -> the bin the silo pours into, from the "O_{code}{silo}intoBin{bin}"
// outputs of base.ini.
using SiloBinLinks = std::map<std::pair<std::string, std::int64_t>, std::int64_t>;

// parameters.ini by node name: node name -> object of parameters.ini key -> number, in section order.
using ParamSections = json;

// What the stages read besides the tree.
struct ImportSources {
  Ini base;
  Ini settings;
  // parameters.ini is read only when its stage comes, so a broken one stops the import there.
  std::string parameters_path;
  SiloBinLinks silo_bin_links;
  // Filled by the parameters stage; the weighing-conveyor stage reads [Miscellaneous] and the
  // scale's section from it.
  std::optional<ParamSections> param_sections;
};

using Stage = json (*)(ImportSources& sources, json tree);

// 1. Loads base.ini and settings.ini (fatal when one cannot be read or parsed) and runs stage 2.
ImportSources load_import_sources(const std::string& base_path, const std::string& parameters_path,
                                  const std::string& settings_path);
// 2. Which silo pours into which bin; the highest bin with an output wins.
SiloBinLinks load_silo_to_bin_mapping(const Ini& base);

// 3. Node "General": the PC-present input and the plant's name.
json add_general(ImportSources& sources, json tree);
// 4. Node "Final", where the concrete ends.
json add_final(ImportSources& sources, json tree);
// 5. Node "Other": plant-wide inputs (powering off, malfunction, conveyor fuse, free path).
json add_other(ImportSources& sources, json tree);
// 6. Mixer1 .. MixerN.
json add_mixers(ImportSources& sources, json tree);
// 7. Skip hoists Lift1 .. LiftN.
json add_lifts(ImportSources& sources, json tree);
// 8. Belt conveyors Conveyer1 .. ConveyerN.
json add_conveyers(ImportSources& sources, json tree);
// 9. Aggregate reservoirs AggregateReservoir1 .. (bins).
json add_reservoirs(ImportSources& sources, json tree);
// 10. The truck-change horn, when its output is wired.
json add_horn(ImportSources& sources, json tree);
// 11. The traffic light, when its output is wired.
json add_semaphore(ImportSources& sources, json tree);
// 12. Aggregate moisture probes MoistureProbe1 .. N.
json add_moisture_probes(ImportSources& sources, json tree);
// 13. Thermometers 1 to 20 whose analog input is wired.
json add_thermometers(ImportSources& sources, json tree);
// 14. Scales, bins and silos of each material.
json add_scales_bins_silos(ImportSources& sources, json tree);
// 15. Silo gate signals and sinks, bin gate signals, fast and flow-aid outputs of silos.
json wire_silos_to_bins(ImportSources& sources, json tree);
// 16. Sinks of reservoirs, conveyors and bins.
json apply_sink_rules(ImportSources& sources, json tree);
// 17. Bins without a gate output replaced (by the skip hoist's scale, or a flowmeter).
json replace_gateless_bins(ImportSources& sources, json tree);
// 18. parameters.ini merged into the nodes it names; keeps the sections in sources.param_sections.
json merge_parameters(ImportSources& sources, json tree);
// 19. AggregateBin1 as a weighing conveyor when configured; Conveyer1's timing.
json add_weighing_conveyer(ImportSources& sources, json tree);
// 20. The concrete chute after Mixer1.
json add_chute(ImportSources& sources, json tree);
// 21. The additional-water silo and its flowmeter.
json add_additional_water(ImportSources& sources, json tree);

struct StageEntry {
  std::string_view name;  // the function's name
  Stage run;
};

// Stages 3 to 21 in driver order.
std::span<const StageEntry> tree_stages();

// Runs the tree stages from the first up to and including `last` (all of them when empty);
// `last` must name a stage.
json run_tree_stages(ImportSources& sources, std::string_view last = {});

}  // namespace msim::config
