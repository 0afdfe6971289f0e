// Thermo-electric cooler of a simulated detector.
#include "tec_sim.h"

#include <cmath>

namespace bl::driver {

namespace {
constexpr double COOL_TAU_S = 6.0;
constexpr double WARM_TAU_S = 10.0;
}  // namespace

void TecSim::advance(double now_s) {
  const double dt = now_s - last_s_;
  last_s_ = now_s;
  if (dt <= 0.0) return;
  const double goal = enabled_ ? target_ : AMBIENT_C;
  const double tau = enabled_ ? COOL_TAU_S : WARM_TAU_S;
  temp_ = goal + (temp_ - goal) * std::exp(-dt / tau);
}

void TecSim::set_enabled(bool on, double now_s) {
  advance(now_s);
  enabled_ = on;
}

void TecSim::set_target(double celsius, double now_s) {
  advance(now_s);
  target_ = celsius;
}

double TecSim::current(double now_s) {
  advance(now_s);
  // The controller's sensor reads in steps of 0.1 °C.
  return std::round(temp_ * 10.0) / 10.0;
}

}  // namespace bl::driver
