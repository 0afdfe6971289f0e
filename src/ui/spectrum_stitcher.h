// SpectrumStitcherDialog: stitches one VIS and one NIR channel with a
// light-source preset and the user's parameters, shows the quality grades
// and exports the result as a two-column CSV. Without both channels it only
// previews the parameters. Layout comes from spectrum_stitcher.ui.
#pragma once

#include <QDialog>
#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "spectrum_ops/spectral_stitching.h"

namespace Ui {
class SpectrumStitcherDialog;
}

namespace bl {

class Prompter;

class SpectrumStitcherDialog : public QDialog {
  Q_OBJECT

 public:
  // Message boxes and the file chooser go through `prompter` (not owned; the
  // plain dialogs when null).
  explicit SpectrumStitcherDialog(std::optional<StitchChannel> vis_channel = std::nullopt,
                                  std::optional<StitchChannel> nir_channel = std::nullopt,
                                  QWidget* parent = nullptr, Prompter* prompter = nullptr);
  ~SpectrumStitcherDialog() override;

  // Source type, smoothing strength and blend width of a light-source preset.
  struct Preset {
    std::string source_type;
    double smooth_strength = 0.0;
    double blend_width_nm = 0.0;
  };
  static std::optional<Preset> preset(int index);
  // The source type the stitching gets for a preset index.
  static std::string source_type_for(int index);
  // "A级" etc. text and colour of a total.
  static QString quality_total_text(double total);
  static QString quality_total_style(double total);
  // The export file's bytes with "\n" line ends.
  static QByteArray export_text(const std::vector<double>& wl, const std::vector<double>& values);

  Ui::SpectrumStitcherDialog* form() const { return ui_.get(); }
  const std::optional<StitchChannel>& vis_channel() const { return vis_; }
  const std::optional<StitchChannel>& nir_channel() const { return nir_; }
  const std::optional<std::vector<double>>& result_wl() const { return result_wl_; }
  const std::optional<std::vector<double>>& result_irr() const { return result_irr_; }
  const std::optional<QualityScore>& quality() const { return quality_; }
  StitchConfig current_config() const;

  void _on_preset_changed(int index);
  void _run_stitch();
  void _export_result();
  // Writes the result to `path` whole or not at all; throws bl::Error.
  void write_result(const QString& path) const;

 private:
  void _log(const QString& line);
  void _show_quality(const QualityScore& q);
  void _update_run_button();

  std::unique_ptr<Ui::SpectrumStitcherDialog> ui_;
  std::unique_ptr<Prompter> own_prompter_;
  Prompter* prompter_ = nullptr;
  std::optional<StitchChannel> vis_, nir_;
  std::optional<std::vector<double>> result_wl_, result_irr_;
  std::optional<QualityScore> quality_;
};

}  // namespace bl
