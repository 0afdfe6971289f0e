/*
 * Builds a list row from child widgets laid out left to right, and keeps the row's own colour, eye
 * state and highlight beside them. User input leaves through two signals that carry the index
 * given at construction, so a row has to be rebuilt if its position changes. The eye state lives
 * in visible_, and restyle() turns it into the glyph and colours. The tick state and the off-axis
 * note are kept in their child widgets and read back from there.
 */
#include "spectrum_row_widget.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace bl {

SpectrumRowWidget::SpectrumRowWidget(int index, const QString& label, const QString& tag,
                                     const QString& color, bool visible, QWidget* parent)
    : QWidget(parent), index_(index), color_(color), visible_(visible) {
  // Style sheets name the row by object name: the class is namespaced, and a
  // selector by class name would have to be spelled "bl--SpectrumRowWidget".
  setObjectName("spectrum_row");
  // Lets the highlight style sheet of the current row paint the background.
  setAttribute(Qt::WA_StyledBackground, true);
  auto* lay = new QHBoxLayout(this);
  lay->setContentsMargins(4, 1, 4, 1);
  lay->setSpacing(4);

  check_ = new QCheckBox(this);
  check_->setObjectName("chk_row");
  check_->setFixedWidth(16);
  lay->addWidget(check_);

  eye_ = new QPushButton(this);
  eye_->setObjectName("btn_eye");
  eye_->setFixedSize(22, 22);
  eye_->setFlat(true);
  eye_->setToolTip("点击切换谱线显示/隐藏");
  lay->addWidget(eye_);

  tag_ = new QLabel(tag, this);
  tag_->setObjectName("lbl_tag");
  tag_->setFixedWidth(28);
  tag_->setAlignment(Qt::AlignCenter);
  tag_->setStyleSheet("color: #888888; font-size: 11px;");
  lay->addWidget(tag_);

  name_ = new QLabel(label, this);
  name_->setObjectName("lbl_name");
  lay->addWidget(name_);
  note_ = new QLabel("未画出", this);
  note_->setObjectName("lbl_off_axis");
  note_->setStyleSheet("color: #C08040; font-size: 11px;");
  note_->setToolTip("单位与当前坐标轴不同，此谱线未画在图上（切换到对应的谱线页可查看）");
  note_->hide();
  lay->addWidget(note_);
  lay->addStretch();

  // toggled also fires when set_checked() changes the box, so check_toggled reports changes made
  // by code as well as by the user.
  connect(check_, &QCheckBox::toggled, this, [this](bool on) { emit check_toggled(index_, on); });
  connect(eye_, &QPushButton::clicked, this, [this] {
    visible_ = !visible_;
    // Restyled before the signal goes out, so a receiver already finds the row in its new look.
    restyle();
    emit eye_toggled(index_, visible_);
  });
  // Needs both eye_ and name_ to exist, hence last.
  restyle();
}

bool SpectrumRowWidget::is_checked() const {
  return check_->isChecked();
}
void SpectrumRowWidget::set_checked(bool on) {
  check_->setChecked(on);
}
QString SpectrumRowWidget::label_text() const {
  return name_->text();
}
QString SpectrumRowWidget::tag_text() const {
  return tag_->text();
}

QString SpectrumRowWidget::eye_style(bool visible, const QString& color) {
  if (visible)
    return QString(
               "QPushButton { color: %1; font-size: 14px; border: none; background: transparent; padding: "
               "0px; }"
               "QPushButton:hover { color: #FFFFFF; }")
        .arg(color);
  return "QPushButton { color: #666666; font-size: 14px; border: none; background: transparent; padding: "
         "0px; }"
         "QPushButton:hover { color: #AAAAAA; }";
}

QString SpectrumRowWidget::name_style(bool visible, const QString& color) {
  return visible ? QString("color: %1; font-size: 12px;").arg(color)
                 : QString("color: #555555; font-size: 12px;");
}

void SpectrumRowWidget::set_off_axis(bool off) {
  note_->setVisible(off);
}

bool SpectrumRowWidget::is_off_axis() const {
  // isHidden() reads the row's own flag. isVisible() would also be false while the list or window
  // is not shown, and would lose the state.
  return !note_->isHidden();
}

QString SpectrumRowWidget::note_text() const {
  return note_->isHidden() ? QString() : note_->text();
}

void SpectrumRowWidget::set_current(bool on) {
  current_ = on;
  // The object name in the selector keeps the fill off the child labels and buttons.
  setStyleSheet(on ? "QWidget#spectrum_row { background-color: #C0D8EE; border-radius: 3px; }" : "");
}

void SpectrumRowWidget::restyle() {
  eye_->setText(visible_ ? "●" : "○");
  eye_->setStyleSheet(eye_style(visible_, color_));
  name_->setStyleSheet(name_style(visible_, color_));
}

}  // namespace bl
