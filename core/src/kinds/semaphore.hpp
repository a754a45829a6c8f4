/*
 * Declares the light's configuration, which is a required green signal name and an optional red
 * one, and the two states it saw on the last tick. It has the same create, tick, override and info
 * members as the other node kinds here.
 */
#pragma once
// Traffic light: mirrors the control system's green and red outputs.
#include "kinds/simnode.hpp"
#include "base/value.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace msim {

struct Semaphore {
  std::string sig_green;
  std::optional<std::string> sig_red;
  // Last values read or derived by tick. They are listed in the field table, so JSON can also set
  // them before the first tick.
  std::int64_t _green = 0;
  std::int64_t _red = 0;

  static std::span<const FieldDesc<Semaphore>> fields();

  static Semaphore create(std::string_view name);
  void init_from_dict(std::string_view name, const json& entry);
  SignalWrites tick(std::string_view name, NodeMap& nodes, double now, double dt, const SignalMap& io);
  void set_override(std::string_view key, const Value& v);
  json get_info_json() const;
  // The light has no overrides, so this is always an empty object.
  json get_overrides_json() const { return json::object(); }
};

}  // namespace msim
