#include "report_fonts.h"

#include <QStringList>

namespace bl {

QFont report_font(double point_size, bool bold) {
  QFont f;
  // Latin letters and digits from a Latin face: the CJK faces shape digits
  // next to letters with glyphs outside their character map, which a PDF
  // cannot map back to text.
  f.setFamilies({QStringLiteral("DejaVu Sans"), QStringLiteral("Segoe UI"),
                 QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Microsoft YaHei"),
                 QStringLiteral("SimSun")});
  f.setPointSizeF(point_size);
  f.setBold(bold);
  return f;
}

}  // namespace bl
