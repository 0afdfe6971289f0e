// AnalysisPanelWidget: the peak, band-width, coordinate-query and
// band-integration tools on one spectrum. The host injects the spectrum
// (set_spectrum) and draws the results the signals carry; the panel itself
// reads no acquisition data. Layout comes from analysis_panel.ui.
#pragma once

#include <QWidget>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "analysis/band_integrator.h"
#include "analysis/peak_finder.h"
#include "analysis/peak_lines.h"

namespace Ui {
class AnalysisPanelWidget;
}

namespace bl {

class Prompter;

class AnalysisPanelWidget : public QWidget {
  Q_OBJECT

 public:
  // Message boxes go through `prompter` (not owned; the plain boxes when null).
  explicit AnalysisPanelWidget(QWidget* parent = nullptr, Prompter* prompter = nullptr);
  ~AnalysisPanelWidget() override;

  Ui::AnalysisPanelWidget* form() const { return ui_.get(); }

  // The spectrum to analyse; forgets the last peak. An empty spectrum, or
  // arrays of unequal length, leave the panel without a spectrum.
  void set_spectrum(const std::vector<double>& wl, const std::vector<double>& intensities);
  bool has_spectrum() const { return !wl_.empty(); }
  const std::optional<PeakResult>& last_peak() const { return last_peak_; }

  // A per-frame peak, taken only while "实时叠加" is ticked.
  void update_realtime_peak(const PeakResult& peak);

  void _on_find_peak();
  void _on_calc_bw();
  void _on_query_x();
  void _on_query_y();
  void _on_integrate();

 signals:
  void peak_found(const bl::PeakResult& peak);
  void peak_lines_requested(const std::vector<bl::PeakLine>& lines);
  void bw_result_ready(const bl::BandWidthResult& bw);
  void band_integrated(const bl::BandIntegrationResult& res);

 private:
  void _add_hints();
  // The analysis range of the two fields, or nothing after telling the user why.
  std::optional<std::pair<double, double>> _read_range();
  void _info(const QString& title, const QString& text);
  void _warn(const QString& title, const QString& text);
  void _critical(const QString& title, const QString& text);

  std::unique_ptr<Ui::AnalysisPanelWidget> ui_;
  std::unique_ptr<Prompter> own_prompter_;
  Prompter* prompter_ = nullptr;
  std::vector<double> wl_, y_;
  std::optional<PeakResult> last_peak_;
};

}  // namespace bl
