/*
 * Keeps one logger per target name in a lazily created registry whose mutex guards the sinks, the
 * level and the map. Loggers are owned by the map and never erased here, so the references handed
 * out stay valid. set_log_sinks pushes new sinks and a new level to every existing logger, and to
 * those created later.
 */
#include "base/log.hpp"

#include <spdlog/sinks/ansicolor_sink.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace msim {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>()};
  spdlog::level::level_enum level = spdlog::level::info;
  // std::less<> lets find take a string_view without building a string.
  std::map<std::string, std::unique_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

spdlog::logger& logger(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(target);
  if (it == r.loggers.end()) {
    auto lg = std::make_unique<spdlog::logger>(std::string(target), r.sinks.begin(), r.sinks.end());
    lg->set_level(r.level);
    lg->flush_on(spdlog::level::warn);
    it = r.loggers.emplace(std::string(target), std::move(lg)).first;
  }
  return *it->second;
}

void set_log_sinks(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks = std::move(sinks);
  r.level = level;
  for (auto& [name, lg] : r.loggers) {
    lg->sinks() = r.sinks;
    lg->set_level(level);
  }
}

std::vector<spdlog::sink_ptr> log_sinks() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.sinks;
}

}  // namespace msim
