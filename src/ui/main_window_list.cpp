// The spectrum list: snapshots, live-frozen entries, rows, rename, delete,
// eyes, the list-only plot, spectrum files and the information dialog.
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QVBoxLayout>
#include <algorithm>

#include "library_manager.h"
#include "main_window.h"
#include "manager/app_manager.h"
#include "manager/pipe_client.h"
#include "spectrum_row_widget.h"
#include "ui_main.h"

namespace bl {

// Keeps _spectra, the vector behind the spectrum list, and builds the list rows and the stored
// curves of the plot from it. Rows and entries are matched by position, so a change to the vector
// has to be followed by _refresh_spectrum_list; freezing, deleting and loading also redraw the
// plot. Entries come from the live frame or from CSV files, and saving fills in metadata on the
// entries themselves before it writes copies. A library curve can lie over the plot without being
// an entry.
bool is_valid_spectrum_name(const QString& name) {
  // Counting code points rather than UTF-16 units makes the limit of 30 a limit on characters as
  // typed.
  const auto ucs = name.toUcs4();
  if (ucs.isEmpty() || ucs.size() > 30) return false;
  for (char32_t c : ucs) {
    // Accepts ASCII letters and digits and the code points 4E00 to 9FFF; spaces, hyphens,
    // underscores and full-width letters fail.
    const bool ok = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
                    (c >= 0x4E00 && c <= 0x9FFF);
    if (!ok) return false;
  }
  return true;
}

// Finds the first "CH" followed by digits anywhere in the label, in either case: "快照-3-CH2" gives
// 2, "快照-3" gives nothing. Digits too large for an int also give nothing.
std::optional<int> channel_id_from_label(const QString& label) {
  static const QRegularExpression re("CH(\\d+)", QRegularExpression::CaseInsensitiveOption);
  const auto m = re.match(label);
  if (!m.hasMatch()) return std::nullopt;
  bool ok = false;
  const int v = m.captured(1).toInt(&ok);
  if (!ok) return std::nullopt;
  return v;
}

// Null when the row does not exist or carries no SpectrumRowWidget, so callers test the result.
SpectrumRowWidget* MainWindow::row_widget(int row) const {
  QListWidgetItem* it = ui_->list_spectra->item(row);
  if (!it) return nullptr;
  return qobject_cast<SpectrumRowWidget*>(ui_->list_spectra->itemWidget(it));
}

// Entries made from the live frame: snapshots and live-frozen copies share the
// data type, unit and irradiance truncation.
std::vector<ListEntry> MainWindow::entries_from_live(bool live_frozen, int snapshot_no) const {
  // The multi-channel frame wins. Without it, the single live curve is wrapped as channel 0 so
  // that the loop below handles both sources alike.
  Frame channels;
  if (_live_channels && !_live_channels->empty()) {
    channels = *_live_channels;
  } else if (_live_wl) {
    SpecChannel ch;
    ch.channel_id = 0;
    ch.wl = *_live_wl;
    ch.intensities = _live_int ? *_live_int : std::vector<double>{};
    ch.wl_nm = _live_wl_nm;
    channels.push_back(std::move(ch));
  }
  std::vector<ListEntry> out;
  if (channels.empty()) return out;
  std::string data_type = "count", unit = "Counts [a.u.]";
  if (_is_irradiance_mode()) {
    data_type = "irradiance";
    unit = "Irradiance [μW/cm²/nm]";
  }
  // Checked after irradiance, so Raman decides the type and unit when both modes are on.
  if (is_raman_active()) {
    data_type = "raman_shift";
    unit = "Counts [a.u.]";
  }
  const bool several = channels.size() > 1;
  for (const SpecChannel& ch : channels) {
    ListEntry e;
    std::vector<double> x = ch.wl, y = ch.intensities;
    // Makes both axes equally long: 5 wavelengths with 3 intensities gain two NaN values, and
    // surplus intensities are cut. The filter below relies on this when it reads y[i].
    y.resize(x.size(), std::numeric_limits<double>::quiet_NaN());
    // The range limit applies once _irr_xmax is positive, and the lower bound counts only if it is
    // positive too. With 300 and 800, points at 300 and 800 stay and 299.9 goes. The negated
    // comparisons also drop NaN wavelengths.
    if (_irr_xmax > 0) {
      std::vector<double> nx, ny;
      for (size_t i = 0; i < x.size(); ++i) {
        if (_irr_xmin > 0 && !(x[i] >= _irr_xmin)) continue;
        if (!(x[i] <= _irr_xmax)) continue;
        nx.push_back(x[i]);
        ny.push_back(y[i]);
      }
      x.swap(nx);
      y.swap(ny);
    }
    e.data.wavelengths = std::move(x);
    e.data.intensities = std::move(y);
    e.data.data_type = data_type;
    e.data.y_unit = unit;
    e.data.visible = true;
    if (live_frozen) {
      // The channel suffix appears only when the frame has several channels; channel_id_from_label
      // later reads it back when the entry is saved.
      e.data.label = several ? QString("%1-CH%2").arg(display::LIVE_FROZEN_LABEL).arg(ch.channel_id).toStdString()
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

void MainWindow::_take_snapshot() {
  if ((!_live_channels || _live_channels->empty()) && !_live_wl) {
    set_status("暂无实时帧，无法快照");
    return;
  }
  // Numbered from the list length before adding: with 3 entries present, a two-channel frame
  // yields "快照-4-CH…" twice, once per channel id.
  const int n = static_cast<int>(_spectra.size()) + 1;
  std::vector<ListEntry> made = entries_from_live(false, n);
  QStringList labels;
  for (auto& e : made) {
    labels << QString::fromStdString(e.data.label);
    _spectra.push_back(std::move(e));
  }
  // Only a notice: the snapshot is already in the list, and the 21st entry is the first to trigger
  // it.
  if (_spectra.size() > 20) {
    prompter().warning(this, "谱线数量提示",
                       QString("当前共 %1 条谱线，超过 20 条建议及时清理。").arg(_spectra.size()));
  }
  _refresh_spectrum_list();
  set_status("快照已保存：" + labels.join(", "));
}

std::vector<ListEntry> MainWindow::_build_live_frozen_snapshots() const {
  return entries_from_live(true, 0);
}

// Changes the vector alone. The caller has to rebuild the rows, since the positions of later
// entries may shift.
void MainWindow::_drop_live_frozen() {
  std::erase_if(_spectra, [](const ListEntry& e) { return e.live_frozen; });
}

// Removing the previous frozen entries first keeps repeated freezes from piling up. Without a live
// frame nothing replaces them, so the list then ends up with no frozen entry.
void MainWindow::_freeze_live_into_list() {
  _drop_live_frozen();
  for (auto& e : _build_live_frozen_snapshots()) _spectra.push_back(std::move(e));
  _refresh_spectrum_list();
  _replot_current_view();
}

// Rebuilds the rows from nothing, because each row carries its position and reports it through
// eye_toggled. A stale row would switch the wrong entry. Visibility is restored from the entry,
// whereas the ticks live in the row widgets and are not carried over.
void MainWindow::_refresh_spectrum_list() {
  QListWidget* list = ui_->list_spectra;
  list->clear();
  list->setSpacing(1);
  for (size_t i = 0; i < _spectra.size(); ++i) {
    const ListEntry& e = _spectra[i];
    // The same position modulo 10 picks the curve colour in _plot_visible_snapshots, so row and
    // curve match; entry 12 shares the colour of entry 2.
    const QString color = display::COLORS[i % 10];
    auto* row = new SpectrumRowWidget(static_cast<int>(i), QString::fromStdString(e.data.label),
                                      display::type_tag(e.data.data_type), color, e.data.visible);
    connect(row, &SpectrumRowWidget::eye_toggled, this, &MainWindow::_on_eye_toggled);
    connect(row, &SpectrumRowWidget::check_toggled, this, [](int, bool) {});
    auto* item = new QListWidgetItem(list);
    item->setSizeHint(QSize(0, 28));
    // Without the selectable flag Qt paints no selection of its own; _on_spectrum_selected colours
    // the current row instead.
    item->setFlags(Qt::ItemIsEnabled);
    list->setItemWidget(item, row);
  }
}

void MainWindow::_on_spectrum_selected(int row) {
  QListWidget* list = ui_->list_spectra;
  // Runs before the range check so that row -1 still clears the old highlight.
  for (int i = 0; i < list->count(); ++i) {
    if (SpectrumRowWidget* w = row_widget(i))
      w->setStyleSheet(i == row ? "SpectrumRowWidget { background-color: #C0D8EE; border-radius: 3px; }" : "");
  }
  if (row < 0 || row >= static_cast<int>(_spectra.size())) return;
  const SpectrumData& d = _spectra[row].data;
  if (d.device_info && !d.device_info->type_name.empty()) {
    set_status(QString("%1 | %2 | %3 | %4")
                   .arg(QString::fromStdString(d.device_info->type_name),
                        QString::fromStdString(d.device_info->serial_number),
                        QString::fromStdString(d.data_type),
                        QString::fromStdString(d.device_info->stamp_display())));
  } else {
    set_status(QString("%1 | %2 | %3点 | 无设备信息")
                   .arg(QString::fromStdString(d.label), QString::fromStdString(d.data_type))
                   .arg(d.wavelengths.size()));
  }
}

void MainWindow::_rename_spectrum() {
  const int row = ui_->list_spectra->currentRow();
  if (row < 0 || row >= static_cast<int>(_spectra.size())) return;
  // Frozen entries are refused before the name prompt opens; _delete_selected spares them as well.
  if (_spectra[row].live_frozen) {
    prompter().information(this, "提示", "“实时谱线”为系统保护项，不可重命名。");
    return;
  }
  const auto text = prompter().get_text(this, "编辑谱线名称", "名称（字母/数字/汉字，1–30位）：",
                                        QString::fromStdString(_spectra[row].data.label));
  // A cancelled prompt and an empty name both leave the label as it was, without a message.
  if (!text || text->isEmpty()) return;
  if (!is_valid_spectrum_name(*text)) {
    prompter().warning(this, "名称无效", "名称只允许字母、数字、汉字，长度 1–30 位。");
    return;
  }
  _spectra[row].data.label = text->toStdString();
  _refresh_spectrum_list();
  set_status("谱线已重命名为：" + *text);
}

void MainWindow::_select_all() {
  for (int i = 0; i < ui_->list_spectra->count(); ++i)
    if (auto* w = row_widget(i)) w->set_checked(true);
}

void MainWindow::_invert_selection() {
  for (int i = 0; i < ui_->list_spectra->count(); ++i)
    if (auto* w = row_widget(i)) w->set_checked(!w->is_checked());
}

// Returns positions in ascending order, which _delete_selected depends on. The second bound keeps
// the result valid as an index into _spectra even if the list has more rows.
std::vector<int> MainWindow::_get_checked_positions() const {
  std::vector<int> out;
  for (int i = 0; i < ui_->list_spectra->count() && i < static_cast<int>(_spectra.size()); ++i)
    if (auto* w = row_widget(i); w && w->is_checked()) out.push_back(i);
  return out;
}

void MainWindow::_delete_selected() {
  const std::vector<int> ticked = _get_checked_positions();
  std::vector<int> deletable;
  // Frozen entries are left out silently when others are ticked too; the message below appears
  // when nothing else was ticked.
  for (int i : ticked)
    if (!_spectra[i].live_frozen) deletable.push_back(i);
  if (ticked.empty()) return;
  if (deletable.empty()) {
    set_status("“实时谱线”为系统保护项，不可删除");
    return;
  }
  const QString answer = prompter().question(
      this, "确认删除", QString("确认删除 %1 条谱线？").arg(deletable.size()),
      {{"确认", QMessageBox::YesRole, false}, {"取消", QMessageBox::NoRole, false}});
  // The answer is the caption of the chosen button, so this text must stay equal to the one
  // offered above.
  if (answer != "确认") return;
  // Erasing from the back keeps the remaining positions right. For 1 and 3, entry 3 goes first and
  // 1 is still where it was; the other way round, 3 would name the former entry 4.
  for (auto it = deletable.rbegin(); it != deletable.rend(); ++it) _spectra.erase(_spectra.begin() + *it);
  _refresh_spectrum_list();
  _replot_all();
  set_status(QString("已删除 %1 条谱线，剩余 %2 条").arg(deletable.size()).arg(_spectra.size()));
}

// Leaves the rows in place, so the row that sent the signal is not destroyed while its handler
// runs.
void MainWindow::_on_eye_toggled(int index, bool visible) {
  if (index < 0 || index >= static_cast<int>(_spectra.size())) return;
  _spectra[index].data.visible = visible;
  _replot_current_view();
}

void MainWindow::style_live_eye() {
  const QString c = "#4A90D9";
  ui_->btn_live_eye->setText(_live_visible ? "●" : "○");
  ui_->btn_live_eye->setStyleSheet(SpectrumRowWidget::eye_style(_live_visible, c));
  ui_->lbl_live_row->setStyleSheet(SpectrumRowWidget::name_style(_live_visible, c));
}

// Affects the live curve's flag and its row; the visibility of the stored entries is kept
// separately in each entry.
void MainWindow::_toggle_live_eye() {
  _live_visible = !_live_visible;
  style_live_eye();
  _replot_current_view();
}

// Adds curves to the plot as it stands, without clearing it, so the caller clears first. The
// result counts the library curve as well as the visible entries.
int MainWindow::_plot_visible_snapshots() {
  int drawn = 0;
  for (size_t i = 0; i < _spectra.size(); ++i) {
    const ListEntry& e = _spectra[i];
    if (!e.data.visible) continue;
    // The colour follows the position in the whole list, not among visible entries, so hiding one
    // entry does not recolour the others.
    plot()->add_curve(_x_arr(e.data.wavelengths, e.wl_nm), e.data.intensities,
                      QColor(display::COLORS[i % 10]), 0.9, QString::fromStdString(e.data.label));
    ++drawn;
  }
  if (_library_preview) {
    const LibraryRecord& r = *_library_preview;
    // A record without a name is labelled with its id.
    const QString name = QString::fromStdString(r.name.empty() ? r.record_id : r.name);
    QCPGraph* g = plot()->add_curve(r.wl, r.reflectance, QColor("#DDDDDD"), 1.2, "谱库：" + name);
    QPen pen = g->pen();
    pen.setStyle(Qt::DashLine);
    g->setPen(pen);
    ++drawn;
  }
  return drawn;
}

void MainWindow::_open_library() {
  std::optional<SpectrumData> current;
  // With no current row the dialog gets no spectrum; otherwise it gets a copy, so the list entry
  // is out of its reach.
  const int row = ui_->list_spectra->currentRow();
  if (row >= 0 && row < static_cast<int>(_spectra.size())) current = _spectra[static_cast<size_t>(row)].data;
  std::shared_ptr<SpectralLibrary> library;
  if (_manager) library = _manager->module_as<SpectralLibrary>("spectral_library");
  std::optional<LibraryRecord> chosen;
  // A failure while building or running the dialog ends here with a message and leaves the current
  // library curve as it was.
  try {
    LibraryManagerDialog dlg(this, std::move(current), library);
    dlg.exec();
    chosen = dlg.selected_preview();
  } catch (const std::exception& e) {
    prompter().critical(this, "谱线库", QString("无法打开谱线库：%1").arg(QString::fromUtf8(e.what())));
    return;
  }
  _show_library_preview(std::move(chosen));
}

void MainWindow::_show_library_preview(std::optional<LibraryRecord> record) {
  // Nothing chosen and nothing shown needs no redraw. Nothing chosen while a curve is shown goes
  // on and removes that curve.
  if (!record && !_library_preview) return;
  _library_preview = std::move(record);
  if (_library_preview)
    set_status(QString("已叠加谱库谱线：%1").arg(QString::fromStdString(_library_preview->name)));
  _replot_current_view();
}

// Draws the list without the live curve. An empty list and a list with everything hidden each get
// their own placeholder and return early, but a library curve alone is enough for a normal plot.
void MainWindow::_replot_all() {
  PlotWidget* p = plot();
  p->clear_axes();
  _apply_plot_style();
  std::vector<int> vis;
  for (size_t i = 0; i < _spectra.size(); ++i)
    if (_spectra[i].data.visible) vis.push_back(static_cast<int>(i));
  if (vis.empty() && !_library_preview) {
    if (_spectra.empty()) {
      _draw_empty_plot();
      return;
    }
    p->add_centered_text("所有谱线已隐藏\n（点击眼睛图标显示）", QColor("#666666"), 13)
        ->setObjectName("hidden_plot_text");
    p->draw_now();
    ++_redraw_count;
    return;
  }
  // The first visible entry sets the y label for the whole plot. If none is visible, the check
  // above guarantees a library curve, so the dereference is valid.
  const std::string& t0 =
      vis.empty() ? _library_preview->measurement_type : _spectra[vis.front()].data.data_type;
  QString ylabel;
  if (t0 == "reflectance" || t0 == "transmittance" || t0 == "absorbance")
    ylabel = display::ylabel_for_type(t0);
  else if (t0 == "irradiance" || !_irr_files.empty())
    ylabel = "µW·cm⁻²·nm⁻¹";
  else
    ylabel = "Count";
  // One visible Raman entry is enough for the shift axis, unless _use_nm_x() asks for wavelengths.
  bool any_raman = false;
  for (int i : vis) any_raman = any_raman || _spectra[i].data.data_type == "raman_shift";
  const QString xlabel = (any_raman && !_use_nm_x()) ? "Raman Shift (cm⁻¹)" : "波长 (nm)";
  p->set_axis_labels(xlabel, ylabel, QColor("#AAAAAA"));
  _plot_visible_snapshots();
  if (_peak_line_pct > 0) _draw_peak_line_for_spectrum(vis);
  // The flag is true for up to 8 visible entries; the library curve is not counted.
  finish_plot(vis.size() <= 8);
}

// ---------------------------------------------------------------- files

void MainWindow::_open_csv() {
  const QStringList paths = prompter().open_files(this, "打开 CSV 文件", "谱线文件 (*.csv);;所有文件 (*)");
  if (paths.isEmpty()) return;
  // Files are read in full before the list is touched, so cancelling the question below leaves it
  // unchanged.
  std::vector<SpectrumData> loaded;
  QStringList errors;
  for (const QString& path : paths) {
    // Caught per file, so one unreadable file is reported by name while the others still load.
    try {
      auto part = load_csv(path.toStdString());
      for (auto& s : part) loaded.push_back(std::move(s));
    } catch (const std::exception& e) {
      errors << QString("%1: %2").arg(QFileInfo(path).fileName(), QString::fromUtf8(e.what()));
    }
  }
  if (!errors.isEmpty())
    prompter().warning(this, "部分文件加载失败", "以下文件无法加载：\n\n" + errors.join("\n"));
  if (loaded.empty()) return;
  QString mode_str = "（叠加模式）";
  // Asked only when there is something to replace; an empty list takes the new spectra straight
  // away and reports overlay mode.
  if (!_spectra.empty()) {
    const QString text = QString("当前已有 <b>%1</b> 条谱线。<br><br>即将加载 <b>%2</b> 条新谱线，请选择打开方式：")
                             .arg(_spectra.size())
                             .arg(loaded.size());
    const QString answer = prompter().question(this, "打开谱线文件", text,
                                               {{"替换（清空原有谱线）", QMessageBox::DestructiveRole, false},
                                                {"叠加显示", QMessageBox::AcceptRole, true},
                                                {"取消", QMessageBox::RejectRole, false}},
                                               true);
    // Captions are compared literally. Replacing clears frozen entries too, and any answer other
    // than the two named ones counts as cancel.
    if (answer == "替换（清空原有谱线）") {
      _spectra.clear();
      mode_str = "（替换模式）";
    } else if (answer != "叠加显示") {
      return;
    }
  }
  // The set filters repeats while the list keeps the order of first appearance: types A, B, A are
  // reported as "A | B".
  QSet<QString> devs;
  QStringList dev_order;
  for (auto& s : loaded) {
    if (s.device_info && !s.device_info->type_name.empty()) {
      const QString t = QString::fromStdString(s.device_info->type_name);
      if (!devs.contains(t)) {
        devs.insert(t);
        dev_order << t;
      }
    }
    ListEntry e;
    // The move comes after device_info has been read, because it empties the source. The loop
    // leaves the size of loaded unchanged, so the final message can still use it.
    e.data = std::move(s);
    _spectra.push_back(std::move(e));
  }
  if (_spectra.size() > 20) {
    prompter().warning(this, "谱线数量提示",
                       QString("当前共 %1 条谱线，超过 20 条建议及时清理，避免影响显示性能。").arg(_spectra.size()));
  }
  _refresh_spectrum_list();
  _replot_all();
  set_status(QString("已加载 %1 条谱线%2，共 %3 条 | %4")
                 .arg(loaded.size())
                 .arg(mode_str)
                 .arg(_spectra.size())
                 .arg(dev_order.isEmpty() ? QString("无设备信息") : dev_order.join(" | ")));
}

namespace {

// Maps the tab caption to the type word stored in the file; a caption not listed here gives
// "Origin".
QString measurement_type_for_tab(const QString& tab) {
  if (tab == "扣背景谱") return "Background";
  if (tab == "透过率谱") return "Transmittance";
  if (tab == "反射率谱") return "Reflectance";
  if (tab == "吸收度谱") return "Absorbance";
  if (tab == "辐照谱") return "Irradiance";
  if (tab == "拉曼谱") return "Raman";
  return "Origin";
}

}  // namespace

// Writes through the pointers into the caller's spectra. Both save methods pass list entries, so
// the changed metadata stays in the list after saving, even if writing the file then fails.
void MainWindow::_normalize_metadata_for_save(std::vector<SpectrumData*>& entries) {
  const QString mtype = measurement_type_for_tab(current_tab_text());
  const std::string nr_name = ui_->chk_noise_reduce->isChecked() ? "暗参考扣除" : "0";
  int average = 1, boxer = 0;
  if (_manager) {
    try {
      average = std::max(1, _manager->avg_count());
      const AlgoFlags f = _manager->algo_flags();
      // The smoothing level counts only while smoothing is switched on; otherwise 0 is stored.
      boxer = f.smooth.value_or(false) ? f.smooth_level.value_or(0) : 0;
    } catch (...) {
    }
  }
  // Read once before the loop so that the entries in one save share the same integration times.
  // Without a client the map stays empty and the global time 0.
  std::shared_ptr<PipeClient> pc = pipe_client();
  std::map<int, double> per_channel;
  double global_ms = 0.0;
  if (pc) {
    try {
      per_channel = pc->channel_integration_ms();
      global_ms = pc->global_integration_ms();
    } catch (...) {
    }
  }
  for (SpectrumData* s : entries) {
    if (!s->device_info) s->device_info = FileDeviceInfo{};
    FileDeviceInfo& di = *s->device_info;
    const auto cid = channel_id_from_label(QString::fromStdString(s->label));
    ChannelDeviceInfo rec;
    if (cid && pc) {
      try {
        rec = pc->get_device_info(*cid);
      } catch (...) {
      }
    }
    // Values from the device replace stored ones only when they are filled in, so a spectrum
    // without a matching channel keeps its own serial number and pixel count.
    if (!rec.serial.empty()) di.serial_number = rec.serial;
    if (rec.pixels > 0) di.pixel_number = rec.pixels;
    di.type_name = nr_name;
    // A time for the label's channel comes first, then a nonzero time already stored, then the
    // global one. If channel 2 runs at 50 ms, a "…-CH2" entry gets 50; an entry without a channel
    // keeps its 20, or takes the global time if it holds 0.
    if (cid && per_channel.count(*cid))
      di.integration_time = per_channel.at(*cid);
    else if (di.integration_time == 0.0)
      di.integration_time = global_ms;
    di.average = average;
    di.boxer = boxer;
    di.measurement_type = mtype.toStdString();
  }
}

namespace {

// "a.CSV" stays as it is, "a" becomes "a.csv" and "a.txt" becomes "a.txt.csv".
QString ensure_csv_suffix(QString path) {
  if (!path.endsWith(".csv", Qt::CaseInsensitive)) path += ".csv";
  return path;
}

}  // namespace

void MainWindow::_save_csv() {
  std::vector<int> pos = _get_checked_positions();
  // With no ticks the whole list is saved, frozen and hidden entries included; _save_selected_csv
  // asks for ticks instead.
  if (pos.empty()) {
    if (_spectra.empty()) {
      prompter().information(this, "提示", "当前没有可保存的谱线数据。");
      return;
    }
    for (size_t i = 0; i < _spectra.size(); ++i) pos.push_back(static_cast<int>(i));
  }
  QString path = prompter().save_file(this, "保存 CSV 文件", "谱线文件 (*.csv);;所有文件 (*)");
  if (path.isEmpty()) return;
  path = ensure_csv_suffix(path);
  try {
    std::vector<SpectrumData*> ptrs;
    // These pointers reach into _spectra, so the vector must not grow or shrink until the copies
    // are made.
    for (int i : pos) ptrs.push_back(&_spectra[i].data);
    _normalize_metadata_for_save(ptrs);
    std::vector<SpectrumData> out;
    for (auto* p : ptrs) out.push_back(*p);
    save_csv(path.toStdString(), out);
    set_status("已保存：" + QFileInfo(path).fileName());
  } catch (const std::exception& e) {
    prompter().critical(this, "保存失败", QString("保存时出错：\n%1").arg(QString::fromUtf8(e.what())));
  }
}

void MainWindow::_save_selected_csv() {
  // Positions are taken before the file dialog, so a missing selection is reported without asking
  // for a path.
  const std::vector<int> pos = _get_checked_positions();
  if (pos.empty()) {
    prompter().information(this, "提示", "请先勾选要保存的谱线。");
    return;
  }
  QString path = prompter().save_file(this, "保存选中谱线", "谱线文件 (*.csv);;所有文件 (*)");
  if (path.isEmpty()) return;
  path = ensure_csv_suffix(path);
  try {
    std::vector<SpectrumData*> ptrs;
    for (int i : pos) ptrs.push_back(&_spectra[i].data);
    _normalize_metadata_for_save(ptrs);
    std::vector<SpectrumData> out;
    for (auto* p : ptrs) out.push_back(*p);
    save_csv(path.toStdString(), out);
    set_status("已保存：" + QFileInfo(path).fileName());
  } catch (const std::exception& e) {
    prompter().critical(this, "保存失败", QString("保存时出错：\n%1").arg(QString::fromUtf8(e.what())));
  }
}

// ---------------------------------------------------------------- information

QString MainWindow::device_info_text(int row) const {
  // An invalid row gives an empty string.
  if (row < 0 || row >= static_cast<int>(_spectra.size())) return {};
  const SpectrumData& d = _spectra[row].data;
  const auto [lo, hi] = d.wl_range();
  QStringList lines;
  // The range is printed with two decimals, so 200.456 shows as 200.46.
  lines << "谱线名称：" + QString::fromStdString(d.label)
        << "文件来源：" + QString::fromStdString(d.source_file)
        << "数据类型：" + QString::fromStdString(d.data_type)
        << "Y轴单位：" + QString::fromStdString(d.y_unit)
        << QString("波长范围：%1 ~ %2 nm").arg(lo, 0, 'f', 2).arg(hi, 0, 'f', 2)
        << QString("数据点数：%1").arg(d.wavelengths.size());
  if (d.device_info) {
    const FileDeviceInfo& di = *d.device_info;
    lines << "" << "── 设备信息 ──" << "设备型号：" + QString::fromStdString(di.type_name)
          << "序列号：" + QString::fromStdString(di.serial_number)
          << QString("像素数：%1").arg(di.pixel_number)
          << QString("积分时间：%1 ms").arg(di.integration_time)
          << QString("平均次数：%1").arg(di.average)
          << "测量类型：" + QString::fromStdString(di.measurement_type);
    // Temperature and time stamp get a line only when present; the other device fields are printed
    // even if they are empty or 0.
    if (di.ccd_temp) lines << QString("CCD温度：%1 °C").arg(*di.ccd_temp);
    if (!di.stamp_time.empty()) lines << "采集时间：" + QString::fromStdString(di.stamp_display());
  } else {
    lines << "" << "（无设备信息）";
  }
  return lines.join("\n");
}

void MainWindow::_show_device_info_dialog() {
  const int row = ui_->list_spectra->currentRow();
  if (row < 0 || row >= static_cast<int>(_spectra.size())) return;
  // Lives on the stack for the length of exec(); the widgets below are its children and are
  // destroyed with it.
  QDialog dlg(this);
  dlg.setWindowTitle("谱线信息 — " + QString::fromStdString(_spectra[row].data.label));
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

void MainWindow::_show_spectrum_context_menu(const QPoint& pos) {
  // The menu acts on the current row; pos only decides where it opens.
  const int row = ui_->list_spectra->currentRow();
  if (row < 0 || row >= static_cast<int>(_spectra.size())) return;
  QMenu menu(this);
  QAction* info = menu.addAction("查看设备信息");
  QAction* rename = menu.addAction("重命名");
  // Maps from the viewport's coordinates, in which a scroll area reports its context-menu
  // position. A dismissed menu returns null, which matches neither action.
  QAction* chosen = menu.exec(ui_->list_spectra->viewport()->mapToGlobal(pos));
  if (chosen == info)
    _show_device_info_dialog();
  else if (chosen == rename)
    _rename_spectrum();
}

}  // namespace bl
