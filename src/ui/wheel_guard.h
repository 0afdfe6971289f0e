// Spin boxes and combo boxes of a scrolling side panel take the mouse wheel
// only when they have the keyboard focus: scrolling over them otherwise
// scrolls the panel instead of changing a setting on the way.
#pragma once

#include <QObject>

class QWidget;

namespace bl {

class WheelGuard : public QObject {
  Q_OBJECT

 public:
  explicit WheelGuard(QObject* parent = nullptr) : QObject(parent) {}
  // Guards every spin box and combo box inside `root` (now present), and
  // gives them strong focus so a click, not a wheel turn, focuses them.
  void guard_children(QWidget* root);
  void guard(QWidget* field);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace bl
