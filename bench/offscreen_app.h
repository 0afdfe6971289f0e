// The one QApplication of a widget benchmark, on the offscreen platform.
#pragma once

#include <QApplication>

namespace blbench {

// Never destroyed: a QApplication torn down by the exit handlers outlives
// Qt's own globals and crashes on the way out.
inline QApplication& offscreen_app() {
  static int argc = 1;
  static char name[] = "brightlane_bench";
  static char* argv[] = {name, nullptr};
  static QApplication* a = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *a;
}

}  // namespace blbench
