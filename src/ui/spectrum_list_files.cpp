// Spectrum files of the list: opening spectrum files of every readable
// format (replace or overlay) and saving entries with their acquisition
// metadata in the format the chosen file name says.
#include <QFileInfo>
#include <QSet>
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "exchange/spectrum_files.h"
#include "manager/app_manager.h"
#include "manager/pipe_client.h"
#include "manager/settings_form.h"
#include "spectrum_list_panel.h"
#include "ui_main.h"
#include "window_context.h"
#include "window_state.h"

namespace bl {
namespace {

// "谱线文件 (*.csv *.jdx …);;CSV (*.csv);;…;;所有文件 (*)": every readable
// format at once first, then each alone.
QString open_filter() {
  QStringList all, each;
  for (const SpectrumFileFormatInfo& f : spectrum_file_formats()) {
    if (!f.readable) continue;
    for (const std::string& s : f.suffixes) all << "*" + QString::fromStdString(s);
    each << QString::fromStdString(f.filter);
  }
  return QString("谱线文件 (%1);;%2;;所有文件 (*)").arg(all.join(' '), each.join(";;"));
}

// One filter per format, CSV (the default) first.
QString save_filter() {
  QStringList each;
  for (const SpectrumFileFormatInfo& f : spectrum_file_formats()) each << QString::fromStdString(f.filter);
  return each.join(";;") + ";;所有文件 (*)";
}

// The folder of the file saved or opened last in this run.
QString& last_folder() {
  static QString folder;
  return folder;
}

// Where the file dialogs of the list open: the configured save folder, else
// the folder used last; the save dialog shows the configured format first.
FileStart file_start(const AppManager* manager, bool saving) {
  FileStart start;
  const SettingsForm f = manager ? settings_form_from(manager->settings()) : default_settings_form();
  start.dir = !f.save_dir.isEmpty() && QFileInfo(f.save_dir).isDir() ? f.save_dir : last_folder();
  if (saving) {
    if (const auto format = format_of_path(("x." + f.save_format).toStdString()))
      start.filter = QString::fromStdString(format_info(*format).filter);
  }
  return start;
}

}  // namespace

void SpectrumListPanel::_open_csv() {
  const QStringList paths =
      ctx_.prompter->open_files(ctx_.window, "打开 CSV 文件", open_filter(), file_start(ctx_.manager, false));
  if (paths.isEmpty()) return;
  last_folder() = QFileInfo(paths.front()).absolutePath();
  std::vector<SpectrumData> loaded;
  QStringList errors;
  for (const QString& path : paths) {
    try {
      auto part = load_spectrum_file(path.toStdString());
      // The reader takes an unreadable value as NaN; a spectrum without a
      // single number ("400,abc") is a broken file, not a spectrum.
      for (const SpectrumData& s : part) {
        if (std::none_of(s.intensities.begin(), s.intensities.end(),
                         [](double v) { return std::isfinite(v); }))
          throw std::runtime_error(
              QString("谱线“%1”没有可读的数值").arg(QString::fromStdString(s.label)).toStdString());
      }
      for (auto& s : part) loaded.push_back(std::move(s));
    } catch (const std::exception& e) {
      errors << QString("%1: %2").arg(QFileInfo(path).fileName(), QString::fromUtf8(e.what()));
    }
  }
  if (!errors.isEmpty())
    ctx_.prompter->warning(ctx_.window, "部分文件加载失败", "以下文件无法加载：\n\n" + errors.join("\n"));
  if (loaded.empty()) return;
  QString mode_str = "（叠加模式）";
  if (!spectra_.empty()) {
    const QString text =
        QString("当前已有 <b>%1</b> 条谱线。<br><br>即将加载 <b>%2</b> 条新谱线，请选择打开方式：")
            .arg(spectra_.size())
            .arg(loaded.size());
    const QString answer =
        ctx_.prompter->question(ctx_.window, "打开谱线文件", text,
                                {{"替换（清空原有谱线）", QMessageBox::DestructiveRole, false},
                                 {"叠加显示", QMessageBox::AcceptRole, true},
                                 {"取消", QMessageBox::RejectRole, false}},
                                true);
    ctx_.state->push_undo(answer == "替换（清空原有谱线）" ? "替换为打开的谱线" : "打开谱线");
    if (answer == "替换（清空原有谱线）") {
      spectra_.clear();
      mode_str = "（替换模式）";
    } else if (answer != "叠加显示") {
      return;
    }
  }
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
    e.saved = true;  // it is in its file
    // A Raman file keeps its nm axis, so the x axis can switch to nm.
    if (!s.wavelengths_nm.empty()) e.wl_nm = s.wavelengths_nm;
    e.data = std::move(s);
    spectra_.push_back(std::move(e));
  }
  if (spectra_.size() > 20) {
    ctx_.prompter->warning(
        ctx_.window, "谱线数量提示",
        QString("当前共 %1 条谱线，超过 20 条建议及时清理，避免影响显示性能。").arg(spectra_.size()));
  }
  _refresh_spectrum_list();
  ctx_.state->request_redraw(Redraw::All);
  ctx_.set_status(QString("已加载 %1 条谱线%2，共 %3 条 | %4")
                      .arg(loaded.size())
                      .arg(mode_str)
                      .arg(spectra_.size())
                      .arg(dev_order.isEmpty() ? QString("无设备信息") : dev_order.join(" | ")));
}

void SpectrumListPanel::_normalize_metadata_for_save(std::vector<SpectrumData*>& entries) {
  const QString mtype = measurement_type(ctx_.state->view_role());
  const std::string nr_name = ctx_.ui->chk_noise_reduce->isChecked() ? "暗参考扣除" : "0";
  int average = 1, boxer = 0;
  if (ctx_.manager) {
    average = std::max(1, ctx_.manager->avg_count());
    const AlgoFlags f = ctx_.manager->algo_flags();
    boxer = f.smooth.value_or(false) ? f.smooth_level.value_or(0) : 0;
  }
  std::shared_ptr<PipeClient> pc = ctx_.pipe_client();
  std::map<int, double> per_channel;
  double global_ms = 0.0;
  if (pc) {
    per_channel = pc->channel_integration_ms();
    global_ms = pc->global_integration_ms();
  }
  for (SpectrumData* s : entries) {
    // An entry made from a frame knows what it was taken with (its
    // corrections are recorded): the settings of the moment of saving are
    // not its own.
    if (s->device_info && !s->device_info->corrections.empty()) {
      s->device_info->type_name = nr_name;
      continue;
    }
    if (!s->device_info) s->device_info = FileDeviceInfo{};
    FileDeviceInfo& di = *s->device_info;
    const auto cid = channel_id_from_label(QString::fromStdString(s->label));
    ChannelDeviceInfo rec;
    if (cid && pc) rec = pc->get_device_info(*cid);
    if (!rec.serial.empty()) di.serial_number = rec.serial;
    if (rec.pixels > 0) di.pixel_number = rec.pixels;
    di.type_name = nr_name;
    if (cid && per_channel.count(*cid))
      di.integration_time = per_channel.at(*cid);
    else if (di.integration_time == 0.0)
      di.integration_time = global_ms;
    di.average = average;
    di.boxer = boxer;
    di.measurement_type = mtype.toStdString();
  }
}

void SpectrumListPanel::save_entries(const std::vector<int>& positions, const QString& title) {
  QString path = ctx_.prompter->save_file(ctx_.window, title, save_filter(), file_start(ctx_.manager, true));
  if (path.isEmpty()) return;
  last_folder() = QFileInfo(path).absolutePath();
  // A name without the suffix of one of the formats is saved as CSV.
  if (!format_of_path(path.toStdString())) path += ".csv";
  try {
    std::vector<SpectrumData*> ptrs;
    for (int i : positions) ptrs.push_back(&spectra_[i].data);
    _normalize_metadata_for_save(ptrs);
    std::vector<SpectrumData> out;
    for (auto* p : ptrs) out.push_back(*p);
    save_spectrum_file(path.toStdString(), out);
    for (int i : positions) spectra_[i].saved = true;
    ctx_.set_status("已保存：" + QFileInfo(path).fileName());
  } catch (const std::exception& e) {
    ctx_.prompter->critical(ctx_.window, "保存失败",
                            QString("保存时出错：\n%1").arg(QString::fromUtf8(e.what())));
  }
}

void SpectrumListPanel::_save_csv() {
  std::vector<int> pos = _get_checked_positions();
  if (pos.empty()) {
    if (spectra_.empty()) {
      ctx_.prompter->information(ctx_.window, "提示", "当前没有可保存的谱线数据。");
      return;
    }
    for (size_t i = 0; i < spectra_.size(); ++i) pos.push_back(static_cast<int>(i));
  }
  save_entries(pos, "保存 CSV 文件");
}

void SpectrumListPanel::_save_selected_csv() {
  const std::vector<int> pos = _get_checked_positions();
  if (pos.empty()) {
    ctx_.prompter->information(ctx_.window, "提示", "请先勾选要保存的谱线。");
    return;
  }
  save_entries(pos, "保存选中谱线");
}

}  // namespace bl
