// Spectrum tabs and view modes: the tab bar (each tab carries its role), the
// signal-mode buttons, the pipeline switches of the side panel (irradiance,
// stitching, noise reducer, averaging), axis texts and the live R/T/A
// display transform.
#pragma once

#include <QObject>
#include <QVariantMap>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "spectrum_tabs.h"
#include "window_state.h"

namespace bl {

class WindowContext;

class SpectrumViewPanel : public QObject {
  Q_OBJECT

 public:
  explicit SpectrumViewPanel(WindowContext& ctx);
  void connect_manager();

  QString view_mode() const;
  QString signal_mode() const;

  // ---- tabs ----
  int add_spectrum_tab(SpectrumTab role);  // returns its index
  SpectrumTab tab_role(int index) const;
  SpectrumTab current_tab_role() const;
  QString current_tab_text() const;
  // Selects the tab of `role`, adding it after "扣背景谱" (and dropping any
  // other mode tab) when there is none.
  void show_mode_tab(SpectrumTab role);
  // Only the background tab and the tab of `role` stay (only tab 0 for Raw,
  // only the first two for Background), the tab of `role` selected.
  void show_only_mode_tab(SpectrumTab role);
  void _on_spectrum_tab_changed(int index);

  // ---- pipeline switches ----
  void _on_algo_changed();
  void _push_noise_params();
  void _on_noise_capture();
  void _on_noise_status(const QVariantMap& status);
  void _on_avg_changed(int n);

  // ---- signal and view modes ----
  void set_reference_spectra(ReferenceMap refs);
  const ReferenceMap& reference_spectra() const;
  bool _has_dark() const;
  bool _has_reference() const;
  void _set_signal_mode(const QString& mode);
  void _set_view_mode(const QString& mode);
  void _update_view_buttons_state();
  // View "raw", signal "direct", tab 0 remembered as current (a restart).
  void reset_modes();
  std::vector<double> _transform_live_channel(int channel_id, std::span<const double> x,
                                              std::span<const double> y);

  // ---- axis texts ----
  QString _get_ylabel() const;
  QString _get_xlabel() const;
  bool _use_nm_x() const;
  std::span<const double> _x_arr(std::span<const double> x,
                                 const std::optional<std::vector<double>>& wl_nm) const;

 private:
  void on_irr_toggled(bool on);
  void set_signal(const QString& mode);
  void restart();
  void set_pipeline_bg(bool on);
  void push_stitch_config();

  WindowContext& ctx_;
  WindowState& st_;
  int spectrum_tab_ = 0;
};

}  // namespace bl
