/*
 * Turns base.ini channel numbers into signal names, reads calibration values from settings.ini,
 * and supplies the JSON helpers that the import stages share. Members of an ordered JSON object
 * are edited in place on its member list: set() appends a new member, and remove_at fills a gap
 * with the last member. MemberIndex keeps a name-to-place hash map in step with exactly those two
 * moves. An index stays correct only while every change to its object goes through it.
 */
#include "config/import/helpers.hpp"

#include "base/log.hpp"
#include "base/panic.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace msim::config {
namespace {

std::optional<std::int64_t> channel(const Ini& base, std::string_view section, std::string_view key) {
  auto v = base.get(section, key);
  // A value that parse_int rejects also gives none, so a malformed channel reads as not connected.
  if (!v || v->empty() || *v == "x" || *v == "255") return std::nullopt;
  return Ini::parse_int(*v);
}

std::optional<std::string> digital_sig(const Ini& base, std::string_view section, std::string_view prefix,
                                       std::string_view key) {
  auto n = channel(base, section, key);
  if (!n) return std::nullopt;
  // Through unsigned, so the most negative channel has a magnitude too; "-0" is inverted as well.
  const auto magnitude = *n < 0 ? static_cast<std::uint64_t>(-(*n + 1)) + 1 : static_cast<std::uint64_t>(*n);
  // base.get is called again, and channel has already shown the value is present and non-empty, so
  // front() is defined.
  const bool inverted = base.get(section, key)->front() == '-';
  // {:03} pads but never cuts: 7 gives KELDU_DO_007, 1234 gives KELDU_DO_1234, and -7 gives
  // !KELDU_DO_007.
  return fmt::format("{}{}{:03}", inverted ? "!" : "", prefix, magnitude);
}

// The channel number at the end of a signal name, from its last two characters; 0 when they are
// not a number.
std::int64_t channel_of_name(std::string_view name) {
  const auto tail = name.size() >= 2 ? name.substr(name.size() - 2) : name;
  // KELDU_AI_05 has the tail "05", which reads as 5; a name of one character is parsed whole.
  return Ini::parse_int(tail).value_or(0);
}

// The member at `place`: the member list's own [] takes names, not places.
template <class Members>
auto& member_at(Members& members, std::size_t place) {
  // place must be below size(); this relies on the member list having random-access iterators.
  return members.begin()[static_cast<std::ptrdiff_t>(place)];
}

// Removes the member at `place`; the last member takes its place. In place on the member list:
// rebuilding the object would make every removal cost as much as the whole object, and a large
// plant removes thousands of nodes.
void remove_at(json::object_t& members, std::size_t place) {
  // Removing the last member needs no move. Otherwise the order changes: removing b from a,b,c,d
  // leaves a,d,c.
  if (place + 1 != members.size()) {
    // Member names are const, so the gap is rebuilt from the last member; the name is copied
    // before anything is destroyed, so a failed allocation leaves the object whole.
    std::string name = members.back().first;
    json value = std::move(members.back().second);
    std::destroy_at(&member_at(members, place));
    std::construct_at(&member_at(members, place), std::move(name), std::move(value));
  }
  // This drops either the moved-from last slot or the removed member itself when it was last.
  members.pop_back();
}

}  // namespace

spdlog::logger& import_log() { return logger("morviksimulator_core::config"); }

std::optional<std::string> get_di_sig(const Ini& base, std::string_view key) {
  return digital_sig(base, "BinaryInput_Signals", "KELDU_DI_", key);
}

std::optional<std::string> get_do_sig(const Ini& base, std::string_view key) {
  return digital_sig(base, "BinaryOutput_Signals", "KELDU_DO_", key);
}

std::optional<std::string> get_ai_sig(const Ini& base, std::string_view key) {
  auto n = channel(base, "AnalogInput_Signals", key);
  if (!n) return std::nullopt;
  return fmt::format("KELDU_AI_{:02}", *n);
}

std::pair<std::optional<std::string>, std::optional<std::string>> sig_to_pos_and_neg(
    const std::optional<std::string>& name) {
  if (!name) return {std::nullopt, std::nullopt};
  if (!name->empty() && name->front() == '!') return {std::nullopt, name->substr(1)};
  return {*name, std::nullopt};
}

std::pair<std::optional<std::int64_t>, std::optional<double>> get_ai_offset_coeff(const Ini& settings,
                                                                                  std::string_view name) {
  const std::int64_t n = channel_of_name(name);
  return {settings.getint("AnalogInput_Offsets", fmt::format("Offset{}", n)),
          settings.getfloat("AnalogInput_Coefficients", fmt::format("Coefficient{}", n))};
}

std::optional<double> get_counter_coeff(const Ini& settings, std::string_view name) {
  // KELDU_DI_013 has the tail "13", and 13 % 8 is 5. The C++ remainder keeps the sign, so a
  // negative channel gives a negative counter number.
  return settings.getfloat("Counter_Coefficients", fmt::format("Counter{}", channel_of_name(name) % 8));
}

std::int64_t get_count(const Ini& base, std::string_view section, std::string_view key) {
  const std::int64_t n = base.getint(section, key).value_or(0);
  // A negative count comes back unchanged; the stages loop from 1 to count, so they then make
  // nothing.
  if (n <= kMaxImportCount) return n;
  import_log().warn("[{}] {} = {} is more than the import makes, making {}", section, key, n, kMaxImportCount);
  return kMaxImportCount;
}

// operator[] turns a null object into an object before adding the member.
void set(json& object, std::string_view key, json value) { object[std::string(key)] = std::move(value); }

bool remove_member(json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto& members = object.get_ref<json::object_t&>();
  // This is a linear scan of the members, which is the cost MemberIndex exists to avoid inside
  // loops.
  const auto gone = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
  if (gone == members.end()) return false;
  remove_at(members, static_cast<std::size_t>(gone - members.begin()));
  return true;
}

MemberIndex::MemberIndex(json& object) : object_(&object) {
  // get_ref throws on a type mismatch, so a null is made an object first; any other non-object
  // still throws here.
  if (object.is_null()) object = json::object();
  const auto& members = object.get_ref<const json::object_t&>();
  at_.reserve(members.size());
  // A place is the member's index in the list, which is the same number member_at and remove_at
  // take.
  for (std::size_t i = 0; i < members.size(); ++i) at_.emplace(member_at(members, i).first, i);
}

json* MemberIndex::find(std::string_view name) {
  const auto it = at_.find(name);
  // The hash lookup finds the place, then the member is reached directly, with no walk.
  return it == at_.end() ? nullptr : &member_at(object_->get_ref<json::object_t&>(), it->second).second;
}

std::optional<std::size_t> MemberIndex::position(std::string_view name) const {
  const auto it = at_.find(name);
  if (it == at_.end()) return std::nullopt;
  return it->second;
}

json& MemberIndex::set(std::string_view name, json value) {
  auto& members = object_->get_ref<json::object_t&>();
  // Replacing an existing member keeps both its place and its index entry.
  if (const auto it = at_.find(name); it != at_.end()) return member_at(members, it->second).second = std::move(value);
  members.emplace_back(std::string(name), std::move(value));
  at_.emplace(std::string(name), members.size() - 1);
  return members.back().second;
}

bool MemberIndex::remove(std::string_view name) {
  const auto it = at_.find(name);
  if (it == at_.end()) return false;
  const std::size_t place = it->second;
  at_.erase(it);
  auto& members = object_->get_ref<json::object_t&>();
  // The last member moves into place, so its entry is repointed before the move. When the removed
  // member was itself last, its entry is already erased and find would miss, hence the guard.
  if (place + 1 != members.size()) at_.find(members.back().first)->second = place;
  remove_at(members, place);
  return true;
}

std::optional<std::string> get_str(const json& tree, std::string_view node, std::string_view key) {
  // A find on the ordered tree walks its members, so this overload is for lookups outside large
  // loops.
  const auto entry = tree.find(std::string(node));
  return get_str(entry == tree.end() ? nullptr : &*entry, key);
}

std::optional<std::string> get_str(const json* entry, std::string_view key) {
  if (!entry || !entry->is_object()) return std::nullopt;
  const auto value = entry->find(std::string(key));
  if (value == entry->end() || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool has_truthy_str(const json& tree, std::string_view node, std::string_view key) {
  auto s = get_str(tree, node, key);
  return s && !s->empty();
}

json& ensure_obj(json& tree, std::string_view node) {
  const std::string name(node);
  if (!tree.contains(name)) tree[name] = json::object();
  json& entry = tree[name];
  // An existing non-object entry is fatal rather than overwritten.
  if (!entry.is_object()) panic(fmt::format("import: the entry of node {} is not an object", name));
  return entry;
}

json* entry_to_change(json& tree, std::string_view node, std::string_view section, std::string_view key) {
  const auto entry = tree.find(std::string(node));
  if (entry != tree.end() && entry->is_object()) return &*entry;
  import_log().warn("[{}] {}: no node {} to write into, skipping", section, key, node);
  return nullptr;
}

void merge_deep(json& target, const json& source) {
  // The target may be the whole tree and the source a member per node.
  MemberIndex members(target);
  for (const auto& [key, value] : source.items()) {
    json* it = members.find(key);
    // Only object-into-object merges; an object meeting an array, or the reverse, is replaced
    // whole.
    if (it && it->is_object() && value.is_object())
      merge_deep(*it, value);
    else
      members.set(key, value);
  }
}

json opt_str(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

json opt_int(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); }

// JSON has no NaN or infinity, so these become null.
json opt_float(const std::optional<double>& v) { return v && std::isfinite(*v) ? json(*v) : json(nullptr); }

std::vector<std::string> node_names_of_kind(const json& tree, std::string_view kind) {
  std::vector<std::string> names;
  for (const auto& [name, entry] : tree.items()) {
    if (!entry.is_object()) continue;
    const auto type = entry.find("_type");
    // A missing or non-string "_type" never matches, even when kind is empty.
    if (type != entry.end() && type->is_string() && type->get_ref<const std::string&>() == kind)
      names.push_back(name);
  }
  return names;
}

}  // namespace msim::config
