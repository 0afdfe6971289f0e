// The stitcher dialog: presets, parameters, the stitching run, the quality
// read-out and the CSV export.
#include "spectrum_stitcher.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/errors.h"
#include "prompter.h"
#include "ui_spectrum_stitcher.h"

namespace bl {

namespace {

// A number as its shortest exact decimal, always with a fraction part
// (1.2 → "1.2", 24 → "24.0").
QString shortest(double v) {
  // The shortest round-trip form of a double takes at most 24 characters, so the buffer cannot run
  // out and the error code in res needs no check.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  QString s = QString::fromLatin1(buf, static_cast<int>(res.ptr - buf));
  // The fraction is added only to plain integers: "inf" and "nan" stay as they are, and so does an
  // exponent form such as "1e+30".
  if (std::isfinite(v) && !s.contains('.') && !s.contains('e')) s += ".0";
  return s;
}

// Takes the first and last wavelengths as the range, so the channel has to be sorted in ascending
// order for the text to be right.
QString describe(const StitchChannel& ch) {
  if (ch.wavelengths.empty()) return "无数据";
  return QString("%1–%2 nm（%3 点）")
      .arg(ch.wavelengths.front(), 0, 'f', 1)
      .arg(ch.wavelengths.back(), 0, 'f', 1)
      .arg(ch.wavelengths.size());
}

}  // namespace

// The index is the position in the light source combo box, so the cases must stay in the order of
// its items. The numbers are smoothing strength and blend width in nm. An index outside 0 to 5,
// such as the -1 of an empty selection, gives no preset.
std::optional<SpectrumStitcherDialog::Preset> SpectrumStitcherDialog::preset(int index) {
  switch (index) {
    case 0:
      return Preset{"auto_recommend", 1.2, 24.0};
    case 1:
      return Preset{"mercury", 0.9, 14.0};
    case 2:
      return Preset{"laser", 0.75, 10.0};
    case 3:
      return Preset{"led", 1.1, 20.0};
    case 4:
      return Preset{"continuous", 1.35, 28.0};
    case 5:
      return Preset{"xenon", 1.05, 18.0};
    default:
      return std::nullopt;
  }
}

std::string SpectrumStitcherDialog::source_type_for(int index) {
  const auto p = preset(index);
  // "Recommend automatically" means: let the stitching classify the source
  // from the VIS channel. Passed on as it is named, the stitching would take
  // it for an unknown lamp and smooth it as one.
  if (!p || p->source_type == "auto_recommend") return "auto";
  return p->source_type;
}

// The grade compares the unrounded total: 84.96 is shown as 85.0 but graded B. The limits 85 and
// 70 are repeated in quality_total_style() and have to change together.
QString SpectrumStitcherDialog::quality_total_text(double total) {
  const QString grade = total >= 85 ? "（A级）" : total >= 70 ? "（B级）" : "（C级，建议调参）";
  return QString::number(total, 'f', 1) + grade;
}

QString SpectrumStitcherDialog::quality_total_style(double total) {
  const char* color = total >= 85 ? "#3CB371" : total >= 70 ? "#E8A000" : "#E84040";
  return QString("font-weight: bold; color: %1;").arg(color);
}

// Writes one row per pair up to the shorter of the two vectors; surplus values of the longer one
// are left out. Empty input gives the header line alone.
QByteArray SpectrumStitcherDialog::export_text(const std::vector<double>& wl,
                                               const std::vector<double>& values) {
  QByteArray out = "wavelength_nm,irradiance\n";
  auto num = [](double v) -> QByteArray {
    // Non-finite values are spelled out here because printf may add a sign or other text to them,
    // depending on the platform.
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    // Nineteen significant digits are more than the 17 a double needs to be read back unchanged.
    std::snprintf(buf, sizeof buf, "%.18e", v);
    return buf;
  };
  const size_t n = std::min(wl.size(), values.size());
  // A positive number with a two-digit exponent takes 24 characters, so a usual row is 24 + 1 + 24
  // + 1 = 50. This is only a size hint; longer rows still fit by growing the array.
  out.reserve(static_cast<qsizetype>(n * 52 + 32));
  for (size_t i = 0; i < n; ++i) out += num(wl[i]) + ',' + num(values[i]) + '\n';
  return out;
}

SpectrumStitcherDialog::SpectrumStitcherDialog(std::optional<StitchChannel> vis_channel,
                                               std::optional<StitchChannel> nir_channel, QWidget* parent,
                                               Prompter* prompter)
    : QDialog(parent),
      ui_(std::make_unique<Ui::SpectrumStitcherDialog>()),
      prompter_(prompter),
      vis_(std::move(vis_channel)),
      nir_(std::move(nir_channel)) {
  ui_->setupUi(this);
  // A prompter passed in stays owned by the caller and must outlive the dialog; otherwise the
  // dialog makes and owns one.
  if (!prompter_) {
    own_prompter_ = std::make_unique<Prompter>();
    prompter_ = own_prompter_.get();
  }
  ui_->lbl_channels->setText(vis_ && nir_
                                 ? QString("VIS：%1    NIR：%2").arg(describe(*vis_), describe(*nir_))
                                 : QString("未传入通道数据（仅参数预览）"));
  connect(ui_->combo_light_source, &QComboBox::currentIndexChanged, this,
          &SpectrumStitcherDialog::_on_preset_changed);
  connect(ui_->btn_run, &QPushButton::clicked, this, &SpectrumStitcherDialog::_run_stitch);
  connect(ui_->btn_export, &QPushButton::clicked, this, &SpectrumStitcherDialog::_export_result);
  connect(ui_->btn_close, &QPushButton::clicked, this, &QDialog::reject);
  // The signal was connected after setupUi(), so the initial selection is applied by hand to bring
  // the spin boxes in line with it.
  _on_preset_changed(ui_->combo_light_source->currentIndex());
  _update_run_button();
}

// Defined here, where the generated form class is complete, as the unique_ptr holding it requires
// for deletion.
SpectrumStitcherDialog::~SpectrumStitcherDialog() = default;

void SpectrumStitcherDialog::_log(const QString& line) {
  ui_->txt_log->appendPlainText(line);
}

void SpectrumStitcherDialog::_update_run_button() {
  const bool both = vis_.has_value() && nir_.has_value();
  ui_->btn_run->setEnabled(both);
  if (!both) {
    _log("提示：未传入双波段数据，拼谱按钮已禁用。");
    _log("（可在此处调整参数预览，实际拼谱需由主程序传入通道数据）");
  }
}

// Overwrites any hand-set smoothing and blend width; overlap range, output step and the water
// option keep their values. An unknown index changes nothing.
void SpectrumStitcherDialog::_on_preset_changed(int index) {
  const auto p = preset(index);
  if (!p) return;
  ui_->spin_smooth_strength->setValue(p->smooth_strength);
  ui_->spin_blend_width->setValue(p->blend_width_nm);
}

// Smoothing and blend width come from the spin boxes and not from the preset, so manual changes
// made after choosing a preset take effect. The preset contributes only the source type.
StitchConfig SpectrumStitcherDialog::current_config() const {
  StitchConfig c;
  c.source_type = source_type_for(ui_->combo_light_source->currentIndex());
  c.smooth_strength = ui_->spin_smooth_strength->value();
  c.overlap_min_nm = ui_->spin_overlap_min->value();
  c.overlap_max_nm = ui_->spin_overlap_max->value();
  c.blend_width_nm = ui_->spin_blend_width->value();
  c.output_step_nm = ui_->spin_output_step->value();
  c.exclude_water_abs = ui_->chk_exclude_water->isChecked();
  return c;  // use_lamp_shape_ref stays on
}

void SpectrumStitcherDialog::_run_stitch() {
  _log("开始拼谱…");
  // Equal bounds are refused too, since the overlap would have no width.
  if (ui_->spin_overlap_min->value() >= ui_->spin_overlap_max->value()) {
    prompter_->warning(this, "参数错误", "重叠区起始波长必须小于结束波长。");
    return;
  }
  if (!vis_ || !nir_) {
    prompter_->warning(this, "数据缺失", "未检测到双波段数据，无法拼谱。\n请先采集 VIS 和 NIR 通道数据。");
    return;
  }
  const StitchConfig config = current_config();
  // Logged before the run, so the parameters are on record even when the stitching throws.
  _log(QString("参数：平滑=%1  混合宽度=%2nm")
           .arg(shortest(config.smooth_strength), shortest(config.blend_width_nm)));
  try {
    // The stored result is replaced only after this call returns. If it throws, an earlier result,
    // its scores and the export button remain as they were.
    StitchResult r = stitch_spectrum(*vis_, *nir_, config);
    // Read before the move below, which takes the wavelengths out of r.
    const size_t points = r.wl.size();
    result_wl_ = std::move(r.wl);
    result_irr_ = std::move(r.intensities);
    quality_ = r.quality;
    _show_quality(r.quality);
    ui_->btn_export->setEnabled(true);
    _log(QString("拼谱完成。综合评分：%1  数据点数：%2").arg(r.quality.quality_total, 0, 'f', 1).arg(points));
    if (!r.quality.note.empty()) _log("注意：" + QString::fromStdString(r.quality.note));
  } catch (const std::exception& e) {
    const QString msg = QString::fromUtf8(e.what());
    _log("拼谱失败：" + msg);
    prompter_->critical(this, "拼谱失败", "执行拼谱时出错：\n" + msg);
  }
}

void SpectrumStitcherDialog::_show_quality(const QualityScore& q) {
  ui_->lbl_quality_total->setText(quality_total_text(q.quality_total));
  ui_->lbl_quality_total->setStyleSheet(quality_total_style(q.quality_total));
  ui_->lbl_quality_continuity->setText(QString::number(q.quality_continuity, 'f', 1));
  ui_->lbl_quality_smoothness->setText(QString::number(q.quality_smoothness, 'f', 1));
  ui_->lbl_quality_peak_fidelity->setText(QString::number(q.quality_peak_fidelity, 'f', 1));
  ui_->lbl_quality_stitch->setText(QString::number(q.quality_stitch, 'f', 1));
}

// Reports every failure by throwing, including a missing result; _export_result() turns that into
// a message box.
void SpectrumStitcherDialog::write_result(const QString& path) const {
  if (!result_wl_ || !result_irr_) throw Error("没有可导出的拼谱结果");
  // QSaveFile writes beside the target and renames at the end: a failed
  // export leaves no partial file and keeps an older file of that name.
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Text))
    throw Error(QString("无法写入文件 %1：%2").arg(path, f.errorString()).toStdString());
  const QByteArray bytes = export_text(*result_wl_, *result_irr_);
  // commit() does the rename and runs only if all bytes were accepted. Leaving by the throw
  // without it discards the temporary file.
  if (f.write(bytes) != bytes.size() || !f.commit())
    throw Error(QString("写入文件 %1 失败：%2").arg(path, f.errorString()).toStdString());
}

void SpectrumStitcherDialog::_export_result() {
  if (!result_wl_ || !result_irr_) return;
  QString path = prompter_->save_file(this, "导出拼谱结果", "谱线文件 (*.csv);;所有文件 (*)");
  if (path.isEmpty()) return;
  // Appended to whatever name was given, so "run.txt" becomes "run.txt.csv", while "run.CSV" is
  // kept.
  if (!path.endsWith(".csv", Qt::CaseInsensitive)) path += ".csv";
  try {
    write_result(path);
    _log("已导出：" + QFileInfo(path).fileName());
  } catch (const std::exception& e) {
    prompter_->critical(this, "导出失败", "导出时出错：\n" + QString::fromUtf8(e.what()));
  }
}

}  // namespace bl
