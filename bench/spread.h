// The spread of a benchmark's per-turn figures: each goal is judged on the
// median, and the min and max show how far the turns scatter.
#pragma once

#include <algorithm>
#include <vector>

struct Spread {
  double min, median, max;
};

// Of at least one figure; the median of an even count is the upper middle.
inline Spread SpreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}
