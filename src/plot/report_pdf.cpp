// Layout: the head of the report (title, facts, mode, devices) and, when it
// leaves room, the plot share the first page; the tables follow on their own
// pages. Both text parts are QTextDocuments laid out on the PDF's own
// resolution, paged by Qt, so no line is cut at a page edge. The plot is
// painted through QCustomPlot's vector path into the PDF painter.
#include "report_pdf.h"

#include <qcustomplot.h>
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QBuffer>
#include <QDateTime>
#include <QPdfWriter>
#include <QRawFont>
#include <QTextDocument>

#include <algorithm>
#include <cmath>
#include <map>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "numerics/number_text.h"
#include "photometry/light_metrics.h"
#include "report_fonts.h"
#include "report_results.h"
#include "spectra_figure.h"
#include "spectrum_ops/spectrum_fwhm.h"

namespace bl {
namespace {

// Turns spectra and their metadata into a paged A4 PDF. report_from_spectra gathers devices,
// peaks, light metrics and data sources into a ReportContent; write_report_pdf turns that into two
// HTML documents and paints the head, the plot and the tables in this order through one painter,
// with a shared page counter. The PDF is built in memory because its character maps are patched as
// bytes before it goes to disk. Text from the content passes through this escape before it enters
// the HTML.
QString esc(const std::string& s) {
  return QString::fromStdString(s).toHtmlEscaped();
}

// Returns bare rows, so the caller supplies the table element. Passing both values to one arg()
// call fills the markers in a single pass: a name that contains "%2" is not expanded.
QString field_rows(const std::vector<ReportField>& fields) {
  QString h;
  for (const ReportField& f : fields)
    h += QStringLiteral("<tr><td class='k'>%1</td><td>%2</td></tr>").arg(esc(f.name), esc(f.value));
  return h;
}

const char* const kStyle =
    "body { color: #202020; } h1 { font-size: 18pt; margin-bottom: 2pt; } "
    "h2 { font-size: 12pt; margin-top: 10pt; margin-bottom: 3pt; color: #1F4E79; } "
    "table { border-collapse: collapse; } td, th { padding: 2pt 6pt; border: 0.5pt solid #B0B0B0; } "
    "th { background-color: #E8EEF5; font-weight: bold; } td.k { background-color: #F5F5F5; }";

// An unknown type is shown under its raw name. report_from_spectra also compares these display
// names when it builds the mode line.
std::string type_name(const std::string& data_type) {
  if (data_type == "count") return "计数";
  if (data_type == "irradiance") return "辐照度";
  if (data_type == "reflectance") return "反射率";
  if (data_type == "transmittance") return "透过率";
  if (data_type == "absorbance") return "吸收度";
  if (data_type == "raman_shift") return "拉曼";
  return data_type;
}

QString head_html(const ReportContent& c, const QString& date) {
  QString h = QStringLiteral("<html><head><style>%1</style></head><body>").arg(kStyle);
  h += QStringLiteral("<h1>%1</h1>").arg(esc(c.title));
  std::vector<ReportField> facts = {{"报告日期", date.toStdString()},
                                    {"操作人员", c.operator_name.empty() ? "—" : c.operator_name},
                                    {"测量模式", c.mode.empty() ? "—" : c.mode},
                                    {"谱线条数", std::to_string(c.spectra.size())}};
  h += QStringLiteral("<table width='100%'>%1</table>").arg(field_rows(facts));
  if (!c.text.empty()) {
    h += QStringLiteral("<h2>说明</h2>");
    // Each line of the text becomes a paragraph of its own; escaping happens after the split.
    for (const QString& p : QString::fromStdString(c.text).split('\n'))
      h += QStringLiteral("<p>%1</p>").arg(p.toHtmlEscaped());
  }
  h += QStringLiteral("<h2>校正与数据来源</h2>");
  if (c.corrections.empty())
    h += QStringLiteral("<p>无校正信息。</p>");
  else
    h += QStringLiteral("<table width='100%'>%1</table>").arg(field_rows(c.corrections));
  h += QStringLiteral("<h2>设备</h2>");
  if (c.devices.empty()) {
    h += QStringLiteral("<p>无设备信息。</p>");
  } else {
    h += QStringLiteral(
        "<table width='100%'><tr><th>型号</th><th>序列号</th><th>积分时间</th><th>TEC</th></tr>");
    for (const ReportDevice& d : c.devices)
      h += QStringLiteral("<tr><td>%1</td><td>%2</td><td>%3</td><td>%4</td></tr>")
               .arg(esc(d.model), esc(d.serial), esc(d.integration), esc(d.tec));
    h += QStringLiteral("</table>");
  }
  // This heading closes the head because the plot is painted directly below the measured height of
  // this document.
  h += QStringLiteral("<h2>谱线图</h2></body></html>");
  return h;
}

QString tables_html(const ReportContent& c) {
  QString h = QStringLiteral("<html><head><style>%1</style></head><body>").arg(kStyle);
  h += QStringLiteral(
      "<h2>谱线列表</h2><table width='100%'><tr><th>#</th><th>名称</th><th>类型</th><th>点数</th>"
      "<th>范围</th><th>序列号</th><th>积分时间 (ms)</th><th>采集时间</th><th>来源</th></tr>");
  for (std::size_t i = 0; i < c.spectra.size(); ++i) {
    const SpectrumData& s = c.spectra[i];
    const auto [lo, hi] = s.wl_range();
    const bool raman = s.data_type == "raman_shift";
    const QString range =
        QStringLiteral("%1 – %2 %3")
            .arg(QString::fromStdString(format_fixed(lo, 2)), QString::fromStdString(format_fixed(hi, 2)),
                 raman ? QString::fromUtf8("cm\xE2\x81\xBB\xC2\xB9") : QStringLiteral("nm"));
    // A spectrum without device info gets an empty record, so the serial cell stays blank. The
    // integration and time cells test device_info itself, as the record's defaults would otherwise
    // print as if measured.
    const FileDeviceInfo d = s.device_info.value_or(FileDeviceInfo{});
    h += QStringLiteral(
             "<tr><td>%1</td><td>%2</td><td>%3</td><td>%4</td><td>%5</td><td>%6</td><td>%7</td><td>%8</"
             "td><td>%9</td></tr>")
             .arg(i + 1)
             .arg(esc(s.label), esc(type_name(s.data_type)))
             .arg(s.wavelengths.size())
             .arg(range, esc(d.serial_number),
                  s.device_info ? QString::fromStdString(format_repr(d.integration_time)) : QString(),
                  esc(s.device_info ? d.stamp_display() : std::string()), esc(s.source_file));
  }
  h += QStringLiteral("</table>");
  // Used for both result lists. An empty list writes nothing, not even its heading.
  auto sections = [&](const char* heading, const std::vector<ReportSection>& list) {
    if (list.empty()) return;
    h += QStringLiteral("<h2>%1</h2>").arg(QString::fromUtf8(heading));
    for (const ReportSection& s : list) {
      h += QStringLiteral("<p><b>%1</b></p>").arg(esc(s.heading));
      if (!s.fields.empty()) h += QStringLiteral("<table width='100%'>%1</table>").arg(field_rows(s.fields));
      if (!s.text.empty()) {
        QStringList lines;
        for (const QString& line : QString::fromStdString(s.text).split('\n')) lines << line.toHtmlEscaped();
        // Lines are escaped one by one and joined afterwards, so the inserted breaks survive as
        // markup; pre-wrap keeps runs of spaces that align columns.
        h += QStringLiteral("<p style='white-space: pre-wrap;'>%1</p>").arg(lines.join("<br/>"));
      }
    }
  };
  sections("分析结果", c.results);
  sections("光源参数", c.light_metrics);
  h +=
      QStringLiteral("<p style='color:#808080; font-size:8pt;'>由 Brightlane-V1.95 生成。</p></body></html>");
  return h;
}

// A document laid out for the writer's pages.
void prepare(QTextDocument& doc, QPdfWriter& writer, const QString& html, const QSizeF& page) {
  // Tying the layout to the writer makes point sizes resolve at the PDF's resolution instead of
  // the screen's. The page size set at the end is what splits the document into pages.
  doc.documentLayout()->setPaintDevice(&writer);
  doc.setDefaultFont(report_font(9.5));
  doc.setDocumentMargin(0);
  doc.setHtml(html);
  doc.setPageSize(page);
}

// The height the document's content takes on its last page.
double content_height(QTextDocument& doc, QPdfWriter& writer, const QString& html, double width) {
  // Measures the HTML in a second document that has a width but no page height, so the result is
  // the full unbroken height; the caller subtracts the filled pages. Device, font and margin must
  // match prepare(), or the plot would land at the wrong height.
  QTextDocument probe;
  probe.documentLayout()->setPaintDevice(&writer);
  probe.setDefaultFont(report_font(9.5));
  probe.setDocumentMargin(0);
  probe.setHtml(html);
  probe.setTextWidth(width);
  (void)doc;
  return probe.documentLayout()->documentSize().height();
}

void draw_pages(QPainter& painter, QPdfWriter& writer, QTextDocument& doc, const QSizeF& page, int& pages,
                bool fresh) {
  // With `fresh` false, page 0 continues on the writer's current page. A document of three pages
  // thus adds two pages, or three when `fresh` is true.
  for (int i = 0; i < doc.pageCount(); ++i) {
    if (fresh || i > 0) {
      writer.newPage();
      ++pages;
    }
    painter.save();
    // Moves page i of the tall document up to the top of the paper; the rectangle in drawContents
    // limits painting to that slice. save and restore keep the shifts from adding up.
    painter.translate(0, -i * page.height());
    doc.drawContents(&painter, QRectF(0, i * page.height(), page.width(), page.height()));
    painter.restore();
  }
}

// Qt writes each font's ToUnicode map from the font's own character map and
// gives a glyph the lowest code point that maps to it. Noto CJK maps the
// Kangxi and CJK radicals (U+2E80–U+2FDF) to the same glyphs as the
// ideographs they look like, so 心, 日, 生, 长 … would be copied and searched as
// radicals. The ideograph of each radical: the one the font draws with the
// same glyph, else the radical's compatibility decomposition.
const std::map<char16_t, char16_t>& radical_ideographs() {
  // Built on the first call and kept, since it looks up more than 20,000 characters in the font.
  static const std::map<char16_t, char16_t> map = [] {
    std::map<char16_t, char16_t> m;
    const QRawFont raw = QRawFont::fromFont(QFont(QStringLiteral("Noto Sans CJK SC"), 10));
    std::map<quint32, char16_t> by_glyph;
    if (raw.isValid()) {
      QString ideographs;
      for (char16_t c = 0x4E00; c <= 0x9FFF; ++c) ideographs.append(QChar(c));
      // These characters all take one UTF-16 unit, so glyph i belongs to U+4E00 + i. Glyph 0 means
      // the font lacks the character, and emplace keeps the lowest ideograph when several share a
      // glyph.
      const QList<quint32> glyphs = raw.glyphIndexesForString(ideographs);
      for (qsizetype i = 0; i < glyphs.size(); ++i)
        if (glyphs[i] != 0) by_glyph.emplace(glyphs[i], static_cast<char16_t>(0x4E00 + i));
    }
    for (char16_t r = 0x2E80; r <= 0x2FDF; ++r) {
      if (raw.isValid()) {
        const QList<quint32> g = raw.glyphIndexesForString(QString(QChar(r)));
        if (!g.isEmpty() && g[0] != 0)
          if (const auto it = by_glyph.find(g[0]); it != by_glyph.end()) {
            m[r] = it->second;
            continue;
          }
      }
      // Fallback for radicals without a glyph match: U+2F3C decomposes to U+5FC3 (心). A radical
      // that normalises to itself gets no entry and is left as it is in the PDF.
      const QString nfkc = QString(QChar(r)).normalized(QString::NormalizationForm_KC);
      if (nfkc.size() == 1 && nfkc[0].unicode() != r) m[r] = nfkc[0].unicode();
    }
    return m;
  }();
  return map;
}

// Rewrites the radicals of every ToUnicode map to their ideographs; a code
// of four hex digits replaces one of four, so no offset of the file moves.
void fix_radical_mappings(QByteArray& pdf) {
  const std::map<char16_t, char16_t>& map = radical_ideographs();
  qsizetype at = 0;
  // The search works on the raw bytes, so it reaches maps that stand uncompressed in the file. A
  // map without an end marker stops the loop.
  while ((at = pdf.indexOf("begincmap", at)) >= 0) {
    const qsizetype end = pdf.indexOf("endcmap", at);
    if (end < 0) break;
    // Looks for six bytes of the form <XXXX>; the bound keeps the whole window inside the current
    // map.
    for (qsizetype i = at; i + 6 <= end; ++i) {
      if (pdf[i] != '<' || pdf[i + 5] != '>') continue;
      bool ok = false;
      const uint code = QByteArray(pdf.constData() + i + 1, 4).toUInt(&ok, 16);
      if (!ok || code < 0x2E80 || code > 0x2FDF) continue;
      const auto it = map.find(static_cast<char16_t>(code));
      if (it == map.end()) continue;
      // Padding to four digits keeps the length equal: <2F3C> becomes <5FC3>. A changed length
      // would shift the byte offsets in the PDF's cross-reference table.
      const QByteArray hex = QByteArray::number(it->second, 16).toUpper().rightJustified(4, '0');
      std::copy(hex.begin(), hex.end(), pdf.begin() + i + 1);
    }
    at = end;
  }
}

void draw_plot(QCPPainter& painter, QCustomPlot& plot, const QRectF& rect) {
  // Laid out at its own pixel size, then scaled into the rectangle: the
  // curves stay vectors, text stays text.
  const int w = plot.width() > 0 ? plot.width() : 1000;
  // The height follows the target's aspect ratio, so both scale factors below agree up to rounding
  // and text is not distorted. A width of 660 and a ratio of 0.56 give 370.
  const int h = static_cast<int>(std::lround(w * rect.height() / rect.width()));
  painter.save();
  painter.translate(rect.topLeft());
  painter.scale(rect.width() / w, rect.height() / h);
  painter.setMode(QCPPainter::pmVectorized);
  // Without this mode QCustomPlot may paint axis labels from cached pixmaps, which would put
  // images in the PDF in place of text.
  painter.setMode(QCPPainter::pmNoCaching);
  plot.toPainter(&painter, w, h);
  painter.restore();
}

}  // namespace

int write_report_pdf(const std::string& path, const ReportContent& c, QCustomPlot* plot) {
  // Checked first because the figure and the fonts need a QApplication.
  if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
    throw Error("生成报告需要图形界面应用对象（QApplication）");
  const QString date = c.date.empty()
                           ? QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                           : QString::fromStdString(c.date);
  // Our own figure is laid out at the page's width, so its text prints at
  // its point size; a plot from the window is scaled to the page.
  std::unique_ptr<QCustomPlot> own;
  if (!plot) {
    // `own` holds the figure until the function returns and `plot` merely points at it; a plot
    // passed in remains the caller's.
    own = make_spectra_figure(c.spectra, 660, 370);
    plot = own.get();
  }
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  // Starts at 1 because beginning to paint opens the first page without a newPage() call.
  int pages = 1;
  {
    // The scope destroys painter and writer before the buffer is read. The text documents refer to
    // the writer as their paint device and, being declared later, are destroyed before it.
    QPdfWriter writer(&buffer);
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setPageMargins(QMarginsF(18, 16, 18, 16), QPageLayout::Millimeter);
    // The plot lays out its text at its own logical resolution; the PDF
    // uses the same one, so point sizes mean the same in both (everything
    // stays vector, the resolution only names the units).
    writer.setResolution(plot->logicalDpiX() > 0 ? plot->logicalDpiX() : 96);
    writer.setTitle(QString::fromStdString(c.title));
    writer.setCreator(QStringLiteral("Brightlane-V1.95"));
    // A4 less the margins is 174 × 265 mm, about 658 × 1002 units at 96 dpi, which is why the
    // figure above is built 660 wide.
    const QRect paint = writer.pageLayout().paintRectPixels(writer.resolution());
    const QSizeF page(paint.width(), paint.height());
    QCPPainter painter(&writer);
    if (!painter.isActive()) throw Error(write_failure_message(path, "无法创建 PDF"));

    const QString head = head_html(c, date);
    QTextDocument head_doc;
    prepare(head_doc, writer, head, page);
    const double plot_h = page.width() * 0.56;
    const double head_h = content_height(head_doc, writer, head, page.width());
    draw_pages(painter, writer, head_doc, page, pages, false);
    // Subtracts the pages the head has filled. On a page 1000 high, a head of 1300 takes two pages
    // and puts the plot at 300; with a plot height of 368 it ends at 668 and fits. A head of 700
    // would end at 1068, so the plot moves to the top of a new page.
    double plot_top = head_h - (head_doc.pageCount() - 1) * page.height();
    if (plot_top + plot_h > page.height()) {
      writer.newPage();
      ++pages;
      plot_top = 0;
    }
    draw_plot(painter, *plot, QRectF(0, plot_top, page.width(), plot_h));

    QTextDocument tables;
    prepare(tables, writer, tables_html(c), page);
    draw_pages(painter, writer, tables, page, pages, true);
    // Ending the painter writes the closing parts of the PDF; until then the buffer holds an
    // incomplete file.
    painter.end();
  }
  QByteArray pdf = buffer.data();
  fix_radical_mappings(pdf);
  // The explicit size matters because PDF data can contain zero bytes. Since the target is first
  // written here, an earlier exception leaves an existing file untouched.
  write_file_atomic(path, std::string_view(pdf.constData(), static_cast<std::size_t>(pdf.size())));
  return pages;
}

std::vector<ReportField> peak_fields(const SpectrumData& s) {
  std::vector<double> x, y;
  // Stops at the shorter array and drops a pair when either value is NaN or infinite, so x and y
  // stay aligned.
  for (std::size_t i = 0; i < s.wavelengths.size() && i < s.intensities.size(); ++i) {
    if (std::isfinite(s.wavelengths[i]) && std::isfinite(s.intensities[i])) {
      x.push_back(s.wavelengths[i]);
      y.push_back(s.intensities[i]);
    }
  }
  if (x.size() < 3) return {{"峰值", "数据点不足"}};
  const char* unit = s.data_type == "raman_shift" ? " cm⁻¹" : " nm";
  try {
    // Searches the whole remaining range, so the row describes a single peak per spectrum.
    // x.front() and x.back() exist thanks to the size check above.
    const FwhmResult r = calc_fwhm(x, y, x.front(), x.back());
    return {{"峰值中心", format_fixed(r.center_nm, 2) + unit},
            {"峰值强度", format_fixed(r.peak_value, 4)},
            {"半高宽", format_fixed(r.fwhm_nm, 2) + unit}};
  } catch (const Error& e) {
    // A failed peak search becomes a row with the error text, so one bad spectrum does not stop
    // the report.
    return {{"峰值", e.what()}};
  }
}

std::vector<ReportField> light_metric_fields(const SpectrumData& s) {
  try {
    const LightMetrics m =
        light_metrics(s.wavelengths, s.intensities, light_metrics_options_for(s.data_type));
    std::vector<ReportField> f = {{"色品坐标 x, y", format_fixed(m.x, 4) + ", " + format_fixed(m.y, 4)}};
    // Metrics held as optionals get a row only when they have a value, so missing ones leave no
    // blank line in the table.
    if (m.cct_k) f.push_back({"相关色温 CCT", format_fixed(*m.cct_k, 0) + " K"});
    if (m.duv) f.push_back({"Duv", format_fixed(*m.duv, 4)});
    if (m.cri_ra) f.push_back({"显色指数 Ra", format_fixed(*m.cri_ra, 1)});
    if (m.illuminance_lux) f.push_back({"照度", format_fixed(*m.illuminance_lux, 2) + " lx"});
    if (m.irradiance_w_m2)
      f.push_back({"辐照度 (380–780 nm)", format_fixed(*m.irradiance_w_m2, 4) + " W/m²"});
    if (m.ppfd_umol_m2_s) f.push_back({"PPFD", format_fixed(*m.ppfd_umol_m2_s, 3) + " μmol/m²/s"});
    f.push_back({"峰值波长", format_fixed(m.peak_nm, 1) + " nm"});
    if (m.dominant_nm) f.push_back({"主波长", format_fixed(*m.dominant_nm, 1) + " nm"});
    for (const std::string& n : m.notes) f.push_back({"备注", n});
    return f;
  } catch (const Error&) {
    // An empty list signals that no metrics could be computed; report_from_spectra then leaves the
    // section out.
    return {};
  }
}

ReportContent report_from_spectra(std::vector<SpectrumData> spectra, const std::string& title) {
  ReportContent c;
  // An empty title keeps the default that ReportContent brings along.
  if (!title.empty()) c.title = title;
  for (const SpectrumData& s : spectra) {
    if (s.device_info) {
      const FileDeviceInfo& d = *s.device_info;
      // Serial and integration time together identify a row: one device used at 10 ms and 100 ms
      // is listed twice, while two spectra at 10 ms share a row. The time is compared as formatted
      // text because the list stores it that way.
      const bool seen = std::any_of(c.devices.begin(), c.devices.end(), [&](const ReportDevice& r) {
        return r.serial == d.serial_number && r.integration == format_repr(d.integration_time) + " ms";
      });
      if (!seen)
        c.devices.push_back({d.type_name.empty() || d.type_name == "0" ? std::string("—") : d.type_name,
                             d.serial_number, format_repr(d.integration_time) + " ms",
                             d.ccd_temp ? format_fixed(*d.ccd_temp, 1) + " °C" : std::string("—")});
    }
    // The peak section comes first, followed by the analysis sections for the same spectrum, so
    // the results stay grouped by spectrum.
    c.results.push_back({s.label, peak_fields(s)});
    for (ReportSection& sec : file_analysis_sections(s)) c.results.push_back(std::move(sec));
    if (s.data_type == "irradiance") {
      std::vector<ReportField> lm = light_metric_fields(s);
      if (!lm.empty()) c.light_metrics.push_back({s.label, std::move(lm)});
    }
  }
  // Collects distinct type names in order of first appearance; the linear search preserves that
  // order, and the separator goes in front of every name but the first.
  std::vector<std::string> kinds;
  for (const SpectrumData& s : spectra)
    if (std::find(kinds.begin(), kinds.end(), type_name(s.data_type)) == kinds.end())
      kinds.push_back(type_name(s.data_type));
  for (std::size_t i = 0; i < kinds.size(); ++i) c.mode += (i ? "、" : "") + kinds[i];
  std::vector<std::string> files;
  for (const SpectrumData& s : spectra)
    if (!s.source_file.empty() && std::find(files.begin(), files.end(), s.source_file) == files.end())
      files.push_back(s.source_file);
  std::string list;
  for (std::size_t i = 0; i < files.size(); ++i) list += (i ? "，" : "") + files[i];
  // The data source row is written even without file names, then with a dash, so `corrections` is
  // not empty for reports built here.
  c.corrections.push_back({"数据来源", list.empty() ? "—" : "文件：" + list});
  for (const SpectrumData& s : spectra) {
    if (!s.device_info) continue;
    const FileDeviceInfo& d = *s.device_info;
    std::string v = "平均 " + std::to_string(d.average) + " 次，平滑级别 " + std::to_string(d.boxer);
    // "0" counts as no type name, as in the device table above.
    if (!d.type_name.empty() && d.type_name != "0") v += "，" + d.type_name;
    c.corrections.push_back({s.label, v + "（测量类型 " + d.measurement_type + "）"});
  }
  // Moved last, because the loops above still read `spectra`.
  c.spectra = std::move(spectra);
  return c;
}

}  // namespace bl
