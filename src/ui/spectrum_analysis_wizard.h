// SpectrumAnalysisWizard: the six-step dialog that converts one spectrum of
// the main window's list to absolute irradiance and analyses it with other
// spectra by PCA, k-means clustering or multiple linear regression, with plots
// and a text report. The calibrated spectrum can go back to the list. Layout
// comes from spectrum_analysis_wizard.ui.
#pragma once

#include <QDialog>
#include <memory>
#include <optional>
#include <vector>

#include "analysis/line_analytics.h"
#include "spectrum_ops/spectrum_io.h"

class QButtonGroup;
class QCustomPlot;
class QLineEdit;

namespace Ui {
class SpectrumAnalysisWizard;
}

namespace bl {

class AppManager;
class Prompter;

// A window that takes calibrated spectra back from the wizard (the main
// window). The wizard looks for it on its parent.
class AnalysisSpectrumSink {
 public:
  virtual ~AnalysisSpectrumSink() = default;
  virtual void append_spectrum_from_analysis(const SpectrumData& spectrum) = 0;
};

class SpectrumAnalysisWizard : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kSteps = 6;

  // `spectra` is copied; `selected_row` preselects a spectrum (−1: none).
  // Message boxes and file choosers go through `prompter` (not owned; the
  // plain dialogs when null).
  SpectrumAnalysisWizard(QWidget* parent, std::vector<SpectrumData> spectra, int selected_row,
                         const AppManager* manager, Prompter* prompter = nullptr);
  ~SpectrumAnalysisWizard() override;

  Ui::SpectrumAnalysisWizard* form() const { return ui_.get(); }
  int current_step() const { return step_; }
  QCustomPlot* cal_plot() const { return cal_plot_; }
  QCustomPlot* result_plot() const { return result_plot_; }
  const std::optional<CalibratedSpectrum>& calibrated() const { return calibrated_; }
  const std::optional<AbsoluteCalData>& calibration_table() const { return cal_; }
  // What the wizard found, for the window's report: the spectrum analysed and
  // the text report of the last analysis run (empty before one succeeded).
  QString subject_name() const { return _selected_name(QString()); }
  const QString& analysis_report() const { return analysis_report_; }

 private:
  void _show_step(int step);
  void _on_back();
  void _on_next();
  bool _check_step();
  void _fill_spectrum_combo();
  void _on_spectrum_changed();
  int _selected_index() const;
  QString _selected_name(const QString& fallback) const;
  void _browse(QLineEdit* edit, const QString& title, const QString& filter);
  void _on_apply_cal();
  void _on_apply_spectrum();
  std::vector<AnalysisSample> _collect_samples(bool use_others, const QString& ref_path) const;
  void _run_analysis();  // throws bl::Error with the message to show
  void _plot_pca(const PCAResult& res);
  void _plot_cluster(const ClusterResult& res);
  void _plot_mlr(const MLRResult& res);
  void _plot_calibration(const SpectrumData& raw, const CalibratedSpectrum& cal);
  void _info(const QString& title, const QString& text);
  void _warn(const QString& title, const QString& text);

  std::unique_ptr<Ui::SpectrumAnalysisWizard> ui_;
  std::unique_ptr<Prompter> own_prompter_;
  Prompter* prompter_ = nullptr;
  const AppManager* manager_ = nullptr;
  std::vector<SpectrumData> spectra_;
  int selected_row_ = -1;
  int step_ = 0;
  std::optional<AbsoluteCalData> cal_;
  std::optional<CalibratedSpectrum> calibrated_;
  QButtonGroup* methods_ = nullptr;
  QCustomPlot* cal_plot_ = nullptr;
  QCustomPlot* result_plot_ = nullptr;
  QString analysis_report_;
};

}  // namespace bl
