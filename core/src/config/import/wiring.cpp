// Which silo pours into which bin, and the gate signals of both.
#include "config/import/helpers.hpp"
#include "config/import/stages.hpp"
#include "config/textfile.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <vector>

namespace msim::config {
namespace {

constexpr std::int64_t kWiredBins = 10;
constexpr std::int64_t kWiredSilos = 20;

// A silo number list such as "2, 3,x": each piece loses its white space as INI values do (Unicode
// white space, so a no-break space too); pieces that are not whole numbers are dropped; order and
// repetitions stay. None when the key is absent or empty.
std::optional<std::vector<std::int64_t>> silo_list(const Ini& base, const std::string& section, std::string_view key) {
  const auto text = base.get(section, key);
  if (!text || text->empty()) return std::nullopt;
  std::vector<std::int64_t> out;
  std::size_t start = 0;
  while (start <= text->size()) {
    auto end = text->find(',', start);
    if (end == std::string::npos) end = text->size();
    const auto piece = text::trim_unicode(std::string_view(*text).substr(start, end - start));
    if (auto n = Ini::parse_int(piece)) out.push_back(*n);
    start = end + 1;
  }
  return out;
}

// Writes `value` under `key` of a silo the tree holds; a silo it lacks (a number beyond the
// material's count) would have no kind, so the write is skipped with a warning.
void set_on_silo(json& tree, std::string_view material, std::int64_t silo, std::string_view section,
                 std::string_view ini_key, std::string_view key, const std::string& value) {
  if (json* silo_entry = entry_to_change(tree, fmt::format("{}Silo{}", material, silo), section, ini_key))
    set(*silo_entry, key, value);
}

}  // namespace

json wire_silos_to_bins(ImportSources& sources, json tree) {
  const Ini& base = sources.base;
  for (const auto& [m, c] : kImportMaterials) {
    for (std::int64_t bin = 1; bin <= kWiredBins; ++bin) {
      const std::string bin_name = fmt::format("{}Bin{}", m, bin);

      std::vector<std::int64_t> wired;
      for (std::int64_t silo = 1; silo <= kWiredSilos; ++silo) {
        const std::string open_key = fmt::format("O_{}{}intoBin{}", c, silo, bin);
        const auto open = get_do_sig(base, open_key);
        if (!open) continue;
        const auto [closed, closed_inv] = sig_to_pos_and_neg(get_di_sig(base, fmt::format("I_{}{}intoBin{}closed", c, silo, bin)));
        // A silo without a node gets none of the writes, but its link key still wires it to the bin.
        if (json* silo_entry = entry_to_change(tree, fmt::format("{}Silo{}", m, silo), "BinaryOutput_Signals", open_key)) {
          set(*silo_entry, "sig_open", *open);
          set(*silo_entry, "sig_is_closed", opt_str(closed));
          set(*silo_entry, "sig_is_open", opt_str(closed_inv));
          set(*silo_entry, "sink", bin_name);
        }
        wired.push_back(silo);
      }

      const auto bin_it = tree.find(bin_name);
      if (bin_it == tree.end() || !bin_it->is_object()) continue;
      json& bin_entry = *bin_it;

      auto opened = get_di_sig(base, fmt::format("I_Bin{}{}opened", bin, c));
      auto closed = get_di_sig(base, fmt::format("I_Bin{}{}closed", bin, c));
      if (!opened && closed && closed->front() == '!') {
        opened = closed->substr(1);
        closed.reset();
      }
      set(bin_entry, "sig_open", opt_str(get_do_sig(base, fmt::format("O_Bin{}{}open", bin, c))));
      set(bin_entry, "sig_close", opt_str(get_do_sig(base, fmt::format("O_Bin{}{}close", bin, c))));
      set(bin_entry, "sig_is_open", opt_str(opened));
      set(bin_entry, "sig_is_closed", opt_str(closed));
      set(bin_entry, "sig_flush", opt_str(get_do_sig(base, fmt::format("O_Bin{}{}flush", bin, c))));
      set(bin_entry, "sig_vibrator", opt_str(get_do_sig(base, fmt::format("O_Bin{}{}vibration", bin, c))));
      set(bin_entry, "sig_requirement", opt_str(get_do_sig(base, fmt::format("O_{}Requirement", m))));
      set(bin_entry, "sig_is_granted", opt_str(get_di_sig(base, fmt::format("I_{}On", m))));
      if (auto filter = get_do_sig(base, fmt::format("O_Bin{}{}filter", bin, c)))
        set(bin_entry, "sigs_filter_clean", json::array({*filter}));

      const std::string section = fmt::format("{}_Bin{}", m, bin);
      const std::string fast_key = fmt::format("O_Bin{}{}fast", bin, c);
      const auto fast = get_do_sig(base, fast_key);
      auto fast_silos = silo_list(base, section, "FastSilo");
      // A skipped write names what led to it: the list, or the fast output when the list is the default.
      std::string_view list_section = section, list_key = "FastSilo";
      if (!fast_silos && fast) {
        import_log().info("sig_fast found for {} but FastSilo not specified, defaulting to all bin silos [{}]", section,
                          fmt::join(wired, ", "));
        fast_silos = wired;
        list_section = "BinaryOutput_Signals";
        list_key = fast_key;
      }
      if (fast)
        for (const auto s : fast_silos.value_or(std::vector<std::int64_t>{}))
          set_on_silo(tree, m, s, list_section, list_key, "sig_fast", *fast);

      if (const auto aid = get_do_sig(base, fmt::format("O_Bin{}{}aid", bin, c))) {
        for (const auto s : silo_list(base, section, "VibrationSilo").value_or(std::vector<std::int64_t>{}))
          set_on_silo(tree, m, s, section, "VibrationSilo", "sig_vibrator", *aid);
        for (const auto s : silo_list(base, section, "AerationSilo").value_or(std::vector<std::int64_t>{}))
          set_on_silo(tree, m, s, section, "AerationSilo", "sig_aeration", *aid);
      }
    }
  }
  return tree;
}

}  // namespace msim::config
