// Bins without an opening output: the control system cannot drive their gate, so they are not
// simulated as bins. Into a skip hoist the hoist takes over the bin's scale; anywhere else a
// flowmeter takes the bin's place and its scale's signal.
#include "config/import/helpers.hpp"
#include "config/import/stages.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace msim::config {
namespace {

bool is_kind(const json& tree, const std::string& name, std::string_view kind) {
  const auto it = tree.find(name);
  return it != tree.end() && it->is_object() && it->value("_type", json()) == kind;
}

// A bin with a sink and no usable opening output.
bool is_gateless(const json& tree, const std::string& bin) {
  return !has_truthy_str(tree, bin, "sig_open") && get_str(tree, bin, "sink").has_value();
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::vector<std::string> feeders_of(const json& tree, const std::string& node) {
  std::vector<std::string> out;
  for (const auto& [name, entry] : tree.items())
    if (entry.is_object() && entry.value("sink", json()) == node) out.push_back(name);
  return out;
}

}  // namespace

json replace_gateless_bins(ImportSources&, json tree) {
  std::vector<std::string> into_hoist;
  for (const auto& bin : node_names_of_kind(tree, "Bin")) {
    if (!is_gateless(tree, bin)) continue;
    const std::string hoist = *get_str(tree, bin, "sink");
    if (!is_kind(tree, hoist, "Lift")) continue;
    import_log().debug("rewiring scale from {} to {}", bin, hoist);
    set(tree[hoist], "scale", opt_str(get_str(tree, bin, "scale")));
    set(tree[bin], "scale", nullptr);
    into_hoist.push_back(bin);
  }
  for (const auto& bin : into_hoist) {
    const std::string hoist = *get_str(tree, bin, "sink");
    for (const auto& feeder : feeders_of(tree, bin)) {
      import_log().debug("setting sink of {} from {} to {}", feeder, bin, hoist);
      set(tree[feeder], "sink", hoist);
    }
    import_log().debug("removing {}", bin);
    remove_member(tree, bin);
  }

  std::vector<std::pair<std::string, json>> additions;
  std::vector<std::string> deletions;
  for (const auto& bin : node_names_of_kind(tree, "Bin")) {
    if (!is_gateless(tree, bin)) continue;
    const std::string sink = *get_str(tree, bin, "sink");
    if (is_kind(tree, sink, "Lift")) continue;
    if (bin.find("Bin") == std::string::npos) {
      // The flowmeter would take the bin's own name and vanish with it; the bin passes its
      // material on without a gate.
      import_log().warn("{} has no opening output but no flowmeter can be named after it, keeping it as a bin", bin);
      continue;
    }
    import_log().debug("creating flowmeter to replace {}", bin);
    const std::string flowmeter = replace_all(bin, "Bin", "Flowmeter");
    // Every feeder follows, also an admixture bin or a flowmeter made earlier in this pass.
    for (const auto& feeder : feeders_of(tree, bin)) {
      if (std::find(deletions.begin(), deletions.end(), feeder) != deletions.end()) continue;
      if (!is_kind(tree, feeder, "Silo"))
        import_log().debug("setting sink of {} from {} to {}", feeder, bin, flowmeter);
      set(tree[feeder], "sink", flowmeter);
    }
    for (auto& [name, entry] : additions)
      if (entry["sink"] == bin) {
        import_log().debug("setting sink of {} from {} to {}", name, bin, flowmeter);
        set(entry, "sink", flowmeter);
      }

    const auto scale_name = get_str(tree, bin, "scale").value_or("");
    const auto scale = tree.find(scale_name);
    const bool has_scale = scale != tree.end() && scale->is_object();
    json entry = json::object();
    set(entry, "_type", "Flowmeter");
    set(entry, "sink", sink);
    set(entry, "sig_accum", has_scale ? opt_str(get_str(tree, scale_name, "sig")) : json());
    set(entry, "offset", has_scale ? scale->value("offset", json()) : json());
    set(entry, "coefficient", has_scale ? scale->value("coefficient", json()) : json());
    set(entry, "_params_from_k", scale_name);
    set(entry, "_params_from_type", "Scale");
    set(entry, "sig_reset", "KELDU_DO_999");
    additions.emplace_back(flowmeter, std::move(entry));
    deletions.push_back(bin);
    deletions.push_back(scale_name);
  }
  for (auto& [name, entry] : additions) {
    import_log().debug("adding {}", name);
    set(tree, name, std::move(entry));
  }
  for (const auto& name : deletions) {
    import_log().debug("deleting {}", name);
    remove_member(tree, name);
  }
  return tree;
}

}  // namespace msim::config
