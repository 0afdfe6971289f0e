// Entries of the spectrum list, their rows, the live eye and the library.
#include "spectrum_list_panel.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QShortcut>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>

#include "library_manager.h"
#include "light_metrics_panel.h"
#include "manager/app_manager.h"
#include "manager/applied_corrections.h"
#include "manager/pipe_client.h"
#include "manager/snapshot_entry.h"
#include "spectrum_row_widget.h"
#include "ui_main.h"
#include "window_context.h"
#include "window_state.h"

namespace bl {

// Runs the spectrum list: actions on the window add, rename, hide, delete or restore entries held
// by the window state, and the row widgets are rebuilt from those entries. A row knows its entry
// by position, so code that adds, removes or renames entries must call _refresh_spectrum_list
// afterwards. Edits that can be undone call push_undo before they touch the list. Live frames
// become entries through entries_from_live, which serves both numbered snapshots and the protected
// frozen copy that follows an acquisition. Redraws and change notices go out through the window
// state.
SpectrumListPanel::SpectrumListPanel(WindowContext& ctx)
    : QObject(ctx.window), ctx_(ctx), spectra_(ctx.state->edit_spectra()) {
  Ui::MainWindow* ui = ctx.ui;
  connect(ui->btn_snapshot, &QPushButton::clicked, this, [this] { _take_snapshot(); });
  connect(ui->action_snapshot, &QAction::triggered, this, [this] { _take_snapshot(); });
  auto* f2 = new QShortcut(QKeySequence(Qt::Key_F2), ctx.window);
  f2->setContext(Qt::WindowShortcut);
  connect(f2, &QShortcut::activated, this, [this] { _take_snapshot(); });

  connect(ui->action_open_csv, &QAction::triggered, this, [this] { _open_csv(); });
  connect(ui->action_save_csv, &QAction::triggered, this, [this] { _save_csv(); });
  connect(ui->action_library, &QAction::triggered, this, [this] { _open_library(); });

  connect(ui->list_spectra, &QListWidget::currentRowChanged, this,
          [this](int r) { _on_spectrum_selected(r); });
  connect(ui->list_spectra, &QListWidget::itemDoubleClicked, this,
          [this](QListWidgetItem*) { _rename_spectrum(); });
  connect(ui->list_spectra, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& p) { _show_spectrum_context_menu(p); });
  // Qt emits customContextMenuRequested just under this policy; with the default one the
  // connection above would stay silent.
  ui->list_spectra->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(ui->btn_select_all, &QPushButton::clicked, this, [this] { _select_all(); });
  connect(ui->btn_invert, &QPushButton::clicked, this, [this] { _invert_selection(); });
  connect(ui->btn_delete_selected, &QPushButton::clicked, this, [this] { _delete_selected(); });
  connect(ui->btn_save_selected, &QPushButton::clicked, this, [this] { _save_selected_csv(); });
  connect(ui->btn_live_eye, &QPushButton::clicked, this, [this] { _toggle_live_eye(); });
  // Paints the eye from the state once at start, so the button is right before its first click.
  style_live_eye();

  WindowState* st = ctx.state;
  // A start drops the previous frozen copy; the end freezes the last frame.
  // A stop before any frame arrived (a single acquisition that timed out, a
  // start and stop at once) puts the dropped copy back: the list never loses
  // the last frame for nothing.
  connect(st, &WindowState::acquisition_starting, this, [this] {
    // The copies must be taken before _drop_live_frozen erases the originals. Clearing first keeps
    // copies from an earlier run out of this one.
    dropped_frozen_.clear();
    for (ListEntry& e : spectra_)
      if (e.live_frozen) dropped_frozen_.push_back(e);
    _drop_live_frozen();
    _refresh_spectrum_list();
  });
  connect(st, &WindowState::acquisition_ended, this, [this] {
    // With no new frame but a dropped copy at hand, the copy is restored. With no new frame and
    // nothing dropped, the freeze branch still runs.
    if (ctx_.state->frame_since_start() || dropped_frozen_.empty()) {
      _freeze_live_into_list();
    } else {
      // Removes frozen entries that are in the list by now, so the restored ones do not stand
      // beside a second set. The restored entries go to the end of the list, wherever they stood
      // before.
      _drop_live_frozen();
      for (ListEntry& e : dropped_frozen_) spectra_.push_back(std::move(e));
      _refresh_spectrum_list();
      ctx_.state->request_redraw(Redraw::Current);
    }
    dropped_frozen_.clear();
  });
  connect(st, &WindowState::restart_requested, this, [this] { clear_for_restart(); });
  connect(st, &WindowState::entries_off_axis_changed, this, &SpectrumListPanel::mark_off_axis);
  auto* undo = new QShortcut(QKeySequence::Undo, ctx.window);
  connect(undo, &QShortcut::activated, this, [this] { _undo(); });
}

// Runs when the state reports a change and again after each rebuild, because freshly made row
// widgets do not carry the mark. Rows absent from the state's set are reset to unmarked.
void SpectrumListPanel::mark_off_axis() {
  for (int i = 0; i < ctx_.ui->list_spectra->count(); ++i)
    if (SpectrumRowWidget* w = row_widget(i)) w->set_off_axis(ctx_.state->entries_off_axis().count(i) > 0);
}

// The state restores the entries and returns the name of the undone step, or nothing when there is
// no step. Rows are rebuilt afterwards because positions and labels may differ.
void SpectrumListPanel::_undo() {
  const std::optional<QString> what = ctx_.state->undo();
  if (!what) {
    ctx_.set_status("没有可撤销的谱线列表操作");
    return;
  }
  _refresh_spectrum_list();
  ctx_.state->request_redraw(Redraw::Current);
  ctx_.set_status(QString("已撤销：%1（列表现有 %2 条谱线）").arg(*what).arg(spectra_.size()));
}

bool SpectrumListPanel::live_visible() const {
  return ctx_.state->live_visible();
}

const std::optional<LibraryRecord>& SpectrumListPanel::library_preview() const {
  return ctx_.state->library_preview();
}

// Gives null for a row outside the list or one without a row widget, so callers test the result
// before using it.
SpectrumRowWidget* SpectrumListPanel::row_widget(int row) const {
  QListWidgetItem* it = ctx_.ui->list_spectra->item(row);
  if (!it) return nullptr;
  return qobject_cast<SpectrumRowWidget*>(ctx_.ui->list_spectra->itemWidget(it));
}

// The list widget and the entries can differ in length between an edit and the refresh. A row
// beyond the entries therefore counts as no row (-1), and a result of 0 or more can index spectra_
// directly.
int SpectrumListPanel::current_row() const {
  const int row = ctx_.ui->list_spectra->currentRow();
  return row >= 0 && row < static_cast<int>(spectra_.size()) ? row : -1;
}

// ---------------------------------------------------------------- entries

// Entries made from the live frame: snapshots and live-frozen copies share the
// data type, unit and irradiance truncation.
std::vector<ListEntry> SpectrumListPanel::entries_from_live(bool live_frozen, int snapshot_no) const {
  // Per-channel data wins. Without it, the single live curve is wrapped as one channel with id 0,
  // so the loop below handles both forms. With neither, the result is an empty vector.
  const LiveFrame& live = ctx_.state->live();
  Frame channels;
  if (live.channels && !live.channels->empty()) {
    channels = *live.channels;
  } else if (live.wl) {
    SpecChannel ch;
    ch.channel_id = 0;
    ch.wl = *live.wl;
    ch.intensities = live.intensities ? *live.intensities : std::vector<double>{};
    ch.wl_nm = live.wl_nm;
    channels.push_back(std::move(ch));
  }
  std::vector<ListEntry> out;
  if (channels.empty()) return out;
  // Only irradiance that is drawn is stored and cut as irradiance: raw
  // counts keep their whole axis whatever calibration is loaded.
  const bool irradiance = ctx_.state->irradiance_shown();
  const QString view_mode = ctx_.state->view_mode();
  const bool rta = view_mode == "R" || view_mode == "T" || view_mode == "A";
  // What the tab shows is what the entry holds: percentages of R/T, the
  // absorbance, irradiance or counts, with the matching type and unit.
  std::string view = "raw";
  if (ctx_.is_raman_active())
    view = "raman";
  else if (rta)
    view = view_mode.toStdString();
  else if (irradiance)
    view = "irradiance";
  else if (ctx_.state->view_role() == SpectrumTab::Background)
    view = "background";
  AppliedCorrections applied;
  if (ctx_.manager) applied = applied_corrections(*ctx_.manager);
  const std::shared_ptr<PipeClient> pc = ctx_.state->pipe_client();
  const auto [irr_lo, irr_hi] = ctx_.state->irr_range();
  // Decides the labels: snapshot 3 of channels 1 and 2 gives "快照-3-CH1" and "快照-3-CH2", while a
  // single channel gives just "快照-3".
  const bool several = channels.size() > 1;
  for (const SpecChannel& ch : channels) {
    ListEntry e;
    const ShownKind kind = shown_kind(view, ch.wl_nm.has_value());
    std::vector<double> x = ch.wl, y = ch.intensities;
    // Makes both arrays equally long, since the cut below reads y at every index of x. Five
    // wavelengths with three intensities get two NaN at the end, which cannot be mistaken for
    // measured zeros; surplus intensities are cut off.
    y.resize(x.size(), std::numeric_limits<double>::quiet_NaN());
    // Must come before the range cut, while x and y still cover the channel's whole axis.
    if (rta) y = ctx_.state->transform_live_channel(ch.channel_id, x, y);
    // An upper limit of 0 or less turns the cut off, and a lower limit of 0 or less leaves the
    // bottom open. Both ends are inclusive: with 350 to 800, the points 340, 350, 800 and 810
    // leave 350 and 800. The negated comparisons also drop a NaN wavelength, which a plain x < lo
    // test would let through.
    if (irradiance && irr_hi > 0) {
      std::vector<double> nx, ny;
      for (size_t i = 0; i < x.size(); ++i) {
        if (irr_lo > 0 && !(x[i] >= irr_lo)) continue;
        if (!(x[i] <= irr_hi)) continue;
        nx.push_back(x[i]);
        ny.push_back(y[i]);
      }
      x.swap(nx);
      y.swap(ny);
    }
    e.data.wavelengths = std::move(x);
    e.data.intensities = std::move(y);
    e.data.data_type = kind.data_type;
    e.data.y_unit = kind.y_unit;
    // The frame's own metadata, kept through renames and saves.
    e.data.device_info = frame_metadata(ch, pc ? pc->get_device_info(ch.channel_id) : ChannelDeviceInfo{},
                                        applied, kind.measurement_type);
    // The added text also makes the corrections non-empty, so _normalize_metadata_for_save keeps
    // this entry's own acquisition data instead of filling in the settings at saving time.
    if (rta) {
      // R/T/A values are as good as the reference they were divided by.
      e.data.device_info->corrections += "+reference";
      if (const auto it = ctx_.state->reference_conditions().find(ch.channel_id);
          it != ctx_.state->reference_conditions().end())
        e.data.device_info->reference_conditions = format_conditions(it->second);
    }
    // The nm axis must match the stored points one to one, so it is left out after a range cut or
    // when its length differs. The test uses ch.wl because x has already been moved from.
    if (ch.wl_nm && ch.wl_nm->size() == ch.wl.size() && !(irradiance && irr_hi > 0))
      e.data.wavelengths_nm = *ch.wl_nm;
    e.data.visible = true;
    if (live_frozen) {
      e.data.label = several
                         ? QString("%1-CH%2").arg(display::LIVE_FROZEN_LABEL).arg(ch.channel_id).toStdString()
                         : std::string(display::LIVE_FROZEN_LABEL);
    } else {
      e.data.label = several ? QString("快照-%1-CH%2").arg(snapshot_no).arg(ch.channel_id).toStdString()
                             : QString("快照-%1").arg(snapshot_no).toStdString();
    }
    e.wl_nm = ch.wl_nm;
    e.live_frozen = live_frozen;
    out.push_back(std::move(e));
  }
  return out;
}

// The frame check comes first, so a click without a frame leaves neither an undo step nor a used
// snapshot number.
void SpectrumListPanel::_take_snapshot() {
  if (!ctx_.state->live().has_frame()) {
    ctx_.set_status("暂无实时帧，无法快照");
    return;
  }
  // Kept before the number is claimed, so an undo gives the number back.
  ctx_.state->push_undo("快照");
  std::vector<ListEntry> made = entries_from_live(false, ctx_.state->claim_snapshot_number());
  QStringList labels;
  for (auto& e : made) {
    labels << QString::fromStdString(e.data.label);
    spectra_.push_back(std::move(e));
  }
  // Only a hint: the new snapshots stay in the list and nothing is removed.
  if (spectra_.size() > 20) {
    ctx_.prompter->warning(ctx_.window, "谱线数量提示",
                           QString("当前共 %1 条谱线，超过 20 条建议及时清理。").arg(spectra_.size()));
  }
  _refresh_spectrum_list();
  ctx_.set_status("快照已保存：" + labels.join(", "));
}

// The 0 is a filler, as frozen entries take their fixed label and ignore the snapshot number.
std::vector<ListEntry> SpectrumListPanel::_build_live_frozen_snapshots() const {
  return entries_from_live(true, 0);
}

// Keeps the order of the other entries but shifts their positions, so the callers refresh the rows
// afterwards.
void SpectrumListPanel::_drop_live_frozen() {
  std::erase_if(spectra_, [](const ListEntry& e) { return e.live_frozen; });
}

// Dropping first means a repeated call replaces the frozen entries rather than adding to them.
// Without live data the old ones go and none are added.
void SpectrumListPanel::_freeze_live_into_list() {
  _drop_live_frozen();
  for (auto& e : _build_live_frozen_snapshots()) spectra_.push_back(std::move(e));
  _refresh_spectrum_list();
  ctx_.state->request_redraw(Redraw::Current);
}

// Rebuilds every row instead of patching, so each widget's index matches its entry again. Ticks
// live in the widgets and are lost here, so a caller that needs them must read them first.
void SpectrumListPanel::_refresh_spectrum_list() {
  QListWidget* list = ctx_.ui->list_spectra;
  list->clear();
  list->setSpacing(1);
  for (size_t i = 0; i < spectra_.size(); ++i) {
    // Colours repeat after ten rows: row 12 gets the colour of row 2. Deleting an entry therefore
    // recolours the ones below it.
    const ListEntry& e = spectra_[i];
    auto* row =
        new SpectrumRowWidget(static_cast<int>(i), QString::fromStdString(e.data.label),
                              display::type_tag(e.data.data_type), display::COLORS[i % 10], e.data.visible);
    connect(row, &SpectrumRowWidget::eye_toggled, this, &SpectrumListPanel::_on_eye_toggled);
    // Collects all ticks anew rather than tracking the one that changed, so the state's set cannot
    // drift from the rows.
    connect(row, &SpectrumRowWidget::check_toggled, this, [this] {
      const std::vector<int> ticked = _get_checked_positions();
      ctx_.state->set_checked_rows(std::set<int>(ticked.begin(), ticked.end()));
    });
    if (const LightMetrics* m = light_metrics_of(e)) row->setToolTip(light_metrics_text(*m));
    auto* item = new QListWidgetItem(list);
    item->setSizeHint(QSize(0, 28));
    // Enabled but not selectable: a row can become the current one, yet Qt's own selection is not
    // used. _on_spectrum_selected marks the current row through its widget instead.
    item->setFlags(Qt::ItemIsEnabled);
    list->setItemWidget(item, row);
  }
  ctx_.state->set_checked_rows({});  // new rows start unticked
  mark_off_axis();
  // Sent last, when rows, ticks and marks already agree with the entries, so listeners do not see
  // a half-built list.
  ctx_.state->notify_spectra_changed();
}

// A row of -1 (no current row) matches no widget, so it clears the highlight everywhere, stores -1
// in the state and leaves the status text alone.
void SpectrumListPanel::_on_spectrum_selected(int row) {
  QListWidget* list = ctx_.ui->list_spectra;
  for (int i = 0; i < list->count(); ++i) {
    if (SpectrumRowWidget* w = row_widget(i)) w->set_current(i == row);
  }
  ctx_.state->set_current_row(row >= 0 && row < static_cast<int>(spectra_.size()) ? row : -1);
  if (row < 0 || row >= static_cast<int>(spectra_.size())) return;
  const SpectrumData& d = spectra_[row].data;
  if (d.device_info && !d.device_info->type_name.empty()) {
    ctx_.set_status(QString("%1 | %2 | %3 | %4")
                        .arg(QString::fromStdString(d.device_info->type_name),
                             QString::fromStdString(d.device_info->serial_number),
                             QString::fromStdString(d.data_type),
                             QString::fromStdString(d.device_info->stamp_display())));
  } else {
    ctx_.set_status(QString("%1 | %2 | %3点 | 无设备信息")
                        .arg(QString::fromStdString(d.label), QString::fromStdString(d.data_type))
                        .arg(d.wavelengths.size()));
  }
}

// The undo step is pushed after all checks, so a cancelled, empty or invalid name leaves none
// behind. Frozen entries are refused before the prompt opens.
void SpectrumListPanel::_rename_spectrum() {
  const int row = current_row();
  if (row < 0) return;
  if (spectra_[row].live_frozen) {
    ctx_.prompter->information(ctx_.window, "提示", "“实时谱线”为系统保护项，不可重命名。");
    return;
  }
  const auto text = ctx_.prompter->get_text(ctx_.window, "编辑谱线名称", "名称（字母/数字/汉字，1–30位）：",
                                            QString::fromStdString(spectra_[row].data.label));
  if (!text || text->isEmpty()) return;
  if (!is_valid_spectrum_name(*text)) {
    ctx_.prompter->warning(ctx_.window, "名称无效", "名称只允许字母、数字、汉字，长度 1–30 位。");
    return;
  }
  ctx_.state->push_undo("重命名");
  spectra_[row].data.label = text->toStdString();
  _refresh_spectrum_list();
  ctx_.set_status("谱线已重命名为：" + *text);
}

// Ticks the frozen live rows too; _delete_selected sorts them out itself.
void SpectrumListPanel::_select_all() {
  for (int i = 0; i < ctx_.ui->list_spectra->count(); ++i)
    if (auto* w = row_widget(i)) w->set_checked(true);
}

void SpectrumListPanel::_invert_selection() {
  for (int i = 0; i < ctx_.ui->list_spectra->count(); ++i)
    if (auto* w = row_widget(i)) w->set_checked(!w->is_checked());
}

// Positions come out in ascending order, which _delete_selected relies on. The double bound keeps
// each one valid for spectra_ even if the widget has more rows.
std::vector<int> SpectrumListPanel::_get_checked_positions() const {
  std::vector<int> out;
  for (int i = 0; i < ctx_.ui->list_spectra->count() && i < static_cast<int>(spectra_.size()); ++i)
    if (auto* w = row_widget(i); w && w->is_checked()) out.push_back(i);
  return out;
}

// Nothing ticked ends silently, while ticking just frozen rows gets a message. With 0, 2 and 4
// ticked and 2 frozen, the question names two spectra and 0 and 4 go.
void SpectrumListPanel::_delete_selected() {
  const std::vector<int> ticked = _get_checked_positions();
  std::vector<int> deletable;
  for (int i : ticked)
    if (!spectra_[i].live_frozen) deletable.push_back(i);
  if (ticked.empty()) return;
  if (deletable.empty()) {
    ctx_.set_status("“实时谱线”为系统保护项，不可删除");
    return;
  }
  const QString answer =
      ctx_.prompter->question(ctx_.window, "确认删除", QString("确认删除 %1 条谱线？").arg(deletable.size()),
                              {{"确认", QMessageBox::YesRole, false}, {"取消", QMessageBox::NoRole, false}});
  // Any other answer cancels. The undo step follows the confirmation, so a cancelled deletion does
  // not leave one.
  if (answer != "确认") return;
  ctx_.state->push_undo(QString("删除 %1 条谱线").arg(deletable.size()));
  // Erases from the back so the remaining positions stay valid: with 1 and 3, removing 1 first
  // would move entry 3 to position 2 and the wrong one would go.
  for (auto it = deletable.rbegin(); it != deletable.rend(); ++it) spectra_.erase(spectra_.begin() + *it);
  _refresh_spectrum_list();
  ctx_.state->request_redraw(Redraw::All);
  ctx_.set_status(QString("已删除 %1 条谱线，剩余 %2 条").arg(deletable.size()).arg(spectra_.size()));
}

// Does not rebuild the rows, as that would lose the user's ticks. No undo step is pushed for
// visibility.
void SpectrumListPanel::_on_eye_toggled(int index, bool visible) {
  if (index < 0 || index >= static_cast<int>(spectra_.size())) return;
  spectra_[index].data.visible = visible;
  ctx_.state->notify_spectra_changed();
  ctx_.state->request_redraw(Redraw::Current);
}

// Reads the state and changes nothing in it, so it has to be called after each set_live_visible,
// as the toggle and the restart do.
void SpectrumListPanel::style_live_eye() {
  const QString c = "#4A90D9";
  const bool visible = ctx_.state->live_visible();
  ctx_.ui->btn_live_eye->setText(visible ? "●" : "○");
  ctx_.ui->btn_live_eye->setStyleSheet(SpectrumRowWidget::eye_style(visible, c));
  ctx_.ui->lbl_live_row->setStyleSheet(SpectrumRowWidget::name_style(visible, c));
}

// An already empty list pushes no undo step, since there would be no entries to bring back.
void SpectrumListPanel::clear_for_restart() {
  if (!spectra_.empty()) ctx_.state->push_undo("重新开始");
  spectra_.clear();
  ctx_.state->set_library_preview(std::nullopt);
  ctx_.state->set_live_visible(true);
  style_live_eye();
  _refresh_spectrum_list();
}

void SpectrumListPanel::_toggle_live_eye() {
  ctx_.state->set_live_visible(!ctx_.state->live_visible());
  style_live_eye();
  ctx_.state->request_redraw(Redraw::Current);
}

// ---------------------------------------------------------------- library

void SpectrumListPanel::_open_library() {
  std::optional<SpectrumData> current;
  // The dialog gets its own copy of the current spectrum, or none when no row is current, so the
  // list entry is not handed over.
  if (const int row = current_row(); row >= 0) current = spectra_[static_cast<size_t>(row)].data;
  std::shared_ptr<SpectralLibrary> library;
  if (ctx_.manager) library = ctx_.manager->module_as<SpectralLibrary>("spectral_library");
  std::optional<LibraryRecord> chosen;
  try {
    // Building the dialog is inside the try as well, so a failure there is reported like one while
    // it runs. After a failure the preview shown so far stays as it is.
    LibraryManagerDialog dlg(ctx_.window, std::move(current), library);
    dlg.exec();
    chosen = dlg.selected_preview();
  } catch (const std::exception& e) {
    ctx_.prompter->critical(ctx_.window, "谱线库",
                            QString("无法打开谱线库：%1").arg(QString::fromUtf8(e.what())));
    return;
  }
  _show_library_preview(std::move(chosen));
}

// An empty record removes the preview. With none shown either, there is nothing to change and the
// redraw is skipped.
void SpectrumListPanel::_show_library_preview(std::optional<LibraryRecord> record) {
  if (!record && !ctx_.state->library_preview()) return;
  ctx_.state->set_library_preview(std::move(record));
  // Reads the name back from the state because record has been moved from.
  if (const auto& preview = ctx_.state->library_preview())
    ctx_.set_status(QString("已叠加谱库谱线：%1").arg(QString::fromStdString(preview->name)));
  ctx_.state->request_redraw(Redraw::Current);
}

// ---------------------------------------------------------------- information

QString SpectrumListPanel::device_info_text(int row) const {
  if (row < 0 || row >= static_cast<int>(spectra_.size())) return {};
  const SpectrumData& d = spectra_[row].data;
  const auto [lo, hi] = d.wl_range();
  QStringList lines;
  lines << "谱线名称：" + QString::fromStdString(d.label)
        << "文件来源：" + QString::fromStdString(d.source_file)
        << "数据类型：" + QString::fromStdString(d.data_type)
        << "Y轴单位：" + QString::fromStdString(d.y_unit)
        << QString("波长范围：%1 ~ %2 nm").arg(lo, 0, 'f', 2).arg(hi, 0, 'f', 2)
        << QString("数据点数：%1").arg(d.wavelengths.size());
  if (d.device_info) {
    const FileDeviceInfo& di = *d.device_info;
    lines << ""
          << "── 设备信息 ──"
          << "设备型号：" + QString::fromStdString(di.type_name)
          << "序列号：" + QString::fromStdString(di.serial_number)
          << QString("像素数：%1").arg(di.pixel_number) << QString("积分时间：%1 ms").arg(di.integration_time)
          << QString("平均次数：%1").arg(di.average)
          << "测量类型：" + QString::fromStdString(di.measurement_type);
    if (di.ccd_temp) lines << QString("CCD温度：%1 °C").arg(*di.ccd_temp);
    if (!di.stamp_time.empty()) lines << "采集时间：" + QString::fromStdString(di.stamp_display());
  } else {
    lines << ""
          << "（无设备信息）";
  }
  return lines.join("\n");
}

// The dialog lives on the stack and owns its layout, text and buttons as children, so they are
// gone when exec returns and the function ends.
void SpectrumListPanel::_show_device_info_dialog() {
  const int row = current_row();
  if (row < 0) return;
  QDialog dlg(ctx_.window);
  dlg.setWindowTitle("谱线信息 — " + QString::fromStdString(spectra_[row].data.label));
  dlg.setMinimumSize(340, 300);
  auto* lay = new QVBoxLayout(&dlg);
  auto* text = new QPlainTextEdit(&dlg);
  text->setReadOnly(true);
  text->setStyleSheet("font-family: 宋体, SimSun; font-size: 13px;");
  text->setPlainText(device_info_text(row));
  lay->addWidget(text);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &dlg);
  connect(buttons, &QDialogButtonBox::accepted, &dlg, &QDialog::accept);
  lay->addWidget(buttons);
  dlg.exec();
}

// The actions apply to the current row; pos just places the menu. It is relative to the viewport
// of the list, so the viewport does the mapping to screen coordinates.
void SpectrumListPanel::_show_spectrum_context_menu(const QPoint& pos) {
  if (current_row() < 0) return;
  QMenu menu(ctx_.window);
  QAction* info = menu.addAction("查看设备信息");
  QAction* rename = menu.addAction("重命名");
  QAction* chosen = menu.exec(ctx_.ui->list_spectra->viewport()->mapToGlobal(pos));
  // Closing the menu without a choice gives null, which matches neither action.
  if (chosen == info)
    _show_device_info_dialog();
  else if (chosen == rename)
    _rename_spectrum();
}

}  // namespace bl
