/*
 * Compares JSON values for the tests. Objects must list the same keys in the same order, integers
 * never equal reals, and reals pass within a relative difference of 1e-14. On the first mismatch
 * it stops and writes a path such as $.Mixer1.sigs_is_open[0], with both values, into where.
 * Arrays are compared element by element, and other scalars with ==.
 */
#pragma once
// Comparing parsed JSON values in tests.
#include "base/lib.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace msim::test {

// Values equal with member order; integers and reals are different kinds, reals may differ in
// the last digits (the expected files print 15 significant digits).
inline bool same_value(const json& a, const json& b, std::string& where, const std::string& path = "$") {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) {
      where = path + ": integer vs real";
      return false;
    }
    if (!a.is_number_float()) {
      if (a != b) where = path + ": " + a.dump() + " vs " + b.dump();
      return a == b;
    }
    double x = a.get<double>();
    double y = b.get<double>();
    // x == y covers equal infinities, where x - y would be NaN. For example, 1.0 and
    // 1.00000000000002 differ by 2e-14, which exceeds the tolerance, so they fail.
    if (x == y || std::fabs(x - y) <= 1e-14 * std::max(std::fabs(x), std::fabs(y))) return true;
    where = path + ": " + a.dump() + " vs " + b.dump();
    return false;
  }
  if (a.type() != b.type()) {
    where = path + ": " + a.dump() + " vs " + b.dump();
    return false;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) {
      where = path + ": member count " + std::to_string(a.size()) + " vs " + std::to_string(b.size());
      return false;
    }
    auto ia = a.items().begin();
    auto ib = b.items().begin();
    // The earlier size check keeps ib in range while it steps alongside ia.
    for (; ia != a.items().end(); ++ia, ++ib) {
      if (ia.key() != ib.key()) {
        where = path + ": key '" + ia.key() + "' vs '" + ib.key() + "'";
        return false;
      }
      if (!same_value(ia.value(), ib.value(), where, path + "." + ia.key())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) {
      where = path + ": length " + std::to_string(a.size()) + " vs " + std::to_string(b.size());
      return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i], where, path + "[" + std::to_string(i) + "]")) return false;
    return true;
  }
  if (a != b) where = path + ": " + a.dump() + " vs " + b.dump();
  return a == b;
}

}  // namespace msim::test
