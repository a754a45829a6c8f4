#pragma once
// Root module: materials, contents and the random walk.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace spdlog {
class logger;
}

namespace msim {

using json = nlohmann::ordered_json;

enum class MaterialType : std::uint8_t { Admixture = 0, Aggregate, Cement, Concrete, Water };

inline constexpr std::size_t kMaterialCount = 5;
inline constexpr std::array<std::string_view, kMaterialCount> kMaterialNames = {
    "Admixture", "Aggregate", "Cement", "Concrete", "Water"};

inline std::string_view material_name(MaterialType m) { return kMaterialNames[static_cast<std::size_t>(m)]; }
std::optional<MaterialType> material_from_name(std::string_view name);
// The material whose name begins the node name ("CementSilo2" -> Cement), case-sensitive.
std::optional<MaterialType> material_from_prefixed_name(std::string_view node_name);

// Amounts by material. A material may be absent, or present with 0 or a negative amount.
// Iteration always walks materials in MaterialType order so sums are reproducible.
class Contents {
 public:
  Contents() = default;
  Contents(std::initializer_list<std::pair<MaterialType, double>> entries);

  bool has(MaterialType m) const { return (present_ >> idx(m)) & 1u; }
  double get(MaterialType m) const { return has(m) ? amount_[idx(m)] : 0.0; }
  void set(MaterialType m, double v) {
    amount_[idx(m)] = v;
    present_ |= static_cast<std::uint8_t>(1u << idx(m));
  }
  bool empty() const { return present_ == 0; }
  std::size_t size() const;
  // Sum of the amounts starting from -0.0: an empty total is -0.0.
  double total() const;

  // ContentsOps
  void add(const Contents& other);
  void subtract(const Contents& other);
  Contents multiplied(double factor) const;
  // The share of these contents that makes up `amount`, taken from all materials in proportion.
  Contents to_go(double amount) const;

  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < kMaterialCount; ++i)
      if ((present_ >> i) & 1u) f(static_cast<MaterialType>(i), amount_[i]);
  }

  json to_json() const;
  bool operator==(const Contents& o) const;

 private:
  static std::size_t idx(MaterialType m) { return static_cast<std::size_t>(m); }
  std::array<double, kMaterialCount> amount_{};
  std::uint8_t present_ = 0;
};

// Moves value by a uniform random step in [-step/2, step/2) * dt and keeps it within [min, max].
// Bounds with min > max (or NaN) leave the value unchanged; loaders warn about them.
void random_walk(double& value, double min, double max, double step, double dt);

// The loaders' warning for a walk whose bounds are the wrong way round (or NaN): "walked" will not
// drift. Silent for good bounds.
void warn_walk_bounds(spdlog::logger& log, std::string_view node, std::string_view min_key, double min,
                      std::string_view max_key, double max, std::string_view walked);

// Saturating double -> int64: NaN gives 0, beyond the range gives the end on its side.
std::int64_t saturating_i64(double v);

// Thread-local generator used by every random draw of the simulation.
std::uint64_t random_u64();

}  // namespace msim
