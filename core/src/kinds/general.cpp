/*
 * Parses the plant-wide general entry by hand, key by key. Each tick it writes the PC flag and its
 * inverse and forces every listed freeze signal to a held value. A freeze entry written with a
 * leading "!" holds 1, and any other entry holds 0. Overrides addressed as "_sig_freeze_<name>"
 * replace a held value until they are cleared, and the "pc" override replaces the configured flag.
 * Freeze outputs are written after the PC outputs in the same tick.
 */
#include "kinds/general.hpp"

#include "base/log.hpp"

#include <cstdio>
#include <fmt/format.h>
#include <limits>

namespace msim {

namespace {

spdlog::logger& log() { return logger("morviksimulator_core::general"); }

// These reports bypass the log on purpose: plain lines on standard error.
void report(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
  // Flushed at once so each line appears even if the process stops right after.
  std::fflush(stderr);
}

constexpr std::string_view kFreezePrefix = "_sig_freeze_";

// Removes only one leading "!" and reports through had_bang whether it did.
std::string_view strip_bang(std::string_view s, bool& had_bang) {
  had_bang = s.starts_with('!');
  return had_bang ? s.substr(1) : s;
}

}  // namespace

namespace general {

// Values that are neither text nor array, such as numbers, objects or null, are skipped without
// notice.
void flatten_json_recursive(const json& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
  } else if (v.is_array()) {
    for (const auto& item : v) flatten_json_recursive(item, out);
  }
}

std::vector<std::string> flatten_json_list(const json& v) {
  std::vector<std::string> out;
  flatten_json_recursive(v, out);
  return out;
}

}  // namespace general

General General::create(std::string_view) { return General{}; }

void General::inner_from_dict(std::string_view name, const json& entry) {
  const json* freeze_source = nullptr;
  for (const auto& [key, v] : entry.items()) {
    if (key == "pc") {
      // Only integers are taken. An unsigned value above the int64 maximum, or a float or a
      // boolean, leaves pc unchanged.
      if (v.is_number_integer()) {
        if (v.is_number_unsigned()) {
          const auto u = v.get<std::uint64_t>();
          if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            pc = static_cast<std::int64_t>(u);
        } else {
          pc = v.get<std::int64_t>();
        }
      }
    } else if (key == "sig_pc" || key == "sig_no_pc") {
      // Null keeps the current signal, and a non-null value that is not text clears it.
      if (v.is_null()) continue;
      auto& target = key == "sig_pc" ? sig_pc : sig_no_pc;
      if (v.is_string())
        target = v.get<std::string>();
      else
        target.reset();
    } else if (key == "sigs_freeze") {
      // Both this key and stop_signals set the same pointer, so whichever comes later in iteration
      // wins.
      if (!v.is_null()) freeze_source = &v;
    } else if (key == "stop_signals") {
      log().warn("{}: found obsolete stop_signals, converting to sigs_freeze", name);
      if (!v.is_null()) freeze_source = &v;
    } else if (key == "_type") {
      // the kind, already used
    } else {
      // An unknown key is reported but not fatal, and parsing goes on.
      report(fmt::format("unknown key {}", key));
    }
  }

  // The default applies only when neither signal is set once the whole entry has been read.
  if (!sig_pc && !sig_no_pc) {
    log().warn("neither sig_pc nor sig_no_pc specified, defaulting to KELDU_DI_000");
    sig_pc = "KELDU_DI_000";
  }

  // Without a new list, the previous list is kept and re-registered. Each registration resets that
  // name's override to unset; for example, "!MIX_STOP" holds 1 under the key MIX_STOP.
  if (freeze_source != nullptr) sigs_freeze = general::flatten_json_list(*freeze_source);
  for (const auto& entry_name : sigs_freeze) {
    bool bang = false;
    const std::string stripped(strip_bang(entry_name, bang));
    freeze_values.insert_or_assign(stripped, bang ? 1 : 0);
    freeze_overrides.insert_or_assign(stripped, std::nullopt);
  }
}

std::int64_t General::get_freeze(std::string_view stripped) const {
  // A set override wins, then the configured value, and a name that is not registered reads 0.
  if (auto o = freeze_overrides.find(stripped); o != freeze_overrides.end() && o->second) return *o->second;
  auto v = freeze_values.find(stripped);
  return v == freeze_values.end() ? 0 : v->second;
}

SignalWrites General::tick(std::string_view, NodeMap&, double, double, const SignalMap&) {
  SignalWrites out;
  const std::int64_t pc_now = get_pc();
  if (sig_pc) out.insert_or_assign(*sig_pc, pc_now);
  // With pc 1, sig_no_pc is written 0, and with pc 0 it is written 1.
  if (sig_no_pc) out.insert_or_assign(*sig_no_pc, pc_now == 0 ? 1 : 0);
  for (const auto& entry_name : sigs_freeze) {
    bool bang = false;
    const std::string_view stripped = strip_bang(entry_name, bang);
    // A freeze name equal to the PC signal replaces the value written above.
    const std::int64_t held = get_freeze(stripped);
    if (auto it = out.find(stripped); it != out.end())
      it->second = held;
    else
      out.emplace(std::string(stripped), held);
  }
  return out;
}

void General::set_override(std::string_view key, const Value& v) {
  if (key == "pc") {
    pc_override = v.as_opt_i64();
  } else if (key.starts_with(kFreezePrefix)) {
    // Only names registered from sigs_freeze are accepted; any other suffix is reported and
    // ignored.
    auto it = freeze_overrides.find(key.substr(kFreezePrefix.size()));
    if (it == freeze_overrides.end()) {
      report(fmt::format("unknown freeze override key {}", key));
      return;
    }
    it->second = v.as_opt_i64();
  } else {
    report(fmt::format("unknown override key {}", key));
  }
}

json General::get_info_json() const {
  json d = json::object();
  // Reports the configured pc, not the overridden one, which get_overrides_json shows separately.
  d["pc"] = pc;
  if (sig_pc) d["sig_pc"] = *sig_pc;
  if (sig_no_pc) d["sig_no_pc"] = *sig_no_pc;
  d["_sigs_freeze_flat"] = sigs_freeze;
  for (const auto& [name, held] : freeze_values) d[std::string(kFreezePrefix) + name] = held;
  json out = json::object();
  out["d"] = std::move(d);
  return out;
}

json General::get_overrides_json() const {
  json out = json::object();
  // Null marks an override that is not set.
  out["pc"] = pc_override ? json(*pc_override) : json(nullptr);
  for (const auto& [name, slot] : freeze_overrides)
    out[std::string(kFreezePrefix) + name] = slot ? json(*slot) : json(nullptr);
  return out;
}

}  // namespace msim
