#pragma once
// The plant as a whole: reports the PC flag and holds a list of frozen signals.
#include "kinds/simnode.hpp"
#include "base/value.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace msim {

namespace general {
// Every text in `v` at any depth of nested arrays, in document order.
std::vector<std::string> flatten_json_list(const json& v);
void flatten_json_recursive(const json& v, std::vector<std::string>& out);
}  // namespace general

struct General {
  std::int64_t pc = 1;
  std::optional<std::string> sig_pc;
  std::optional<std::string> sig_no_pc;
  std::vector<std::string> sigs_freeze;  // as configured, leading "!" kept
  std::map<std::string, std::int64_t, std::less<>> freeze_values;  // keyed by stripped name
  std::optional<std::int64_t> pc_override;
  std::map<std::string, std::optional<std::int64_t>, std::less<>> freeze_overrides;

  static General create(std::string_view name);
  void init_from_dict(std::string_view name, const json& entry) { inner_from_dict(name, entry); }
  void inner_from_dict(std::string_view name, const json& entry);
  SignalWrites tick(std::string_view name, NodeMap& nodes, double now, double dt, const SignalMap& io);
  void set_override(std::string_view key, const Value& v);
  json get_info_json() const;
  json get_overrides_json() const;

  std::int64_t get_pc() const { return pc_override.value_or(pc); }
  std::int64_t get_freeze(std::string_view stripped) const;
};

}  // namespace msim
