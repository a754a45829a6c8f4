/*
 * Builds and runs the plant simulation. load_structure_json turns the structure tree into nodes,
 * then in a fixed order rewires under-probes, links sinks and scales to their targets and derives
 * the connected and shared signals. mem_init registers the plant's signal names with value 0. Each
 * tick copies the connected signals, runs every node in `order` against the signal map, merges all
 * writes per signal and returns them, reusing `changed_buf`'s storage, which the caller hands back
 * through return_changed_buf. The remaining methods expose node info and overrides, with
 * "simulator" answered as an extra pseudo-node.
 */
#include "sim/simulator.hpp"

#include "base/log.hpp"
#include "base/panic.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace msim {

namespace {

spdlog::logger& log() { return logger("morviksimulator_core::simulator"); }

// Puts a node taken out of the map back under its key, also when its step ends in a fatal error.
struct Reinsert {
  NodeMap& nodes;
  NodeMap::node_type& handle;
  // Runs during unwinding too, so a fatal error thrown by a node's tick does not leave the node
  // missing from the map.
  ~Reinsert() { nodes.insert(std::move(handle)); }
};

// A name in debug notation: "name", with quotes and backslashes escaped.
void append_quoted(std::string& out, std::string_view s) {
  // For example, a"b becomes "a\"b".
  out.push_back('"');
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
}

// For example, {("p", "s")} becomes [("p", "s")].
std::string pairs_debug(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out = "[";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i != 0) out += ", ";
    out.push_back('(');
    append_quoted(out, pairs[i].first);
    out += ", ";
    append_quoted(out, pairs[i].second);
    out.push_back(')');
  }
  out.push_back(']');
  return out;
}

}  // namespace

// ---------------------------------------------------------------- loading

void Simulator::load_structure_json(const json& tree) {
  if (!tree.is_object()) panic("structure tree is not a mapping");

  for (const auto& [name, entry] : tree.items()) {
    if (!entry.is_object()) {
      // A skipped entry still gets a place in `order` below; tick passes over names that have no
      // node.
      log().warn("node {} dict is not a mapping, skipping", name);
      continue;
    }
    auto type = entry.find("_type");
    if (type == entry.end() || !type->is_string()) panic(fmt::format("node {} missing _type", name));
    NodeEnum node = NodeEnum::from_type(type->get_ref<const std::string&>(), name);
    node.init_from_dict(name, entry);
    // A name loaded earlier is replaced rather than duplicated.
    nodes.insert_or_assign(name, std::move(node));
  }

  order.clear();
  order.reserve(tree.size());
  // The tick order is the tree's iteration order and covers every key, including skipped ones.
  for (const auto& [name, entry] : tree.items()) order.push_back(name);

  // Rewiring comes first so that the sinks it sets are linked by wire_sources.
  rewire_under_probes();
  wire_sources();
  compute_connected_signals();
  compute_shared_signals();

  log().info("loaded {} nodes, {} connected signals, {} shared signals", nodes.size(), connected_signals.size(),
             shared_signals.size());
}

void Simulator::rewire_under_probes() {
  std::vector<std::pair<std::string, std::string>> all;
  for (auto& [name, node] : nodes) {
    auto pairs = node.take_under_probes();
    if (pairs.empty()) continue;
    log().info("{}: rewiring under-probes: {}", name, pairs_debug(pairs));
    all.insert(all.end(), std::make_move_iterator(pairs.begin()), std::make_move_iterator(pairs.end()));
  }
  // All nodes hand over their pairs before any probe's sink is set; a pair naming an absent probe
  // is logged and skipped.
  for (const auto& [probe, sink] : all) {
    auto it = nodes.find(probe);
    if (it == nodes.end()) {
      log().warn("rewire_under_probes: probe {} not found", probe);
      continue;
    }
    it->second.set_sink(sink);
  }
}

void Simulator::wire_sources() {
  std::vector<std::pair<std::string, std::string>> links;
  // Sink links are collected before scale links, so a target receives sources in that order;
  // targets that name no node are ignored.
  for (const auto& [name, node] : nodes)
    if (auto sink = node.get_sink()) links.emplace_back(name, std::move(*sink));
  for (const auto& [name, node] : nodes)
    if (auto scale = node.get_scale()) links.emplace_back(name, std::move(*scale));
  for (const auto& [name, target] : links) {
    auto it = nodes.find(target);
    if (it != nodes.end()) it->second.add_source(name);
  }
}

std::optional<std::string> Simulator::extract_str_json(const json& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  // An empty string counts as absent.
  if (s.empty()) return std::nullopt;
  return s;
}

void Simulator::compute_connected_signals() {
  connected_signals.clear();
  // The one source is Mixer1's d.sig_open, and each Flowmeter's sig_reset becomes a target. For
  // example, with sig_open "A" and two flowmeters both resetting "B", sort and unique leave the
  // single pair (A, B).
  auto mixer = nodes.find("Mixer1");
  if (mixer == nodes.end()) return;
  const json info = mixer->second.get_info_json();
  auto d = info.find("d");
  if (d == info.end()) return;
  auto from = extract_str_json(*d, "sig_open");
  if (!from) return;

  for (const auto& [name, node] : nodes) {
    if (node.type_name() != "Flowmeter") continue;
    const json finfo = node.get_info_json();
    auto fd = finfo.find("d");
    // A Flowmeter without a "d" member is searched at its top level.
    const json& holder = fd != finfo.end() ? *fd : finfo;
    if (auto to = extract_str_json(holder, "sig_reset")) {
      log().info("connecting signal {} to signal {}", *from, *to);
      connected_signals.emplace_back(*from, std::move(*to));
    }
  }
  std::sort(connected_signals.begin(), connected_signals.end());
  connected_signals.erase(std::unique(connected_signals.begin(), connected_signals.end()), connected_signals.end());
}

void Simulator::compute_shared_signals() {
  static constexpr std::array<std::string_view, 4> kKeys{"sig_is_open", "sig_is_closed", "sig_is_open_b",
                                                         "sig_is_closed_b"};
  std::unordered_map<std::string, int, StringHash, std::equal_to<>> counts;
  for (const auto& [name, node] : nodes) {
    const json info = node.get_info_json();
    auto d = info.find("d");
    // Each key is looked up under "d" first, then at the top level. Every occurrence counts, so
    // one node naming the same signal under two keys already makes it shared.
    for (auto key : kKeys) {
      std::optional<std::string> sig;
      if (d != info.end()) sig = extract_str_json(*d, key);
      if (!sig) sig = extract_str_json(info, key);
      if (sig) ++counts[*sig];
    }
  }
  shared_signals.clear();
  for (const auto& [sig, n] : counts)
    if (n >= 2) shared_signals.insert(sig);
}

// ---------------------------------------------------------------- signals

std::vector<std::string> Simulator::plant_signal_names() {
  std::vector<std::string> names;
  // 256 DI and 256 DO names, KELDU_DO_999, then 64 AI and 64 AO names: 512 + 1 + 128 = 641.
  names.reserve(641);
  for (int i = 0; i < 256; ++i) {
    names.push_back(fmt::format("KELDU_DI_{:03}", i));
    names.push_back(fmt::format("KELDU_DO_{:03}", i));
  }
  names.emplace_back("KELDU_DO_999");
  for (int i = 0; i < 64; ++i) {
    names.push_back(fmt::format("KELDU_AI_{:02}", i));
    names.push_back(fmt::format("KELDU_AO_{:02}", i));
  }
  return names;
}

void Simulator::mem_init() { mem_init(plant_signal_names()); }

void Simulator::mem_init(const std::vector<std::string>& names) {
  // Existing values are reset to 0. signal_names then lists every key in the map's own order,
  // including keys that were present before the call.
  for (const auto& n : names) signals.insert_or_assign(n, 0);
  signal_names.clear();
  signal_names.reserve(signals.size());
  for (const auto& [n, v] : signals) signal_names.push_back(n);
}

// ---------------------------------------------------------------- the step

ChangedList Simulator::tick(double now, double dt) {
  // Takes over the previous list's storage; `changed_buf` is left empty until the list is
  // returned.
  ChangedList out = std::move(changed_buf);
  changed_buf.clear();
  out.clear();

  for (const auto& [from, to] : connected_signals) {
    auto f = signals.find(from);
    if (f == signals.end()) continue;
    const std::int64_t v = f->second;
    // The pair is reported even when the target signal is absent from the map.
    if (auto t = signals.find(to); t != signals.end()) t->second = v;
    out.emplace_back(to, v);
  }

  // Merge slots live across steps; a slot takes part only when stamped with this step.
  ++generation_;
  merge_order_.clear();
  for (const auto& name : order) {
    auto it = nodes.find(name);
    if (it == nodes.end()) continue;
    // The node is taken out of the map for its own tick, so it cannot reach itself through
    // `nodes`; Reinsert puts it back.
    auto handle = nodes.extract(it);
    SignalWrites writes;
    {
      Reinsert back{nodes, handle};
      writes = handle.mapped().tick(handle.key(), nodes, now, dt, signals);
    }
    for (const auto& [sig, value] : writes) {
      auto m = merge_.find(sig);
      // Element pointers stay valid when the unordered map rehashes, so `merge_order_` can hold
      // them across later inserts.
      if (m == merge_.end()) m = merge_.emplace(sig, MergeSlot{}).first;
      MergeSlot& slot = m->second;
      // The first write of this step resets the slot and fixes its place in the output order.
      if (slot.generation != generation_) {
        slot.generation = generation_;
        slot.any_zero = false;
        merge_order_.push_back(&*m);
      }
      slot.last = value;
      slot.any_zero = slot.any_zero || value == 0;
    }
  }

  for (const auto* entry : merge_order_) {
    const std::string& sig = entry->first;
    const MergeSlot& slot = entry->second;
    const bool shared = !shared_signals.empty() && shared_signals.contains(sig);
    // For example, writes 1, 0, 5 to a shared signal give 0; to any other signal they give 5, the
    // last value written.
    const std::int64_t merged = shared && slot.any_zero ? 0 : slot.last;
    if (auto s = signals.find(sig); s != signals.end())
      s->second = merged;
    else
      signals.emplace(sig, merged);
    // A signal can appear twice in the list: once from a connection and once from the merge.
    out.emplace_back(sig, merged);
  }
  return out;
}

// ---------------------------------------------------------------- inspection and overrides

std::vector<std::string> Simulator::get_node_names() const {
  std::vector<std::string> names;
  names.reserve(nodes.size() + 1);
  for (const auto& [name, node] : nodes) names.push_back(name);
  // The pseudo-node comes after every real node.
  names.emplace_back("simulator");
  return names;
}

json Simulator::get_node_info_json(std::string_view name) const {
  if (name == "simulator") {
    json pairs = json::array();
    for (const auto& [from, to] : connected_signals) pairs.push_back(json::array({from, to}));
    std::vector<std::string> shared(shared_signals.begin(), shared_signals.end());
    std::sort(shared.begin(), shared.end());
    json d = json::object();
    d["connected_signals"] = std::move(pairs);
    d["shared_signals"] = shared;
    json out = json::object();
    out["d"] = std::move(d);
    return out;
  }
  auto it = nodes.find(name);
  return it == nodes.end() ? json::object() : it->second.get_info_json();
}

json Simulator::get_node_overrides_json(std::string_view name) const {
  if (name == "simulator") {
    json out = json::object();
    // Values are not exposed: a set entry shows "(set)", an emptied one shows null.
    for (const auto& [key, value] : overrides) out[key] = value ? json("(set)") : json(nullptr);
    return out;
  }
  auto it = nodes.find(name);
  return it == nodes.end() ? json::object() : it->second.get_overrides_json();
}

bool Simulator::set_override(std::string_view node, std::string_view key, const Value& v) {
  if (node == "simulator") {
    auto it = overrides.find(key);
    // Existing keys are overwritten; the call always succeeds.
    if (it == overrides.end())
      overrides.emplace(std::string(key), v);
    else
      it->second = v;
    return true;
  }
  auto it = nodes.find(node);
  if (it == nodes.end()) return false;
  // A refused override still reports true, so the caller sees it as accepted.
  if (it->second.get_if<Bin>() != nullptr && Bin::override_refused(node, nodes, key, v)) return true;
  it->second.set_override(key, v);
  return true;
}

std::optional<std::int64_t> Simulator::take_do_not_send() {
  auto it = overrides.find("do_not_send");
  if (it == overrides.end() || !it->second) return std::nullopt;
  std::int64_t flag = 0;
  // A bool maps to 1 or 0 and a non-zero integer to 1. Any other value type yields 0.
  if (const auto* b = std::get_if<bool>(&it->second->v))
    flag = *b ? 1 : 0;
  else if (const auto* i = std::get_if<std::int64_t>(&it->second->v))
    flag = *i != 0 ? 1 : 0;
  // The key stays in the table but is emptied, so later calls return none until it is set again.
  it->second.reset();
  return flag;
}

}  // namespace msim
