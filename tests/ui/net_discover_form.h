// The network dialog's widgets by object name, as its form names them.
#pragma once

#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QWidget>
#include <QtGlobal>

namespace bl::test {

// The pointers are not owned and last as long as the dialog. net_discover_form fills the members
// by position, so their order must match its list; two swapped buttons would still compile.
struct NetDiscoverForm {
  QComboBox* cmbLocalIp;
  QSpinBox* spinLocalPort;
  QLineEdit* editSpIp;
  QSpinBox* spinSpPort;
  QPushButton* btnRefreshLocalIp;
  QPushButton* btnDiscover;
  QPushButton* btnConnectManual;
  QPushButton* btnClose;
  QListWidget* lstDevices;
};

// Searches all descendants by both name and type, so a widget of another type under that name
// counts as missing. qFatal ends the program, hence the result is never null.
template <class T>
T* named_widget(QWidget* w, const char* name) {
  T* c = w->findChild<T*>(name);
  if (!c) qFatal("no widget %s", name);
  return c;
}

inline NetDiscoverForm net_discover_form(QWidget* d) {
  return {named_widget<QComboBox>(d, "cmbLocalIp"),
          named_widget<QSpinBox>(d, "spinLocalPort"),
          named_widget<QLineEdit>(d, "editSpIp"),
          named_widget<QSpinBox>(d, "spinSpPort"),
          named_widget<QPushButton>(d, "btnRefreshLocalIp"),
          named_widget<QPushButton>(d, "btnDiscover"),
          named_widget<QPushButton>(d, "btnConnectManual"),
          named_widget<QPushButton>(d, "btnClose"),
          named_widget<QListWidget>(d, "lstDevices")};
}

}  // namespace bl::test
