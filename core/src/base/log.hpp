#pragma once
// One spdlog logger per target ("morviksimulator_core::silo", "panic", ...), all sharing the same sinks.
#include <spdlog/spdlog.h>

#include <string_view>
#include <vector>

namespace msim {

// The logger of a target; created on first use with the current sinks. Thread-safe.
spdlog::logger& logger(std::string_view target);

// Replaces the sinks (and level) of every existing and future logger. Call before other threads log.
void set_log_sinks(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level);

// The sinks every logger currently writes to.
std::vector<spdlog::sink_ptr> log_sinks();

}  // namespace msim
