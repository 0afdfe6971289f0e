// A live detector channel for the widget benchmarks: one broad line on a
// pedestal with a little ripple, shifted by phase so each frame is new data.
#pragma once

#include <cmath>

#include "manager/spec_channel.h"

namespace blbench {

inline bl::SpecChannel synthetic_channel(int cid, double lo, double hi, int n, double phase) {
  bl::SpecChannel ch;
  ch.channel_id = cid;
  ch.wl.resize(n);
  ch.intensities.resize(n);
  for (int i = 0; i < n; ++i) {
    ch.wl[i] = lo + (hi - lo) * i / (n - 1);
    ch.intensities[i] = 2000 + 30000 * std::exp(-0.5 * std::pow((i - n / 2.0) / (n / 15.0), 2)) +
                        50 * std::sin(i * 0.37 + phase);
  }
  return ch;
}

}  // namespace blbench
