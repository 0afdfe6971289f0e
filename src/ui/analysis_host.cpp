// Opening the analysis panel beside the main window, feeding it the spectrum
// to analyse and drawing its results; the stitcher dialog and the About box.
#include "analysis_host.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>

#include "analysis_panel.h"
#include "spectrum_stitcher.h"
#include "ui_main.h"
#include "window_context.h"
#include "window_state.h"

namespace bl {

namespace {

// Both window titles put this before their own remark, so the application name stays in front
// whatever the analysed curve is called.
constexpr const char* kTitlePrefix = "Brightlane-V1.95 — 光谱分析";

// Copies both arrays, so a channel stays valid when the frame or list entry it came from is
// replaced.
StitchChannel channel_of(int id, const std::vector<double>& wl, const std::vector<double>& y) {
  StitchChannel ch;
  ch.channel_id = id;
  ch.wavelengths = wl;
  ch.intensities = y;
  return ch;
}

// Checks just the two end wavelengths for finiteness because vis_nir_pair compares nothing else; a
// NaN there would make its comparisons false and the choice depend on the order of the candidates.
// Intensities are checked for their number, not their values.
bool usable(const StitchChannel& ch) {
  return ch.wavelengths.size() >= 2 && ch.wavelengths.size() == ch.intensities.size() &&
         std::isfinite(ch.wavelengths.front()) && std::isfinite(ch.wavelengths.back());
}

// A VIS and an NIR channel among the candidates: the one that starts lowest,
// and the one that reaches furthest into the infrared beyond it.
std::optional<std::pair<StitchChannel, StitchChannel>> vis_nir_pair(
    const std::vector<StitchChannel>& candidates) {
  // Points into candidates. The comparison below is strict, so of two channels with the same start
  // the earlier one is kept.
  const StitchChannel* vis = nullptr;
  for (const StitchChannel& c : candidates)
    if (usable(c) && (!vis || c.wavelengths.front() < vis->wavelengths.front())) vis = &c;
  if (!vis) return std::nullopt;
  const StitchChannel* nir = nullptr;
  for (const StitchChannel& c : candidates) {
    if (&c == vis || !usable(c)) continue;
    // The second channel must both start and end beyond the first. With VIS at 200–1000 nm, a
    // channel at 900–1700 nm qualifies, while one at 300–900 nm is skipped because it adds nothing
    // above 1000 nm.
    if (c.wavelengths.front() <= vis->wavelengths.front() || c.wavelengths.back() <= vis->wavelengths.back())
      continue;
    if (!nir || c.wavelengths.back() > nir->wavelengths.back()) nir = &c;
  }
  if (!nir) return std::nullopt;
  // Copies the two channels, so the pair outlives the caller's candidate list.
  return std::make_pair(*vis, *nir);
}

}  // namespace

// The window is the Qt parent of this object, which in turn is the parent of the overlays, so
// neither needs an explicit delete. The context is held by reference and must outlive the host.
AnalysisHost::AnalysisHost(WindowContext& ctx) : QObject(ctx.window), ctx_(ctx) {
  overlays_ = new AnalysisOverlays(ctx.plot(), this);
  // The overlays are kept as records; the window draws them into every
  // full redraw (see MainWindow), so live acquisition does not wipe them.
}

AnalysisHost::~AnalysisHost() {
  // The dialog is a child of the window, not of this host, so it would otherwise survive with a
  // panel wired to a dead host. The QPointer is null if the window has already deleted it.
  if (dialog_) delete dialog_.data();
}

// Returns copies, so later changes to the list or the live frame do not reach an analysis in
// progress. The current row is taken even when its curve is hidden.
std::optional<AnalysisHost::Source> AnalysisHost::_get_analysis_source() const {
  const auto& spectra = ctx_.state->spectra();
  auto entry = [&spectra](int i) {
    const SpectrumData& d = spectra[static_cast<size_t>(i)].data;
    return Source{d.wavelengths, d.intensities, QString::fromStdString(d.label)};
  };
  auto has_points = [&spectra](size_t i) {
    const SpectrumData& d = spectra[i].data;
    return !d.wavelengths.empty() && !d.intensities.empty();
  };
  const int row = ctx_.state->current_row();
  if (row >= 0 && row < static_cast<int>(spectra.size()) && has_points(static_cast<size_t>(row)))
    return entry(row);
  // only holds the index of the last visible entry and means something when visible is 1. With
  // entries 0 and 3 visible it ends at 3 with a count of 2, so neither is picked and the live
  // curve is tried.
  int only = -1, visible = 0;
  for (size_t i = 0; i < spectra.size(); ++i)
    if (spectra[i].data.visible && has_points(i)) {
      ++visible;
      only = static_cast<int>(i);
    }
  if (visible == 1) return entry(only);
  const LiveFrame& live = ctx_.state->live();
  if (ctx_.state->live_visible() && live.wl && live.intensities && !live.wl->empty() &&
      !live.intensities->empty())
    return Source{*live.wl, *live.intensities, "实时谱线"};
  return std::nullopt;
}

// The copies in src_x_ and src_y_ serve the band fill, since the integration signal brings the
// result alone. They are dropped first, so without a source no older curve is filled.
void AnalysisHost::_apply_analysis_source() {
  src_x_.reset();
  src_y_.reset();
  const auto src = _get_analysis_source();
  if (!src) {
    if (dialog_)
      dialog_->setWindowTitle(QString("%1（无谱线，请先采集或在谱线管理中选一条）").arg(kTitlePrefix));
    return;
  }
  if (panel_) panel_->set_spectrum(src->x, src->y);
  src_x_ = src->x;
  src_y_ = src->y;
  if (dialog_) dialog_->setWindowTitle(QString("%1（分析对象：%2）").arg(kTitlePrefix, src->name));
}

void AnalysisHost::_open_analysis() {
  // An open dialog is brought to the front as it is, with its source, results and overlays
  // untouched.
  if (dialog_) {
    dialog_->show();
    dialog_->raise();
    dialog_->activateWindow();
    return;
  }
  try {
    auto* dlg = new QDialog(ctx_.window);
    dlg->setObjectName("analysis_dialog");
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->setMinimumSize(420, 520);
    dlg->resize(560, 640);
    auto* layout = new QVBoxLayout(dlg);
    auto* panel = new AnalysisPanelWidget(dlg, ctx_.prompter.get());
    layout->addWidget(panel);
    auto* buttons = new QDialogButtonBox(dlg);
    buttons->addButton("关闭", QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::rejected, dlg, &QDialog::reject);
    layout->addWidget(buttons);
    // Both pointers must be set before _apply_analysis_source, which reaches the title and the
    // panel through them.
    dialog_ = dlg;
    panel_ = panel;

    // Closing the dialog leaves its results on the plot, so those of the previous session are
    // removed here.
    overlays_->clear_all();
    _apply_analysis_source();

    connect(panel, &AnalysisPanelWidget::peak_found, overlays_, &AnalysisOverlays::show_peak);
    connect(panel, &AnalysisPanelWidget::peak_lines_requested, overlays_, &AnalysisOverlays::add_peak_lines);
    connect(panel, &AnalysisPanelWidget::bw_result_ready, overlays_, &AnalysisOverlays::show_band_width);
    connect(panel, &AnalysisPanelWidget::band_integrated, this, [this](const BandIntegrationResult& r) {
      static const std::vector<double> none;
      overlays_->show_integration(r, src_x_ ? *src_x_ : none, src_y_ ? *src_y_ : none);
    });
    // The list outlives each dialog, so this connection is made once; repeating it at every
    // opening would run the slot several times per row change. The panel's connections above end
    // with the panel.
    if (!window_connected_) {
      // Dragging an overlay label instead of panning is the plot's own
      // behaviour for draggable labels; only the row switch is ours.
      connect(ctx_.ui->list_spectra, &QListWidget::currentRowChanged, this,
              &AnalysisHost::_on_source_row_changed);
      window_connected_ = true;
    }
    // A dialog with WA_DeleteOnClose is deleted later, from the event loop. Clearing the pointers
    // at once lets a quick reopening build a new dialog instead of raising the closing one.
    connect(dlg, &QDialog::finished, this, [this] {
      dialog_ = nullptr;
      panel_ = nullptr;
    });
    dlg->show();
  } catch (const std::exception& e) {
    // The panel is a child of the dialog and goes with it.
    if (dialog_) delete dialog_.data();
    dialog_ = nullptr;
    panel_ = nullptr;
    ctx_.prompter->critical(ctx_.window, "分析面板",
                            QString("无法打开分析面板：%1").arg(QString::fromUtf8(e.what())));
  }
}

// The overlays belong to the previous curve, so they are removed and nothing is recomputed; the
// status line asks the user to run the tools again.
void AnalysisHost::_on_source_row_changed() {
  if (!dialog_ || !panel_) return;
  overlays_->clear_all();
  _apply_analysis_source();
  ctx_.set_status("分析对象已切换，请在分析窗口重新点「静态寻峰 / 测带宽 / 计算积分」");
}

std::unique_ptr<SpectrumStitcherDialog> AnalysisHost::make_stitcher() const {
  // The live channels when acquisition delivers two detectors, else the
  // visible list entries (a frozen live frame, loaded files).
  std::optional<std::pair<StitchChannel, StitchChannel>> pair;
  if (const FramePtr& frame = ctx_.state->live().channels; frame && frame->size() >= 2) {
    std::vector<StitchChannel> live;
    for (const SpecChannel& ch : *frame)
      live.push_back(channel_of(ch.channel_id, ch.wl_nm ? *ch.wl_nm : ch.wl, ch.intensities));
    pair = vis_nir_pair(live);
  }
  // Also reached when the live frame has two channels that do not form a pair, for example when
  // both cover the same range.
  if (!pair) {
    std::vector<StitchChannel> listed;
    const auto& spectra = ctx_.state->spectra();
    for (size_t i = 0; i < spectra.size(); ++i) {
      const SpectrumData& d = spectra[i].data;
      // A Raman curve has shifts on its x axis, which cannot be compared with wavelengths.
      if (d.visible && d.data_type != "raman_shift")
        listed.push_back(channel_of(static_cast<int>(i), d.wavelengths, d.intensities));
    }
    pair = vis_nir_pair(listed);
  }
  if (!pair)
    return std::make_unique<SpectrumStitcherDialog>(std::nullopt, std::nullopt, nullptr, ctx_.prompter.get());
  return std::make_unique<SpectrumStitcherDialog>(pair->first, pair->second, nullptr, ctx_.prompter.get());
}

void AnalysisHost::_open_stitch() {
  try {
    auto dlg = make_stitcher();
    // Blocks until the dialog closes; the unique_ptr then destroys it, as it has no Qt parent to
    // do so.
    dlg->exec();
  } catch (const std::exception& e) {
    ctx_.prompter->critical(ctx_.window, "拼谱",
                            QString("无法打开拼谱窗口：%1").arg(QString::fromUtf8(e.what())));
  }
}

void AnalysisHost::_show_about() {
  ctx_.prompter->about(ctx_.window, "关于 Brightlane-V1.95",
                       "<b>Brightlane-V1.95</b><br><br>光谱仪分析软件<br><br>"
                       "Tessmarin 光谱仪器<br>技术支持：support@tessmarin.example");
}

}  // namespace bl
