// The INI import: base.ini, parameters.ini and settings.ini into the structure tree.
#include "config/config.hpp"
#include "config/import/helpers.hpp"
#include "config/import/stages.hpp"

#include "base/panic.hpp"

#include <fmt/format.h>

#include <array>

namespace msim::config {
namespace {

// Each stage receives the tree returned by the entry above it, so a stage sees only nodes made by
// earlier entries and the order here decides the result.
constexpr std::array kTreeStages = {
    StageEntry{"add_general", &add_general},
    StageEntry{"add_final", &add_final},
    StageEntry{"add_other", &add_other},
    StageEntry{"add_mixers", &add_mixers},
    StageEntry{"add_lifts", &add_lifts},
    StageEntry{"add_conveyers", &add_conveyers},
    StageEntry{"add_reservoirs", &add_reservoirs},
    StageEntry{"add_horn", &add_horn},
    StageEntry{"add_semaphore", &add_semaphore},
    StageEntry{"add_moisture_probes", &add_moisture_probes},
    StageEntry{"add_thermometers", &add_thermometers},
    StageEntry{"add_scales_bins_silos", &add_scales_bins_silos},
    StageEntry{"wire_silos_to_bins", &wire_silos_to_bins},
    StageEntry{"apply_sink_rules", &apply_sink_rules},
    StageEntry{"replace_gateless_bins", &replace_gateless_bins},
    StageEntry{"merge_parameters", &merge_parameters},
    StageEntry{"add_weighing_conveyer", &add_weighing_conveyer},
    StageEntry{"add_chute", &add_chute},
    StageEntry{"add_additional_water", &add_additional_water},
};

}  // namespace

ImportSources load_import_sources(const std::string& base_path, const std::string& parameters_path,
                                  const std::string& settings_path) {
  // parameters.ini is kept only as a path here; base and settings are parsed at once, and
  // silo_bin_links starts empty and is filled from base.ini right after.
  ImportSources sources{Ini::load(base_path), Ini::load(settings_path), parameters_path, {}, std::nullopt};
  sources.silo_bin_links = load_silo_to_bin_mapping(sources.base);
  return sources;
}

// Scans base.ini for outputs named like O_CEM2intoBin3 for silos and bins 1 to 9 of each material,
// linking that silo to that bin unless the value is "x" or "255"; when several bins match one
// silo, the highest bin number wins because later matches overwrite.
SiloBinLinks load_silo_to_bin_mapping(const Ini& base) {
  // Not the order of the material table: the links were read this way first.
  constexpr std::array<ImportMaterial, 4> kOrder = {
      ImportMaterial{"Aggregate", "AGG"}, {"Cement", "CEM"}, {"Water", "WTR"}, {"Admixture", "ADM"}};
  SiloBinLinks links;
  for (const auto& m : kOrder) {
    for (std::int64_t silo = 1; silo <= 9; ++silo) {
      for (std::int64_t bin = 1; bin <= 9; ++bin) {
        auto v = base.get("BinaryOutput_Signals", fmt::format("O_{}{}intoBin{}", m.code, silo, bin));
        if (v && *v != "x" && *v != "255") links[{std::string(m.name), silo}] = bin;
      }
    }
  }
  return links;
}

std::span<const StageEntry> tree_stages() { return kTreeStages; }

// Runs the stages from the first up to and including last, or all of them when last is empty; an
// unknown name ends the program before any stage runs.
json run_tree_stages(ImportSources& sources, std::string_view last) {
  bool found = last.empty();
  for (const auto& s : kTreeStages) found = found || s.name == last;
  if (!found) panic(fmt::format("run_tree_stages: no stage {}", last));

  json tree = json::object();
  for (const auto& s : kTreeStages) {
    tree = s.run(sources, std::move(tree));
    if (s.name == last) break;
  }
  return tree;
}

json structure_from_base_ini_pre(const std::string& base_path, const std::string& parameters_path,
                                 const std::string& settings_path) {
  // No last stage is named, so every stage runs.
  ImportSources sources = load_import_sources(base_path, parameters_path, settings_path);
  return run_tree_stages(sources);
}

}  // namespace msim::config
