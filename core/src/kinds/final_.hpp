#pragma once
// The end of the material flow: accepts everything and keeps nothing.
#include "kinds/simnode.hpp"
#include "base/value.hpp"

#include <string_view>

namespace msim {

struct Final {
  static Final create(std::string_view name);
  // The entry is not read at all.
  void init_from_dict(std::string_view, const json&) {}
  Contents add_contents(NodeMap& nodes, const Contents& c);
  void set_override(std::string_view key, const Value& v);
  json get_info_json() const { return json::object(); }
  json get_overrides_json() const { return json::object(); }
};

}  // namespace msim
