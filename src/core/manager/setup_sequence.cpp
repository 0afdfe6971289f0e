// Measurement modes, fresh frames and the silicon line search.
#include "manager/setup_sequence.h"

#include <spdlog/spdlog.h>
#include <QElapsedTimer>
#include <QThread>
#include <algorithm>
#include <cmath>

#include "manager/app_manager.h"
#include "manager/pipe_client.h"

namespace bl {

namespace {

constexpr SetupMode MODES[] = {
    {"background", "扣背景", SetupStep::done},       {"raman", "拉曼", SetupStep::silicon},
    {"irradiance", "辐照度", SetupStep::done},       {"transmittance", "透过率", SetupStep::reference},
    {"reflectance", "反射率", SetupStep::reference}, {"absorbance", "吸收度", SetupStep::reference},
};

// Between two looks at the manager's latest frame.
constexpr unsigned long FRESH_STEP_MS = 20;

}  // namespace

std::span<const SetupMode> setup_modes() {
  return MODES;
}

const SetupMode* find_setup_mode(std::string_view key) {
  for (const SetupMode& m : MODES)
    if (key == m.key) return &m;
  return nullptr;
}

double laser_nm_from_text(const QString& text) {
  bool ok = false;
  const double v = text.trimmed().toDouble(&ok);
  return ok && std::isfinite(v) && v > 0.0 ? v : DEFAULT_LASER_NM;
}

double si_theory_nm(double laser_nm) {
  return 1e7 / (1e7 / laser_nm - 520.0);
}

std::pair<double, double> si_search_window_nm(double laser_nm) {
  const double c = std::round(si_theory_nm(laser_nm));
  return {c - SI_WINDOW_HALF_NM, c + SI_WINDOW_HALF_NM};
}

std::optional<double> suspected_si_peak_nm(std::span<const double> wl, std::span<const double> intensities,
                                           double laser_nm) {
  // The frames of a setup are on the nm axis (Raman conversion is off), so
  // the 520 cm⁻¹ line is looked for where it lies for the chosen laser:
  // 547.1 nm at 532 nm, 818.4 nm at 785 nm.
  const auto [lo, hi] = si_search_window_nm(laser_nm);
  std::optional<size_t> best;
  for (size_t i = 0; i < wl.size() && i < intensities.size(); ++i) {
    if (!(wl[i] >= lo && wl[i] <= hi) || std::isnan(intensities[i])) continue;
    if (!best || intensities[i] > intensities[*best]) best = i;
  }
  if (!best) return std::nullopt;
  return wl[*best];
}

FramePtr request_fresh_frame(AppManager& manager, double wait_ms, const std::function<void()>& pump) {
  const FramePtr before = manager.get_latest_frame();
  if (const auto pc = manager.pipe_client()) {
    try {
      pc->acquire_single();
    } catch (const std::exception& e) {
      // The wait below then ends without a frame, which the caller reports.
      spdlog::warn("single acquisition not requested: {}", e.what());
    }
  }
  QElapsedTimer clock;
  clock.start();
  while (double(clock.elapsed()) < wait_ms) {
    if (pump) pump();
    const FramePtr now = manager.get_latest_frame();
    if (now && !now->empty() && now != before) return now;
    QThread::msleep(FRESH_STEP_MS);
  }
  return nullptr;
}

}  // namespace bl
