#pragma once
// Signal names, scaling lookups and JSON helpers shared by the stages of the INI import.
//
// base.ini gives channel numbers, not names: "KELDU_DI_"/"KELDU_DO_" and at least three digits,
// "KELDU_AI_" and at least two characters. A missing key, an empty value, "x" and "255" mean not
// connected; a negative digital channel is an inverted signal, written with a leading "!".
#include "base/lib.hpp"
#include "config/ini.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace spdlog {
class logger;
}

namespace msim::config {

// The logger every import message goes to ("morviksimulator_core::config").
spdlog::logger& import_log();

// Digital input / output of [BinaryInput_Signals] / [BinaryOutput_Signals]: 7 -> KELDU_DI_007,
// -12 -> !KELDU_DI_012.
std::optional<std::string> get_di_sig(const Ini& base, std::string_view key);
std::optional<std::string> get_do_sig(const Ini& base, std::string_view key);
// Analog input of [AnalogInput_Signals]; the sign stays: 3 -> KELDU_AI_03, -5 -> KELDU_AI_-5.
std::optional<std::string> get_ai_sig(const Ini& base, std::string_view key);

// (plain name, inverted name without its "!"): at most one of them is set.
std::pair<std::optional<std::string>, std::optional<std::string>> sig_to_pos_and_neg(
    const std::optional<std::string>& name);

// settings.ini calibration of an analog input, by the last two characters of its name:
// KELDU_AI_05 reads Offset5 and Coefficient5.
std::pair<std::optional<std::int64_t>, std::optional<double>> get_ai_offset_coeff(const Ini& settings,
                                                                                  std::string_view name);
// settings.ini pulse coefficient of a counter input: Counter{n mod 8} (KELDU_DI_013 -> Counter5).
std::optional<double> get_counter_coeff(const Ini& settings, std::string_view name);

// A count of base.ini ([Structure] Mixers ...): the whole number, 0 when missing. A count too
// large to build is cut to kMaxImportCount with a WARN.
inline constexpr std::int64_t kMaxImportCount = 1000;
std::int64_t get_count(const Ini& base, std::string_view section, std::string_view key);

// Sets a member: an existing one keeps its place, a new one is appended.
void set(json& object, std::string_view key, json value);
// Removes a member; the object's last member takes its place. False when there was none.
bool remove_member(json& object, std::string_view key);

// Name -> place of an object's members, for stages that look members up inside loops over a large
// tree: a lookup in the ordered object itself walks every member. Changes made through the index
// follow set() and remove_member(); a member added or removed any other way leaves it stale.
class MemberIndex {
 public:
  // A null object becomes an empty one, as set() would make it.
  explicit MemberIndex(json& object);

  // The member's value, or nullptr. Valid until a member is added or removed.
  json* find(std::string_view name);
  // The member's place in the object.
  std::optional<std::size_t> position(std::string_view name) const;
  // As set(): an existing member keeps its place, a new one is appended.
  json& set(std::string_view name, json value);
  // As remove_member(): the last member moves into the gap.
  bool remove(std::string_view name);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  json* object_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> at_;
};

// The text under `key` of the node's entry, when the entry is an object and the value a string.
std::optional<std::string> get_str(const json& tree, std::string_view node, std::string_view key);
// The same of an entry already found (none for nullptr).
std::optional<std::string> get_str(const json* entry, std::string_view key);
// get_str gives a non-empty text.
bool has_truthy_str(const json& tree, std::string_view node, std::string_view key);
// The node's entry, appended as {} when absent; fatal when it is not an object. A new entry has
// no "_type": a stage that may create one must give it a kind (or use entry_to_change).
json& ensure_obj(json& tree, std::string_view node);
// The entry of a node that exists, for a stage that writes into it. When the tree has no such
// node the write would leave an entry without a kind, which stops the load: returns nullptr and
// logs WARN "[{section}] {key}: no node {node} to write into, skipping", naming the INI section and
// key that led there.
json* entry_to_change(json& tree, std::string_view node, std::string_view section, std::string_view key);

// Merges source into target: objects member by member (recursively), anything else replaced
// whole by set(); a null in source replaces too.
void merge_deep(json& target, const json& source);

// Optional values as JSON; none (and a non-finite real) is null.
json opt_str(const std::optional<std::string>& v);
json opt_int(const std::optional<std::int64_t>& v);
json opt_float(const std::optional<double>& v);

// Names of the tree's nodes whose entry is an object with "_type" equal to `kind`, in tree order.
std::vector<std::string> node_names_of_kind(const json& tree, std::string_view kind);

// The materials the import makes nodes of, in processing order: (name, code).
struct ImportMaterial {
  std::string_view name;  // base.ini section and node-name prefix
  std::string_view code;  // part of signal keys (O_CEM2intoBin1)
};
inline constexpr ImportMaterial kImportMaterials[] = {
    {"Aggregate", "AGG"}, {"Admixture", "ADM"}, {"Cement", "CEM"}, {"Water", "WTR"}};

}  // namespace msim::config
