// Thermo-electric cooler of a simulated detector.
#pragma once

namespace bl::driver {

class TecSim {
 public:
  static constexpr double AMBIENT_C = 25.0;
  static constexpr double MIN_TARGET_C = -30.0;
  static constexpr double MAX_TARGET_C = 25.0;

  // Times are seconds on any monotonic clock.
  explicit TecSim(double now_s = 0.0) : last_s_(now_s) {}

  bool enabled() const { return enabled_; }
  double target() const { return target_; }
  void set_enabled(bool on, double now_s);
  void set_target(double celsius, double now_s);
  // Sensor temperature: relaxes exponentially towards the target while cooling,
  // back towards ambient when switched off.
  double current(double now_s);

 private:
  void advance(double now_s);

  bool enabled_ = false;
  double target_ = -10.0;
  double temp_ = AMBIENT_C;
  double last_s_ = 0.0;
};

}  // namespace bl::driver
