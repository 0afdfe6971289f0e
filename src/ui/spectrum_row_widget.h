// One row of the spectrum list: tick box, eye button, type tag and name.
#pragma once

#include <QString>
#include <QWidget>

class QCheckBox;
class QLabel;
class QPushButton;

namespace bl {

class SpectrumRowWidget : public QWidget {
  Q_OBJECT

 public:
  SpectrumRowWidget(int index, const QString& label, const QString& tag, const QString& color, bool visible,
                    QWidget* parent = nullptr);

  int index() const { return index_; }
  QString color() const { return color_; }
  bool is_checked() const;
  void set_checked(bool on);
  bool is_visible() const { return visible_; }
  QString label_text() const;
  QString tag_text() const;
  QPushButton* eye_button() const { return eye_; }
  QCheckBox* check_box() const { return check_; }
  // The highlight of the list's current row.
  void set_current(bool on);
  bool is_current() const { return current_; }
  // A visible entry that the plot leaves out (its unit is not the axis's):
  // the row says so, the tip says why.
  void set_off_axis(bool off);
  bool is_off_axis() const;
  QString note_text() const;

  // Looks of an eye button and its name label; shared with the live-curve row.
  static QString eye_style(bool visible, const QString& color);
  static QString name_style(bool visible, const QString& color);

 signals:
  void eye_toggled(int index, bool visible);
  void check_toggled(int index, bool ticked);

 private:
  void restyle();

  int index_;
  QString color_;
  bool visible_;
  bool current_ = false;
  QCheckBox* check_ = nullptr;
  QPushButton* eye_ = nullptr;
  QLabel* tag_ = nullptr;
  QLabel* name_ = nullptr;
  QLabel* note_ = nullptr;
};

}  // namespace bl
