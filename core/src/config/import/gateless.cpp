// Bins without an opening output: the control system cannot drive their gate, so they are not
// simulated as bins. Into a skip hoist the hoist takes over the bin's scale; anywhere else a
// flowmeter takes the bin's place and its scale's signal.
#include "config/import/helpers.hpp"
#include "config/import/stages.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace msim::config {
namespace {

// Every look-up goes through the index: a plant at the count cap has thousands of gateless bins,
// and a look-up in the ordered tree walks all of its nodes.

const json* object_of(MemberIndex& nodes, std::string_view name) {
  const json* entry = nodes.find(name);
  return entry && entry->is_object() ? entry : nullptr;
}

bool is_kind(MemberIndex& nodes, std::string_view name, std::string_view kind) {
  return get_str(object_of(nodes, name), "_type") == kind;
}

// A bin with a sink and no usable opening output.
bool is_gateless(const json* bin) {
  const auto open = get_str(bin, "sig_open");
  return !(open && !open->empty()) && get_str(bin, "sink").has_value();
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Who delivers into whom: sink name -> the nodes whose "sink" named it. A node that is given a new
// sink is added under it; one that has since left (removed, or its sink changed) is dropped when
// the sink is asked for.
class Feeders {
 public:
  explicit Feeders(const json& tree) {
    for (const auto& [name, entry] : tree.items())
      if (const auto sink = get_str(&entry, "sink")) add(name, *sink);
  }

  void add(const std::string& node, const std::string& sink) { by_sink_[sink].push_back(node); }

  // The nodes whose sink is `sink` now, in tree order.
  std::vector<std::string> of(const std::string& sink, MemberIndex& nodes) {
    const auto it = by_sink_.find(sink);
    if (it == by_sink_.end()) return {};
    std::vector<std::pair<std::size_t, std::string>> found;
    for (auto& name : it->second)
      if (const auto place = nodes.position(name); place && get_str(object_of(nodes, name), "sink") == sink)
        found.emplace_back(*place, std::move(name));
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    it->second.clear();
    for (const auto& [place, name] : found) it->second.push_back(name);
    return it->second;
  }

 private:
  std::unordered_map<std::string, std::vector<std::string>> by_sink_;
};

}  // namespace

json replace_gateless_bins(ImportSources&, json tree) {
  MemberIndex nodes(tree);
  Feeders feeders(tree);

  std::vector<std::string> into_hoist;
  for (const auto& bin : node_names_of_kind(tree, "Bin")) {
    const json* entry = object_of(nodes, bin);
    if (!is_gateless(entry)) continue;
    const std::string hoist = *get_str(entry, "sink");
    if (!is_kind(nodes, hoist, "Lift")) continue;
    import_log().debug("rewiring scale from {} to {}", bin, hoist);
    set(*nodes.find(hoist), "scale", opt_str(get_str(entry, "scale")));
    set(*nodes.find(bin), "scale", nullptr);
    into_hoist.push_back(bin);
  }
  for (const auto& bin : into_hoist) {
    const std::string hoist = *get_str(object_of(nodes, bin), "sink");
    for (const auto& feeder : feeders.of(bin, nodes)) {
      import_log().debug("setting sink of {} from {} to {}", feeder, bin, hoist);
      set(*nodes.find(feeder), "sink", hoist);
      feeders.add(feeder, hoist);
    }
    import_log().debug("removing {}", bin);
    nodes.remove(bin);
  }

  std::vector<std::pair<std::string, json>> additions;
  std::unordered_map<std::string, std::vector<std::size_t>> additions_into;  // sink -> additions
  std::vector<std::string> deletions;
  std::unordered_set<std::string> deleted;
  for (const auto& bin : node_names_of_kind(tree, "Bin")) {
    const json* entry = object_of(nodes, bin);
    if (!is_gateless(entry)) continue;
    const std::string sink = *get_str(entry, "sink");
    if (is_kind(nodes, sink, "Lift")) continue;
    if (bin.find("Bin") == std::string::npos) {
      // The flowmeter would take the bin's own name and vanish with it; the bin passes its
      // material on without a gate.
      import_log().warn("{} has no opening output but no flowmeter can be named after it, keeping it as a bin", bin);
      continue;
    }
    import_log().debug("creating flowmeter to replace {}", bin);
    const std::string flowmeter = replace_all(bin, "Bin", "Flowmeter");
    // Every feeder follows, also an admixture bin or a flowmeter made earlier in this pass.
    for (const auto& feeder : feeders.of(bin, nodes)) {
      if (deleted.contains(feeder)) continue;
      if (!is_kind(nodes, feeder, "Silo"))
        import_log().debug("setting sink of {} from {} to {}", feeder, bin, flowmeter);
      set(*nodes.find(feeder), "sink", flowmeter);
      feeders.add(feeder, flowmeter);
    }
    if (const auto into = additions_into.extract(bin)) {
      std::vector<std::size_t> order = into.mapped();
      std::sort(order.begin(), order.end());
      order.erase(std::unique(order.begin(), order.end()), order.end());
      for (const auto i : order) {
        import_log().debug("setting sink of {} from {} to {}", additions[i].first, bin, flowmeter);
        set(additions[i].second, "sink", flowmeter);
        additions_into[flowmeter].push_back(i);
      }
    }

    entry = object_of(nodes, bin);
    const auto scale_name = get_str(entry, "scale").value_or("");
    const json* scale = object_of(nodes, scale_name);
    json meter = json::object();
    set(meter, "_type", "Flowmeter");
    set(meter, "sink", sink);
    set(meter, "sig_accum", scale ? opt_str(get_str(scale, "sig")) : json());
    set(meter, "offset", scale ? scale->value("offset", json()) : json());
    set(meter, "coefficient", scale ? scale->value("coefficient", json()) : json());
    set(meter, "_params_from_k", scale_name);
    set(meter, "_params_from_type", "Scale");
    set(meter, "sig_reset", "KELDU_DO_999");
    additions_into[sink].push_back(additions.size());
    additions.emplace_back(flowmeter, std::move(meter));
    deletions.push_back(bin);
    deletions.push_back(scale_name);
    deleted.insert(bin);
    deleted.insert(scale_name);
  }
  for (auto& [name, entry] : additions) {
    import_log().debug("adding {}", name);
    nodes.set(name, std::move(entry));
  }
  for (const auto& name : deletions) {
    import_log().debug("deleting {}", name);
    nodes.remove(name);
  }
  return tree;
}

}  // namespace msim::config
