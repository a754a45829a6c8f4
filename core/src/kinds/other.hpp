/*
 * Holds the status inputs' configured values, their optional output signal names and an override
 * set. The get_ accessors prefer a present override to the field. Because tick reads only through
 * these accessors, an override changes what is published without touching the configured value
 * that the info report shows.
 */
#pragma once
// Plant-wide status inputs: powering off, free path, malfunction, conveyor fuses.
#include "kinds/simnode.hpp"
#include "base/value.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace msim {

// A present slot replaces its field in the getters; an empty slot means no override.
struct OtherOverrides {
  std::optional<std::int64_t> powering_off;
  std::optional<std::int64_t> freepath;
  std::optional<std::int64_t> other_malfunction;
  std::optional<std::int64_t> cnv_fuse_ok;
};

struct Other {
  std::int64_t powering_off = 0;
  // Free path and fuse default to 1, so without configuration both inverse outputs publish 0.
  std::int64_t freepath = 1;
  std::int64_t other_malfunction = 0;
  std::int64_t cnv_fuse_ok = 1;
  // Names of the output signals; an absent name means tick writes nothing for that output.
  std::optional<std::string> sig_powering_off;
  std::optional<std::string> sig_freepath;
  std::optional<std::string> sig_freepath_inv;
  std::optional<std::string> sig_other_malfunction;
  std::optional<std::string> sig_cnv_fuse_ok;
  std::optional<std::string> sig_cnv_fuse_not_ok;

  OtherOverrides overrides;

  static std::span<const FieldDesc<Other>> fields();
  static std::span<const SlotDesc<OtherOverrides>> slots();

  static Other create(std::string_view name);
  void init_from_dict(std::string_view name, const json& entry);
  SignalWrites tick(std::string_view name, NodeMap& nodes, double now, double dt, const SignalMap& io);
  void set_override(std::string_view key, const Value& v);
  json get_info_json() const;
  json get_overrides_json() const;

  // value_or means an override of 0 still wins over a non-zero field.
  std::int64_t get_powering_off() const { return overrides.powering_off.value_or(powering_off); }
  std::int64_t get_freepath() const { return overrides.freepath.value_or(freepath); }
  std::int64_t get_other_malfunction() const { return overrides.other_malfunction.value_or(other_malfunction); }
  std::int64_t get_cnv_fuse_ok() const { return overrides.cnv_fuse_ok.value_or(cnv_fuse_ok); }
};

}  // namespace msim
