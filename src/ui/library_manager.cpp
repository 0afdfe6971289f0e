/*
 * Shows a spectral library as a filtered table and lets the user add, delete, weight, preview and
 * compare records. _load_library() turns the filter widgets into a query and keeps the result in
 * records_, whose order matches the table rows; the actions on a record find it through
 * _selected(). Adding, deleting and weighting ask for the management password first and reload the
 * table afterwards. Identification and the water estimate read current_, the spectrum handed in by
 * the caller, and write to the text pane without changing the library.
 */
#include "library_manager.h"

#include <QColor>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidgetItem>
#include <algorithm>
#include <cmath>

#include "library/identification.h"
#include "library/library_manager.h"
#include "library/library_services.h"
#include "library/water_content_estimator.h"
#include "list_entry.h"
#include "numerics/number_text.h"
#include "ui_library_manager.h"

namespace {

// The category box is compared with this text to tell "no filter" from a real category, so its
// item must be worded exactly the same.
const char* const kAllCategories = "全部分类";
const char* const kAllTypes = "全部类型";
// One width for each of the table's eight columns, in the order of the cells filled in
// _load_library(); the fourth also serves as that column's minimum.
const int kColumnWidths[] = {140, 60, 80, 90, 55, 55, 100, 35};
// The measurement types offered by the type filter; shown by their Chinese names.
const char* const kMeasurementTypes[] = {"count",      "reflectance", "transmittance",
                                         "absorbance", "irradiance",  "raman_shift"};
constexpr int kIdentifyTop = 5;

QString fixed(double v, int decimals) {
  return QString::fromStdString(bl::format_fixed(v, decimals));
}

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

// Records written by the plain format have no name; their crop type names them.
QString display_name(const bl::LibraryRecord& r) {
  return qs(r.name.empty() ? r.crop_type : r.name);
}

// An information box whose lines are not broken inside a name or an id:
// its text is as wide as its longest line (up to a sensible limit).
void inform_unbroken(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Ok, parent);
  // "qt_msgbox_label" is the name Qt gives the text label inside the box; if it is not found, the
  // box simply wraps as usual.
  if (auto* label = box.findChild<QLabel*>("qt_msgbox_label")) {
    int widest = 0;
    for (const QString& line : text.split('\n'))
      widest = std::max(widest, label->fontMetrics().horizontalAdvance(line));
    // The 8 px leave a little room beside the text: a longest line of 400 px gives 408, one of
    // 1200 px is held at 900 and wraps.
    label->setMinimumWidth(std::min(widest + 8, 900));
  }
  box.exec();
}

}  // namespace

LibraryManagerDialog::LibraryManagerDialog(QWidget* parent, std::optional<bl::SpectrumData> current,
                                           std::shared_ptr<bl::SpectralLibrary> library)
    : QDialog(parent), ui(std::make_unique<Ui::LibraryManagerDialog>()), current_(std::move(current)) {
  // Without a library from the caller the dialog works on the application's shared one.
  library_ = library ? std::move(library) : bl::default_library_services().library;
  // The password object comes from the library itself, so checks and changes here apply to the
  // library being shown.
  password_ = library_->password();
  ui->setupUi(this);

  // This first entry carries no data; index 0 therefore means that the type is not filtered.
  ui->combo_mtype->addItem(kAllTypes);
  for (const char* t : kMeasurementTypes) ui->combo_mtype->addItem(bl::display::type_name(t), QString(t));

  auto* header = ui->table_library->horizontalHeader();
  for (int c = 0; c < 8; ++c) ui->table_library->setColumnWidth(c, kColumnWidths[c]);
  header->setStretchLastSection(false);

  // Connected after the type box is filled, since adding its items changes the current index and
  // would start queries too early. The one initial load follows at the end.
  connect(ui->btn_search, &QPushButton::clicked, this, &LibraryManagerDialog::_load_library);
  connect(ui->edit_search, &QLineEdit::returnPressed, this, &LibraryManagerDialog::_load_library);
  connect(ui->combo_category, &QComboBox::currentIndexChanged, this, &LibraryManagerDialog::_load_library);
  connect(ui->combo_mtype, &QComboBox::currentIndexChanged, this, &LibraryManagerDialog::_load_library);
  connect(ui->btn_add, &QPushButton::clicked, this, &LibraryManagerDialog::_on_add);
  connect(ui->btn_delete, &QPushButton::clicked, this, &LibraryManagerDialog::_on_delete);
  connect(ui->btn_set_weight, &QPushButton::clicked, this, &LibraryManagerDialog::_on_set_weight);
  connect(ui->btn_change_pwd, &QPushButton::clicked, this, &LibraryManagerDialog::_on_change_pwd);
  connect(ui->btn_preview, &QPushButton::clicked, this, &LibraryManagerDialog::_on_preview);
  connect(ui->btn_identify, &QPushButton::clicked, this, &LibraryManagerDialog::_on_identify);
  connect(ui->btn_water, &QPushButton::clicked, this, &LibraryManagerDialog::_on_estimate_water);
  // Closing rejects the dialog while a preview accepts it, so the caller can tell the two apart by
  // the result.
  connect(ui->btn_close, &QPushButton::clicked, this, &QDialog::reject);

  _load_library();
}

// Defined here because unique_ptr needs the complete Ui class to delete it, and the header can do
// with a forward declaration.
LibraryManagerDialog::~LibraryManagerDialog() = default;

// Passing an empty optional makes adding, identifying and estimating ask for a spectrum instead of
// running.
void LibraryManagerDialog::set_current_spectrum(std::optional<bl::SpectrumData> current) {
  current_ = std::move(current);
}

// Empty until _on_preview() has fetched a record; meant to be read after the dialog was accepted.
std::optional<bl::LibraryRecord> LibraryManagerDialog::selected_preview() const {
  return preview_;
}

// Reads the filter widgets, queries the library and rebuilds the table. Runs at start-up, on a
// change of filter and after each successful change to the records.
void LibraryManagerDialog::_load_library() {
  bl::LibraryFilter filter;
  const QString keyword = ui->edit_search->text().trimmed();
  if (!keyword.isEmpty()) filter["keyword"] = keyword.toStdString();
  if (ui->combo_category->currentText() != kAllCategories) {
    filter["category"] = ui->combo_category->currentText().toStdString();
  }
  if (ui->combo_mtype->currentIndex() > 0) {
    // The item shows the Chinese name; the store keeps the type's key.
    filter["measurement_type"] = ui->combo_mtype->currentData().toString().toStdString();
  }
  // The query fills a local list, so when it throws, records_ and the visible rows still belong
  // together.
  std::vector<bl::LibraryListing> rows;
  try {
    rows = library_->query_listing(filter);
  } catch (const std::exception& e) {
    // The table keeps the last successful query.
    QMessageBox::critical(this, "加载失败", QString("读取谱线库时出错：\n") + QString::fromUtf8(e.what()));
    return;
  }
  records_ = std::move(rows);

  auto* table = ui->table_library;
  // Going through zero rows discards the old cells and the selection with them.
  table->setRowCount(0);
  table->setRowCount(static_cast<int>(records_.size()));
  int builtin = 0;
  const QColor grey(Qt::darkGray);
  for (int row = 0; row < static_cast<int>(records_.size()); ++row) {
    const auto& item = records_[static_cast<std::size_t>(row)];
    const auto& r = item.record;
    if (r.is_builtin) ++builtin;
    // In column order. A wavelength range needs at least two points, for example "400–1000 nm"; a
    // shorter record or an unknown water content shows a dash.
    const QString cells[8] = {
        display_name(r),
        qs(r.category),
        bl::display::type_name(r.measurement_type),
        item.points >= 2 ? fixed(item.wl_first, 0) + "–" + fixed(item.wl_last, 0) + " nm" : QString("—"),
        fixed(r.weight, 2),
        r.water_pct ? fixed(*r.water_pct, 1) + "%" : QString("—"),
        qs(r.notes),
        r.is_builtin ? QString("是") : QString(),
    };
    for (int c = 0; c < 8; ++c) {
      auto* cell = new QTableWidgetItem(cells[c]);
      // Leaving out the editable flag keeps the cells read-only, so that changes go through the
      // buttons.
      cell->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
      if (r.is_builtin) cell->setForeground(grey);
      table->setItem(row, c, cell);
    }
  }
  // The range column is made for three-digit wavelengths; NIR records
  // ("1000–2400 nm") would be cut, so it widens to what it holds.
  table->resizeColumnToContents(3);
  // Fitting to the contents could also make the column narrower than its normal width, for
  // instance in an empty table.
  if (table->columnWidth(3) < kColumnWidths[3]) table->setColumnWidth(3, kColumnWidths[3]);
  ui->lbl_lib_status->setText(QString("共 %1 条记录（%2 条内置）").arg(records_.size()).arg(builtin));
}

// The row number is the index into records_, so the table must not be sorted on its own. The
// pointer is null without a current row and is invalid after the next _load_library().
const bl::LibraryListing* LibraryManagerDialog::_selected() const {
  const int row = ui->table_library->currentRow();
  if (row < 0 || row >= static_cast<int>(records_.size())) return nullptr;
  return &records_[static_cast<std::size_t>(row)];
}

// Asks for the first password twice and stores it. Returns true just when it was stored; a
// cancelled prompt, two different entries or an exception from init_password() give false.
bool LibraryManagerDialog::_choose_initial_password() {
  bool ok = false;
  const QString first =
      QInputDialog::getText(this, "设置管理密码", "尚未设置谱线库管理密码，请设置初始密码（至少6位）：",
                            QLineEdit::Password, QString(), &ok);
  if (!ok) return false;
  const QString again = QInputDialog::getText(this, "设置管理密码", "请再次输入初始密码：",
                                              QLineEdit::Password, QString(), &ok);
  if (!ok) return false;
  if (first != again) {
    QMessageBox::warning(this, "密码不一致", "两次输入的密码不一致，操作已取消。");
    return false;
  }
  try {
    password_->init_password(first.toStdString());
  } catch (const std::exception& e) {
    QMessageBox::warning(this, "设置失败", QString("设置初始密码时出错：\n") + QString::fromUtf8(e.what()));
    return false;
  }
  return true;
}

// Gate for the changes to the library: the caller goes on only on true. Before a password exists
// the user chooses one here, and doing so counts as passing, so the action continues without a
// second prompt.
bool LibraryManagerDialog::_ask_password() {
  if (password_->needs_initial_password()) return _choose_initial_password();
  // A damaged password file fails every check: say so instead of "wrong password".
  if (const std::string problem = password_->setup_problem(); !problem.empty()) {
    QMessageBox::critical(this, "身份验证", qs(problem));
    return false;
  }
  bool ok = false;
  const QString pwd =
      QInputDialog::getText(this, "身份验证", "请输入管理密码：", QLineEdit::Password, QString(), &ok);
  if (!ok) return false;
  if (!password_->verify_password(pwd.toStdString())) {
    QMessageBox::warning(this, "密码错误", "密码不正确，操作已取消。");
    return false;
  }
  return true;
}

// Copies the current spectrum into a new record. The password is asked before the category and
// notes, so nobody fills those in for nothing.
void LibraryManagerDialog::_on_add() {
  if (!current_) {
    QMessageBox::information(this, "提示", "请先在主窗口选中一条谱线，再执行\"导入\"操作。");
    return;
  }
  if (!_ask_password()) return;
  bool ok = false;
  // The list is not editable, so the category is one of these four.
  const QString category = QInputDialog::getItem(this, "选择分类", "请选择分类：",
                                                 {"谷物", "矿物", "聚合物", "其他"}, 0, false, &ok);
  if (!ok) return;
  const QString notes =
      QInputDialog::getText(this, "备注", "备注（可留空）：", QLineEdit::Normal, QString(), &ok);
  if (!ok) return;

  const bl::SpectrumData& s = *current_;
  bl::LibraryRecord rec;
  rec.name = s.label;
  rec.category = category.toStdString();
  // A record without a name is displayed by its crop type, so an unnamed spectrum filed under 谷物
  // is listed as 谷物.
  rec.crop_type = rec.category;
  rec.measurement_type = s.data_type;
  rec.wl = s.wavelengths;
  // This field takes the intensities whatever their quantity; measurement_type says what they are.
  rec.reflectance = s.intensities;
  rec.notes = notes.toStdString();
  rec.weight = 1.0;
  try {
    const std::string id = library_->insert(rec);
    inform_unbroken(this, "成功", QString("已导入谱线\"%1\"（ID=%2）。").arg(qs(s.label), qs(id)));
  } catch (const std::exception& e) {
    QMessageBox::critical(this, "导入失败", QString("导入时出错：\n") + QString::fromUtf8(e.what()));
    return;
  }
  _load_library();
}

// Removes the selected record after three hurdles: it must not be built in, the password must pass
// and the question must be confirmed.
void LibraryManagerDialog::_on_delete() {
  const bl::LibraryListing* sel = _selected();
  if (!sel) {
    QMessageBox::information(this, "提示", "请先选择要删除的谱线记录。");
    return;
  }
  if (sel->record.is_builtin) {
    QMessageBox::warning(this, "不可删除", "内置谱线记录不允许删除。");
    return;
  }
  // Copied before the dialogs open, since they run an event loop and sel points into records_,
  // which a reload replaces.
  const std::string id = sel->record.record_id;
  const QString name = display_name(sel->record);
  if (!_ask_password()) return;

  QMessageBox box(QMessageBox::Question, "确认删除",
                  QString("确认删除谱线记录\"%1\"？\n此操作不可撤销。").arg(name), QMessageBox::NoButton,
                  this);
  QPushButton* yes = box.addButton("确认", QMessageBox::YesRole);
  QPushButton* no = box.addButton("取消", QMessageBox::NoRole);
  // Enter therefore cancels, and closing the box leaves a clicked button other than yes, so
  // neither deletes the record.
  box.setDefaultButton(no);
  box.exec();
  if (box.clickedButton() != yes) return;
  try {
    library_->delete_record(id);
  } catch (const std::exception& e) {
    QMessageBox::critical(this, "删除失败", QString("删除时出错：\n") + QString::fromUtf8(e.what()));
    return;
  }
  _load_library();
}

// Changes the weight of the selected record. Unlike deletion, this does not turn built-in records
// away.
void LibraryManagerDialog::_on_set_weight() {
  const bl::LibraryListing* sel = _selected();
  if (!sel) {
    QMessageBox::information(this, "提示", "请先选择要修改的谱线记录。");
    return;
  }
  const std::string id = sel->record.record_id;
  const QString name = display_name(sel->record);
  const double current_weight = sel->record.weight;
  if (!_ask_password()) return;
  bool ok = false;
  // The input is limited to 0.1–5.0 with two decimals, the precision the table shows; a stored
  // weight of 7 would be offered as 5.00.
  const double weight =
      QInputDialog::getDouble(this, "设置加权分", QString("请输入\"%1\"的加权分（0.1–5.0）：").arg(name),
                              current_weight, 0.1, 5.0, 2, &ok);
  if (!ok) return;
  try {
    library_->set_weight(id, weight);
  } catch (const std::exception& e) {
    QMessageBox::critical(this, "修改失败", QString("修改加权分时出错：\n") + QString::fromUtf8(e.what()));
    return;
  }
  _load_library();
}

void LibraryManagerDialog::_on_change_pwd() {
  // No password yet: there is no old one to ask for, so this is where the
  // first one is chosen.
  if (password_->needs_initial_password()) {
    if (_choose_initial_password()) QMessageBox::information(this, "成功", "管理密码已设置。");
    return;
  }
  bool ok = false;
  const QString old_pwd =
      QInputDialog::getText(this, "修改密码", "请输入旧密码：", QLineEdit::Password, QString(), &ok);
  if (!ok) return;
  const QString new_pwd =
      QInputDialog::getText(this, "修改密码", "请输入新密码：", QLineEdit::Password, QString(), &ok);
  // An empty new password ends the change without a message, just as cancelling does.
  if (!ok || new_pwd.isEmpty()) return;
  const QString again =
      QInputDialog::getText(this, "修改密码", "请再次输入新密码：", QLineEdit::Password, QString(), &ok);
  if (!ok) return;
  if (new_pwd != again) {
    QMessageBox::warning(this, "密码不一致", "两次输入的新密码不一致，操作已取消。");
    return;
  }
  try {
    // The old password is not checked beforehand; both go to change_password(), and whatever it
    // throws is shown to the user.
    password_->change_password(old_pwd.toStdString(), new_pwd.toStdString());
  } catch (const std::exception& e) {
    QMessageBox::critical(this, "错误", QString("修改密码时出错：\n") + QString::fromUtf8(e.what()));
    return;
  }
  QMessageBox::information(this, "成功", "密码已修改。");
}

// Fetches the full record behind the selected row, keeps it in preview_ and closes the dialog as
// accepted, so the caller can draw it.
void LibraryManagerDialog::_on_preview() {
  const bl::LibraryListing* sel = _selected();
  if (!sel) {
    QMessageBox::information(this, "提示", "请先选择要预览的谱线记录。");
    return;
  }
  // The table holds no arrays; fetch the record itself.
  std::vector<bl::LibraryRecord> found;
  try {
    found = library_->query({{"record_id", sel->record.record_id}});
  } catch (const std::exception& e) {
    QMessageBox::critical(this, "加载失败", QString("读取谱线库时出错：\n") + QString::fromUtf8(e.what()));
    return;
  }
  // The record can have gone since the table was filled. The message is built before the reload,
  // because that invalidates sel; the reload then brings the table up to date.
  if (found.empty()) {
    QMessageBox::critical(this, "加载失败",
                          QString("读取谱线库时出错：\n谱线记录 '%1' 不存在").arg(qs(sel->record.record_id)));
    _load_library();
    return;
  }
  preview_ = std::move(found.front());
  QMessageBox::information(
      this, "预览",
      QString("谱线：%1\n分类：%2 | 类型：%3\n（关闭本对话框后，主窗口将叠加显示该谱线）")
          .arg(display_name(*preview_), qs(preview_->category),
               bl::display::type_name(preview_->measurement_type)));
  // preview_ has to be set by now, as accept() ends the dialog and the caller may read it straight
  // away.
  accept();
}

// Ranks the library's records against the current spectrum and lists up to five. Of the table's
// filters the category alone is passed on; the keyword and type do not narrow the comparison.
void LibraryManagerDialog::_on_identify() {
  if (!current_) {
    QMessageBox::information(this, "提示", "请先在主窗口选中一条谱线，再执行\"识别\"操作。");
    return;
  }
  const bl::SpectrumData& s = *current_;
  // The category filter narrows the references, as it narrows the table.
  const QString category =
      ui->combo_category->currentText() != kAllCategories ? ui->combo_category->currentText() : QString();
  std::vector<bl::IdentificationResult> results;
  try {
    results = bl::identify(*library_, s.wavelengths, s.intensities, kIdentifyTop, category.toStdString());
  } catch (const std::exception& e) {
    QMessageBox::critical(this, "识别失败", QString("识别时出错：\n") + QString::fromUtf8(e.what()));
    return;
  }
  QStringList lines;
  // No result is not an error: the text pane then explains that no reference could be compared.
  if (results.empty()) {
    lines << QString("识别「%1」：库中没有可比较的参考谱线（需与当前谱线重叠至少 50 nm）。").arg(qs(s.label));
  } else {
    lines << QString("识别「%1」（%2），最相似的 %3 条：")
                 .arg(qs(s.label), category.isEmpty() ? QString("全部分类") : category)
                 .arg(results.size());
    for (const bl::IdentificationResult& r : results) {
      lines << QString("%1. %2（%3）  相似度 %4  余弦 %5  相关系数 %6")
                   .arg(r.rank)
                   .arg(display_name(r.record),
                        qs(r.record.category.empty() ? r.record.crop_type : r.record.category))
                   .arg(fixed(r.similarity, 4), fixed(r.cosine_sim, 4), fixed(r.pearson_r, 4));
    }
    // The best match is selected in the table when the table shows it.
    for (int row = 0; row < static_cast<int>(records_.size()); ++row) {
      // The first result is the best one. The table may be filtered by keyword or type and lack
      // that record, in which case the selection stays as it was.
      if (records_[static_cast<std::size_t>(row)].record.record_id == results.front().record.record_id) {
        ui->table_library->selectRow(row);
        break;
      }
    }
  }
  ui->text_analysis->setPlainText(lines.join('\n'));
}

// Estimates the water content of the current spectrum and shows it with its confidence interval;
// nothing is stored in the library.
void LibraryManagerDialog::_on_estimate_water() {
  if (!current_) {
    QMessageBox::information(this, "提示", "请先在主窗口选中一条谱线，再执行\"估算含水量\"操作。");
    return;
  }
  const bl::SpectrumData& s = *current_;
  // The estimate reads the depth of water absorption bands in a
  // reflectance: counts or another quantity would give a number that means
  // nothing.
  if (s.data_type != "reflectance") {
    QMessageBox::warning(this, "无法估算含水量",
                         QString("含水量由反射率谱估算，「%1」是%2谱线。请在主窗口选中一条反射率谱线。")
                             .arg(qs(s.label), bl::display::type_name(s.data_type)));
    return;
  }
  bl::WaterEstimate w;
  // A spectrum the estimator refuses arrives as an exception; its reason is shown as a warning
  // next to the label, and the text pane keeps its earlier content.
  try {
    w = bl::estimate_water_content(s.wavelengths, s.intensities);
  } catch (const std::exception& e) {
    QMessageBox::warning(this, "无法估算含水量",
                         QString("「%1」：%2").arg(qs(s.label), QString::fromUtf8(e.what())));
    return;
  }
  // Both numbers are shown with one decimal: 12.34 and 1.06 read as 12.3 % and ±1.1 %.
  ui->text_analysis->setPlainText(QString("「%1」的含水量估算：%2 %（95% 置信区间 ±%3 %）")
                                      .arg(qs(s.label), fixed(w.water_pct, 1), fixed(w.ci_pct, 1)));
}
