// The timer the service benchmarks share: the best of three runs of `count`
// calls of `f`, in microseconds per call (the best run is the one least
// disturbed by the rest of the machine).
#pragma once

#include <algorithm>
#include <chrono>

template <typename F>
double MicrosecondsPer(int count, F f) {
  using Clock = std::chrono::steady_clock;
  double best = 1e300;
  for (int run = 0; run < 3; ++run) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) f();
    best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count);
  }
  return best;
}
