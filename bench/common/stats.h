#pragma once
// The figures every benchmark prints for a set of rounds: median with the spread (min..max).
#include <algorithm>
#include <cstddef>
#include <vector>

namespace tidewell::bench_support {

struct Stat {
  double median = 0, min = 0, max = 0;
};

inline Stat stat_of(std::vector<double> values) {
  Stat s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  s.min = values.front();
  s.max = values.back();
  return s;
}

}  // namespace tidewell::bench_support
