/*
 * Material name lookup, the Contents amount table, the per-thread random source with the clamped
 * random walk that draws from it, and a saturating double-to-int64 conversion. Contents pairs one
 * double per material with a presence bitmask, and every operation reads through those bits or
 * through for_each, so absent slots are never read.
 */
#include "base/lib.hpp"

#include <spdlog/spdlog.h>

#include <cmath>
#include <limits>
#include <random>

namespace msim {

std::optional<MaterialType> material_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kMaterialCount; ++i)
    if (kMaterialNames[i] == name) return static_cast<MaterialType>(i);
  return std::nullopt;
}

std::optional<MaterialType> material_from_prefixed_name(std::string_view node_name) {
  for (std::size_t i = 0; i < kMaterialCount; ++i)
    if (node_name.starts_with(kMaterialNames[i])) return static_cast<MaterialType>(i);
  return std::nullopt;
}

Contents::Contents(std::initializer_list<std::pair<MaterialType, double>> entries) {
  for (const auto& [m, v] : entries) set(m, v);
}

std::size_t Contents::size() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < kMaterialCount; ++i) n += (present_ >> i) & 1u;
  return n;
}

double Contents::total() const {
  // Adding to -0.0 changes no value, so a lone -0.0 amount totals -0.0 rather than +0.0.
  double sum = -0.0;
  for_each([&](MaterialType, double v) { sum += v; });
  return sum;
}

void Contents::add(const Contents& other) {
  // A material missing here takes the other's amount (its negation in subtract), so presence ends
  // up as the union of both.
  other.for_each([&](MaterialType m, double v) { set(m, has(m) ? v + get(m) : v); });
}

void Contents::subtract(const Contents& other) {
  other.for_each([&](MaterialType m, double v) { set(m, has(m) ? get(m) - v : -v); });
}

Contents Contents::multiplied(double factor) const {
  Contents out;
  for_each([&](MaterialType m, double v) { out.set(m, factor * v); });
  return out;
}

Contents Contents::to_go(double amount) const {
  Contents out;
  const double sum = total();
  if (sum == 0.0) return out;
  for_each([&](MaterialType m, double v) {
    const double share = (v / sum) * amount;
    // Example: Cement 30 and Water 10 with amount 20 give sum 40, so Cement 15 and Water 5. An
    // amount above the sum is capped at each material's own amount, and a NaN share keeps the
    // whole amount.
    out.set(m, std::isnan(share) ? v : std::min(v, share));
  });
  return out;
}

json Contents::to_json() const {
  json j = json::object();
  for_each([&](MaterialType m, double v) { j[std::string(material_name(m))] = v; });
  return j;
}

bool Contents::operator==(const Contents& o) const {
  if (present_ != o.present_) return false;
  for (std::size_t i = 0; i < kMaterialCount; ++i)
    if (((present_ >> i) & 1u) && amount_[i] != o.amount_[i]) return false;
  return true;
}

namespace {
std::mt19937_64& rng() {
  thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  return gen;
}
}  // namespace

std::uint64_t random_u64() { return rng()(); }

void random_walk(double& value, double min, double max, double step, double dt) {
  // The top 53 bits scaled by 2^-53 give u in [0, 1). The draw happens even when the bounds are
  // refused.
  const double u = static_cast<double>(random_u64() >> 11) * 0x1.0p-53;
  if (!(min <= max)) return;  // includes NaN bounds
  // Example: step 2, u 0.75, dt 0.5 and value 10 give (1.5 - 1) * 0.5 + 10 = 10.25.
  const double x = ((step * u) + (step * -0.5)) * dt + value;
  // std::max and std::min would turn a NaN into one of the bounds, so a NaN result is stored as it
  // is.
  if (std::isnan(x)) {
    value = x;
    return;
  }
  value = std::min(max, std::max(min, x));
}

void warn_walk_bounds(spdlog::logger& log, std::string_view node, std::string_view min_key, double min,
                      std::string_view max_key, double max, std::string_view walked) {
  if (!(min <= max))
    log.warn("{}: {} {} is not at most {} {}, {} will not drift", node, min_key, min, max_key, max, walked);
}

std::int64_t saturating_i64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exactly representable; anything at or above it saturates.
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

}  // namespace msim
