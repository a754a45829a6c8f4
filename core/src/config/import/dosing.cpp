// Scales, bins and silos of each material.
#include "config/import/helpers.hpp"
#include "config/import/stages.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace msim::config {

// For each material in kImportMaterials, adds its scales, then its bins, then its silos as nodes
// named from the material and a 1-based index, such as AggregateScale2 or CementSilo1. Bins name
// their scale, and keys beginning with '_' carry hints for later stages.
json add_scales_bins_silos(ImportSources& sources, json tree) {
  const Ini& base = sources.base;
  MemberIndex nodes(tree);  // counts go up to the cap: setting through the tree walks every node
  for (const auto& [m, code] : kImportMaterials) {
    const std::int64_t scales = get_count(base, m, "Scales");
    for (std::int64_t i = 1; i <= scales; ++i) {
      json entry = json::object();
      set(entry, "_type", "Scale");
      // A scale without an analog input signal is still created, only without sig, offset and
      // coefficient.
      if (auto sig = get_ai_sig(base, fmt::format("{}_Scale{}", m, i))) {
        const auto [offset, coefficient] = get_ai_offset_coeff(sources.settings, *sig);
        set(entry, "sig", *sig);
        set(entry, "offset", opt_int(offset));
        set(entry, "coefficient", opt_float(coefficient));
      }
      nodes.set(fmt::format("{}Scale{}", m, i), std::move(entry));
    }

    const std::int64_t bins = get_count(base, m, "Bins");
    const bool open_without_tension =
        m == "Admixture" && base.getint("General", "AdmixtureBinsOpenWithoutTension").value_or(0) != 0;
    std::int64_t most_bin_silos = 0;
    for (std::int64_t i = 1; i <= bins; ++i) {
      const std::string section = fmt::format("{}_Bin{}", m, i);
      json entry = json::object();
      set(entry, "_type", "Bin");
      set(entry, "scale", fmt::format("{}Scale{}", m, base.getint(section, "CorrespondingScale").value_or(1)));
      // Hints for later stages, not keys of the bin kind.
      if (open_without_tension) set(entry, "_open_without_tension", 1);
      // A missing OverflowsToBin or a value of 0 means no overflow link.
      if (const auto overflow = base.getint(section, "OverflowsToBin").value_or(0); overflow != 0)
        set(entry, "overflows_to", fmt::format("{}Bin{}", m, overflow));
      if (auto target = base.get(section, "Target")) set(entry, "_target", *target);
      nodes.set(fmt::format("{}Bin{}", m, i), std::move(entry));
      // Keeps the largest per-bin Silos count, used below when the material gives no count of its
      // own.
      most_bin_silos = std::max(most_bin_silos, get_count(base, section, "Silos"));
    }

    std::int64_t silos = get_count(base, m, "Silos");
    // A non-positive material count falls back to that maximum: with material Silos 0 and bins
    // listing 2 and 3 silos, three silos are made.
    if (silos <= 0) {
      silos = 0;
      if (most_bin_silos > 0) {
        import_log().warn("number of silos not specified for {}! falling back to maximum value from individual bins.",
                          m);
        import_log().debug("maximum value of silos for {} is {}", m, most_bin_silos);
        silos = most_bin_silos;
      }
    }
    for (std::int64_t j = 1; j <= silos; ++j) nodes.set(fmt::format("{}Silo{}", m, j), json{{"_type", "Silo"}});
  }
  return tree;
}

}  // namespace msim::config
