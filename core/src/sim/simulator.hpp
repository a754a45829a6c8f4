#pragma once
// The one simulation object: the node set, the signal map and the step.
#include "kinds/node_enum.hpp"
#include "kinds/simnode.hpp"
#include "base/value.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace msim {

// (signal name, value) pairs written by one step, in the order the step produced them.
using ChangedList = std::vector<std::pair<std::string, std::int64_t>>;
using SignalSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

class Simulator {
 public:
  std::vector<std::pair<std::string, std::string>> connected_signals;  // (from, to), sorted, unique
  std::vector<std::string> order;                                      // tick order; may name no node
  std::vector<std::string> signal_names;                               // keys after mem_init
  ChangedList changed_buf;                                             // writes of the last step
  NodeMap nodes;
  SignalMap signals;
  SignalSet shared_signals;  // a 0 from any writer wins
  std::map<std::string, std::optional<Value>, std::less<>> overrides;  // the "simulator" table

  // Builds the plant from the structure tree (an object: node name -> node entry).
  void load_structure_json(const json& tree);

  // Registers the plant signal names with value 0 and records every signal name.
  void mem_init();
  // The same with an explicit list of names, registered in list order.
  void mem_init(const std::vector<std::string>& names);
  // "KELDU_DI_000", "KELDU_DO_000", ... "KELDU_DO_999", "KELDU_AI_00", "KELDU_AO_00", ...
  static std::vector<std::string> plant_signal_names();

  // One step. The returned list's storage comes from changed_buf; hand it back afterwards.
  ChangedList tick(double now, double dt);
  void return_changed_buf(ChangedList list) { changed_buf = std::move(list); }

  // Node names in node-map order, then "simulator".
  std::vector<std::string> get_node_names() const;
  // {} for a name that names no node.
  json get_node_info_json(std::string_view name) const;
  json get_node_overrides_json(std::string_view name) const;
  // "simulator" stores into the override table; a node name sets the node's slot.
  // Returns false when the name names neither (nothing changes).
  bool set_override(std::string_view node, std::string_view key, const Value& v);
  // A pending "do_not_send" as 1 or 0; the entry is emptied. None when absent or empty.
  std::optional<std::int64_t> take_do_not_send();

  // Load stages.
  void rewire_under_probes();
  void wire_sources();
  void compute_connected_signals();
  void compute_shared_signals();
  // The member `key` of `v` when `v` is an object and the member a non-empty string.
  static std::optional<std::string> extract_str_json(const json& v, std::string_view key);

 private:
  struct MergeSlot {
    std::int64_t last = 0;
    bool any_zero = false;
    std::uint64_t generation = 0;
  };
  using MergeTable = std::unordered_map<std::string, MergeSlot, StringHash, std::equal_to<>>;
  // Per-step merge table, kept between steps so that its storage is reused; a slot takes part
  // in a step only when stamped with that step's generation.
  MergeTable merge_;
  std::vector<const MergeTable::value_type*> merge_order_;  // slots of this step, first-write order
  std::uint64_t generation_ = 0;
};

// Shared by the main thread and the web thread: read lock for snapshots, write lock for a
// step or an override.
struct SimulatorHandle {
  mutable std::shared_mutex lock;
  Simulator sim;
};

}  // namespace msim
