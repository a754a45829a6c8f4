// Snapshots of nodes for the web routes and the event stream, and the override request.
#include "sim/simulator.hpp"
#include "web/web.hpp"
#include "web/web_http.hpp"

#include <mutex>
#include <shared_mutex>

namespace msim::web {

namespace {

// Invalid UTF-8 in a node name or text slot must never make a dump throw.
std::string dump_compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

json node_snapshot(const Simulator& sim, const std::string& name) {
  json out = json::object();
  out["info"] = sim.get_node_info_json(name);
  out["overrides"] = sim.get_node_overrides_json(name);
  return out;
}

}  // namespace

std::string snapshot_text(const SimulatorHandle& handle) {
  std::shared_lock lock(handle.lock);
  const Simulator& sim = handle.sim;
  // Written member by member: an ordered object would search its keys on every insert. Node names
  // are unique; only "simulator" can come twice (a node of that name, then the pseudo-node), and it
  // keeps its first place with the pseudo-node's value, which is what a replacing insert gives.
  std::string out = "{";
  bool simulator_done = false;
  for (const auto& name : sim.get_node_names()) {
    if (name == "simulator") {
      if (simulator_done) continue;
      simulator_done = true;
    }
    if (out.size() > 1) out += ',';
    out += dump_compact(json(name));
    out += ":{\"info\":";
    out += dump_compact(sim.get_node_info_json(name));
    out += ",\"overrides\":";
    out += dump_compact(sim.get_node_overrides_json(name));
    out += '}';
  }
  out += '}';
  return out;
}

std::optional<std::string> node_snapshot_text(const SimulatorHandle& handle, const std::string& node) {
  std::shared_lock lock(handle.lock);
  const Simulator& sim = handle.sim;
  // The names of get_node_names: every node, and "simulator".
  if (node != "simulator" && sim.nodes.find(node) == sim.nodes.end()) return std::nullopt;
  return dump_compact(node_snapshot(sim, node));
}

std::string override_and_snapshot(SimulatorHandle& handle, const std::string& node, const std::string& cmd,
                                  const std::string& prop, const std::optional<std::string>& val) {
  if (cmd == "override") {
    const Value v = val ? Value::parse_str(*val) : Value{};
    std::unique_lock lock(handle.lock);
    handle.sim.set_override(node, prop, v);
  }
  // A step may run between the change and this reply.
  std::shared_lock lock(handle.lock);
  return dump_compact(node_snapshot(handle.sim, node));
}

}  // namespace msim::web
