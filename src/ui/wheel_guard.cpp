// Wheel events over unfocused input fields go to the scroll area behind them.
#include "wheel_guard.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QWheelEvent>
#include <QWidget>

namespace bl {

void WheelGuard::guard(QWidget* field) {
  if (!field) return;
  field->setFocusPolicy(Qt::StrongFocus);
  field->removeEventFilter(this);
  field->installEventFilter(this);
}

void WheelGuard::guard_children(QWidget* root) {
  for (QAbstractSpinBox* s : root->findChildren<QAbstractSpinBox*>()) guard(s);
  for (QComboBox* c : root->findChildren<QComboBox*>()) guard(c);
}

bool WheelGuard::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Wheel) {
    auto* w = qobject_cast<QWidget*>(watched);
    if (w && !w->hasFocus()) {
      // The field never sees the turn; its parents get it as if the field
      // were not there, so the scroll area behind it scrolls.
      if (QWidget* parent = w->parentWidget()) {
        const auto* we = static_cast<QWheelEvent*>(event);
        QWheelEvent moved(parent->mapFromGlobal(we->globalPosition()), we->globalPosition(), we->pixelDelta(),
                          we->angleDelta(), we->buttons(), we->modifiers(), we->phase(), we->inverted(),
                          we->source());
        QCoreApplication::sendEvent(parent, &moved);
      }
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace bl
