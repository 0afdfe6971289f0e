// The fonts of reports: a Latin face for letters and digits, Noto Sans CJK
// (installed with the program's setup) for Chinese, the Windows Chinese UI
// fonts where it is missing.
#pragma once

#include <QFont>

namespace bl {

QFont report_font(double point_size, bool bold = false);

}  // namespace bl
