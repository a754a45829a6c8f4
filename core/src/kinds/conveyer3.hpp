/*
 * Declares the store and its single override. `contents` grows with each delivery, and
 * `get_amount` and the info report read its total.
 */
#pragma once
// Passive store: keeps everything delivered to it.
#include "kinds/simnode.hpp"
#include "base/value.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace msim {

// When set, this masks `running` in `get_running`.
struct Conveyer3Overrides {
  std::optional<std::int64_t> running;
};

struct Conveyer3 {
  std::int64_t running = 0;
  std::optional<std::string> sink;
  std::optional<std::string> scale;

  // Receives every delivery through `add_contents`.
  Contents contents;
  Conveyer3Overrides overrides;

  static std::span<const FieldDesc<Conveyer3>> fields();
  static std::span<const SlotDesc<Conveyer3Overrides>> slots();

  static Conveyer3 create(std::string_view name);
  void init_from_dict(std::string_view name, const json& entry);
  Contents add_contents(NodeMap& nodes, const Contents& c);
  // The same total that `get_info_json` reports, but with no non-finite check.
  double get_amount() const { return contents.total(); }
  std::optional<std::string> get_sink() const { return sink; }
  std::optional<std::string> get_scale() const { return scale; }
  void set_override(std::string_view key, const Value& v);
  json get_info_json() const;
  json get_overrides_json() const;

  // The override wins over the configured value.
  std::int64_t get_running() const { return overrides.running.value_or(running); }
};

}  // namespace msim
