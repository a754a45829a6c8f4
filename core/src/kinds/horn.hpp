/*
 * Declares the horn node: a signal name and the last value read from it, with create, init, tick,
 * override and info entry points but an always-empty overrides object.
 */
#pragma once
// Horn: mirrors the control system's horn output for the operator.
#include "kinds/simnode.hpp"
#include "base/value.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace msim {

struct Horn {
  std::string sig_out;
  std::int64_t _on = 0;

  static std::span<const FieldDesc<Horn>> fields();

  static Horn create(std::string_view name);
  void init_from_dict(std::string_view name, const json& entry);
  SignalWrites tick(std::string_view name, NodeMap& nodes, double now, double dt, const SignalMap& io);
  void set_override(std::string_view key, const Value& v);
  json get_info_json() const;
  json get_overrides_json() const { return json::object(); }
};

}  // namespace msim
