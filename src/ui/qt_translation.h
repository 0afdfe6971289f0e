// Qt's own texts (standard buttons, file dialogs, context menus of text
// fields) in Chinese, like the rest of the program.
#pragma once

#include <QString>

class QCoreApplication;

namespace bl {

// Installs Qt's Chinese translation (qtbase_zh_CN, from Qt's translations
// directory) into the application. False when the file is missing: Qt then
// keeps its English texts.
bool install_qt_translation(QCoreApplication& app, const QString& locale = "zh_CN");

}  // namespace bl
