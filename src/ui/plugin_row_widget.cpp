/*
 * Builds one row's child widgets and keeps the lamp, the run button and the optional extra lines
 * in step with its state. The tick box, the status string and the acquisition flag are the three
 * inputs of the run button; the code that changes one of them ends in update_run_button(), which
 * works the button's state out afresh. User actions leave the row as signals carrying the plug-in
 * id, and the owner answers through the setters.
 */
#include "plugin_row_widget.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace bl {

namespace {

struct Lamp {
  const char* status;
  const char* text;
  const char* color;
  int size_px;
  const char* tooltip;
};

constexpr Lamp kLamps[] = {
    {"ready", "●", "#3CB371", 14, "就绪"},         {"running", "●", "#E8A000", 14, "运行中"},
    {"error", "●", "#E84040", 14, "出错"},         {"disabled", "○", "#AAAAAA", 14, "未启用"},
    {"load_fail", "⚠", "#E84040", 12, "加载失败"},
};

// Exact, case-sensitive match. The result points into the constant table, so it stays valid; an
// unknown status gives null.
const Lamp* find_lamp(const QString& status) {
  for (const Lamp& l : kLamps) {
    if (status == QLatin1String(l.status)) return &l;
  }
  return nullptr;
}

const char* const RUN_TIP = "手动触发插件运行（需先在主窗口选中谱线）";
const char* const BLOCKED_TIP = "采集进行中，该插件需停止采集后才能运行";

}  // namespace

PluginRowWidget::PluginRowWidget(const QString& plugin_id, const QString& name, const QString& version,
                                 const QString& description, bool enabled, const QString& status,
                                 QWidget* parent)
    : QFrame(parent), plugin_id_(plugin_id) {
  setObjectName("plugin_row_" + plugin_id);
  setFrameShape(QFrame::StyledPanel);
  setFrameShadow(QFrame::Raised);
  // Scoped to this frame: the style must not reach the labels and the
  // plug-in's own panel inside it.
  setStyleSheet(QString("QFrame#%1 { border: 1px solid #DDDDDD; border-radius: 4px; background: #FAFAFA; "
                        "margin: 1px; padding: 2px; }")
                    .arg(objectName()));

  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(6, 4, 6, 4);
  layout_->setSpacing(3);
  auto* top = new QHBoxLayout;
  top->setSpacing(6);
  layout_->addLayout(top);

  chk_enable_ = new QCheckBox(this);
  chk_enable_->setObjectName("chk_enable");
  chk_enable_->setFixedWidth(18);
  chk_enable_->setChecked(enabled);
  chk_enable_->setToolTip("勾选后插件将在满足条件时自动运行");
  // Connected after setChecked(), so the initial tick is not announced. The signal goes out first:
  // a directly connected owner may change the status or put the tick back, and the button is then
  // worked out from the result.
  connect(chk_enable_, &QCheckBox::toggled, this, [this](bool on) {
    emit enabled_toggled(plugin_id_, on);
    update_run_button();
  });
  top->addWidget(chk_enable_);

  lbl_lamp_ = new QLabel(this);
  lbl_lamp_->setObjectName("lbl_lamp");
  lbl_lamp_->setFixedWidth(18);
  lbl_lamp_->setAlignment(Qt::AlignCenter);
  top->addWidget(lbl_lamp_);

  lbl_name_ = new QLabel(this);
  lbl_name_->setObjectName("lbl_name");
  lbl_name_->setTextFormat(Qt::RichText);
  // A plug-in whose manifest could not be read has no version to show.
  lbl_name_->setText(
      version.isEmpty()
          ? QString("<b>%1</b>").arg(name.toHtmlEscaped())
          : QString("<b>%1</b>&nbsp;&nbsp;<span style=\"color:#888; font-size:11px;\">v%2</span>")
                .arg(name.toHtmlEscaped(), version.toHtmlEscaped()));
  lbl_name_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // The stretch of 1 gives the name the spare width, which pushes the run button to the right
  // edge.
  top->addWidget(lbl_name_, 1);

  btn_run_ = new QPushButton("立即运行", this);
  btn_run_->setObjectName("btn_run");
  btn_run_->setMaximumWidth(80);
  btn_run_->setToolTip(RUN_TIP);
  connect(btn_run_, &QPushButton::clicked, this, [this] { emit run_requested(plugin_id_); });
  top->addWidget(btn_run_);

  if (!description.isEmpty()) {
    lbl_desc_ = new QLabel(description, this);
    lbl_desc_->setObjectName("lbl_desc");
    lbl_desc_->setStyleSheet("color: #666666; font-size: 11px;");
    lbl_desc_->setWordWrap(true);
    lbl_desc_->setContentsMargins(36, 0, 0, 0);
    layout_->addWidget(lbl_desc_);
  }

  status_ = status;
  // An unknown status at construction shows the disabled lamp's circle.
  apply_lamp(status, {}, false);
  update_run_button();
}

// The table's own tooltip is used only for a known status with an empty one given. An unknown
// status keeps the given text and clears the colour left by the previous lamp.
void PluginRowWidget::apply_lamp(const QString& status, const QString& tooltip,
                                 bool unknown_text_is_question) {
  if (const Lamp* l = find_lamp(status)) {
    lbl_lamp_->setText(QString::fromUtf8(l->text));
    lbl_lamp_->setStyleSheet(QString("color: %1; font-size: %2px;").arg(l->color).arg(l->size_px));
    lbl_lamp_->setToolTip(tooltip.isEmpty() ? QString::fromUtf8(l->tooltip) : tooltip);
  } else {
    lbl_lamp_->setText(unknown_text_is_question ? "?" : "○");
    lbl_lamp_->setStyleSheet({});
    lbl_lamp_->setToolTip(tooltip);
  }
}

void PluginRowWidget::set_status(const QString& status, const QString& tooltip) {
  status_ = status;
  apply_lamp(status, tooltip, true);
  update_run_button();
}

// The label is made on the first call and then reused. An empty text only hides it, so
// failure_label() stays non-null from then on.
void PluginRowWidget::set_failure_text(const QString& text) {
  if (!lbl_failure_) {
    lbl_failure_ = new QLabel(this);
    lbl_failure_->setObjectName("lbl_failure");
    lbl_failure_->setStyleSheet("color: #C62828; font-size: 11px;");
    lbl_failure_->setWordWrap(true);
    lbl_failure_->setContentsMargins(36, 0, 0, 0);
    lbl_failure_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Right under the name line, above the description and the panel.
    layout_->insertWidget(1, lbl_failure_);
  }
  lbl_failure_->setText(text);
  lbl_failure_->setVisible(!text.isEmpty());
}

void PluginRowWidget::set_param_widget(QWidget* widget) {
  // The QPointer is null if the panel was destroyed elsewhere, so it is not deleted twice.
  if (param_widget_) {
    layout_->removeWidget(param_widget_);
    delete param_widget_.data();
  }
  param_widget_ = widget;
  if (widget) {
    widget->setParent(this);
    layout_->addWidget(widget);
    widget->show();
  }
}

void PluginRowWidget::set_acquiring(bool is_acquiring, bool requires_stop) {
  // Both must hold: with acquisition running and requires_stop false, the button still follows the
  // tick and the status.
  blocked_by_acquisition_ = is_acquiring && requires_stop;
  update_run_button();
}

void PluginRowWidget::set_enabled_silently(bool enabled) {
  {
    // With toggled blocked, the constructor's lambda does not run, hence the explicit
    // update_run_button() below.
    const QSignalBlocker block(chk_enable_);
    chk_enable_->setChecked(enabled);
  }
  update_run_button();
}

void PluginRowWidget::update_run_button() {
  // The acquisition block wins over tick and status. Otherwise a ticked row with "ready" or
  // "error" can run, while "running" and "load_fail" cannot.
  if (blocked_by_acquisition_) {
    btn_run_->setEnabled(false);
    btn_run_->setToolTip(BLOCKED_TIP);
    return;
  }
  btn_run_->setEnabled(chk_enable_->isChecked() && status_ != "load_fail" && status_ != "running");
  btn_run_->setToolTip(RUN_TIP);
}

}  // namespace bl
