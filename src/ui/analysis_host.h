// The main window's analysis side: the analysis tool window (one at a time),
// the spectrum it analyses and its switching with the list's current row,
// the results drawn as overlays on the plot, the stitcher dialog and the
// About box.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

#include "analysis_overlays.h"
#include "analysis_panel.h"

class QDialog;

namespace bl {

class SpectrumStitcherDialog;
class WindowContext;

class AnalysisHost : public QObject {
  Q_OBJECT

 public:
  explicit AnalysisHost(WindowContext& ctx);
  ~AnalysisHost() override;

  struct Source {
    std::vector<double> x, y;
    QString name;
  };

  void _open_analysis();
  // Current row, else the only visible entry, else the visible live curve.
  std::optional<Source> _get_analysis_source() const;
  void _apply_analysis_source();
  void _on_source_row_changed();
  void _show_about();
  void _open_stitch();
  // The stitcher as the menu opens it, with the window's VIS and NIR
  // channels when it has both.
  std::unique_ptr<SpectrumStitcherDialog> make_stitcher() const;

  QDialog* dialog() const { return dialog_; }
  AnalysisPanelWidget* panel() const { return panel_; }
  AnalysisOverlays& overlays() const { return *overlays_; }

 private:
  WindowContext& ctx_;
  AnalysisOverlays* overlays_ = nullptr;
  QPointer<QDialog> dialog_;
  QPointer<AnalysisPanelWidget> panel_;
  bool window_connected_ = false;
  std::optional<std::vector<double>> src_x_, src_y_;
};

}  // namespace bl
