// The "光源参数" panel: the light-source metrics of the live irradiance
// spectrum and the chromaticity diagram. It knows nothing of the window: it
// is given spectra (or the reason there is none) and shows them.
#pragma once

#include <QString>
#include <QWidget>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "photometry/light_metrics.h"

namespace Ui {
class LightMetricsPanel;
}

namespace bl {

class ChromaticityDiagram;

class LightMetricsPanel : public QWidget {
  Q_OBJECT
 public:
  explicit LightMetricsPanel(QWidget* parent = nullptr);
  ~LightMetricsPanel() override;

  /// Computes and shows the metrics of one spectrum of the given data type
  /// (SpectrumData::data_type); a spectrum they cannot be computed for shows
  /// the reason. Returns the metrics shown, if any.
  std::optional<LightMetrics> show_spectrum(std::span<const double> wl, std::span<const double> values,
                                            const std::string& data_type);
  /// Shows already computed metrics.
  void show_metrics(const LightMetrics& m);
  /// No metrics: the values read "—" and the text says why.
  void show_unavailable(const QString& reason);

  ChromaticityDiagram* diagram() const { return diagram_; }
  Ui::LightMetricsPanel* form() const { return ui_.get(); }
  const std::optional<LightMetrics>& current() const { return current_; }

 private:
  void _clear_values();

  std::unique_ptr<Ui::LightMetricsPanel> ui_;
  ChromaticityDiagram* diagram_ = nullptr;
  std::optional<LightMetrics> current_;
};

/// The metrics as a few lines of text (list-row tooltips, the snapshot's
/// record); the same wording as the panel.
QString light_metrics_text(const LightMetrics& m);

}  // namespace bl
