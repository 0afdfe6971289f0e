// Loading Qt's translation of its own texts.
#include "qt_translation.h"

#include <spdlog/spdlog.h>
#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>
#include <QtGlobal>

namespace bl {

bool install_qt_translation(QCoreApplication& app, const QString& locale) {
  // Parented to the application because installTranslator does not take ownership; the translator
  // must live as long as its texts are used.
  auto* translator = new QTranslator(&app);
  const QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  // With locale "zh_CN" this looks for qtbase_zh_CN; a failed load leaves nothing installed.
  if (!translator->load("qtbase_" + locale, dir)) {
    spdlog::warn("Qt translation qtbase_{} not found in {}; Qt's own texts stay in English",
                 locale.toStdString(), dir.toStdString());
    delete translator;
    return false;
  }
  QCoreApplication::installTranslator(translator);
  return true;
}

}  // namespace bl
