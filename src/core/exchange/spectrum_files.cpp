/*
 * Picks the reader or writer for a spectrum file. A static table ties each format to its suffixes
 * and dialog texts, and the path lookup, the format lookup and the loader's choice by extension
 * all rest on it. Loading tries the extension, then the leading bytes, and falls back to CSV;
 * saving either takes a format from the caller or derives it from the path. The actual parsing and
 * writing is left to the per-format functions, whose errors pass through unchanged.
 */
#include "exchange/spectrum_files.h"

#include <QFile>
#include <QFileInfo>

#include "common/errors.h"
#include "exchange/exchange_text.h"
#include "exchange/jcamp_reader.h"
#include "exchange/jcamp_writer.h"
#include "exchange/spc_layout.h"
#include "exchange/spc_reader.h"
#include "exchange/spc_writer.h"
#include "exchange/spectrum_json.h"
#include "exchange/xlsx_writer.h"
#include "spectrum_ops/spectrum_io.h"

namespace bl {
namespace {

// Returns the part after the last dot in lower case and with its dot, the form in which the table
// lists suffixes: scan.v2.JDX gives .jdx. Without a suffix the result is empty, not a lone dot.
std::string lower_suffix(const std::string& path) {
  const QString s = QFileInfo(QString::fromStdString(path)).suffix().toLower();
  std::string r;
  if (!s.isEmpty()) r = QStringLiteral(".").append(s).toStdString();
  return r;
}

// The first bytes of a file whose extension says nothing.
std::optional<SpectrumFileFormat> sniff(const std::string& path) {
  QFile f(QString::fromStdString(path));
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray head = f.read(64);
  // The binary check comes first and also asks for 512 bytes, so that a short text which happens
  // to have the same second byte is not taken for SPC.
  if (head.size() >= 2 && static_cast<unsigned char>(head[1]) == spc::NEW_FORMAT && f.size() >= 512)
    return SpectrumFileFormat::Spc;
  // The byte order mark goes before trimming, because trimmed() strips white space only and would
  // stop at it.
  QByteArray t = head.startsWith("\xEF\xBB\xBF") ? head.mid(3) : head;
  t = t.trimmed();
  if (t.startsWith("##")) return SpectrumFileFormat::Jcamp;
  if (t.startsWith("{") || t.startsWith("[")) return SpectrumFileFormat::Json;
  return std::nullopt;
}

}  // namespace

const std::vector<SpectrumFileFormatInfo>& spectrum_file_formats() {
  static const std::vector<SpectrumFileFormatInfo> formats = {
      {SpectrumFileFormat::Csv, "CSV", "谱线文件 (*.csv)", ".csv", {".csv"}, true},
      {SpectrumFileFormat::Jcamp,
       "JCAMP-DX",
       "JCAMP-DX (*.jdx *.dx)",
       ".jdx",
       {".jdx", ".dx", ".jcamp"},
       true},
      {SpectrumFileFormat::Spc, "SPC", "Thermo Galactic SPC (*.spc)", ".spc", {".spc"}, true},
      {SpectrumFileFormat::Json, "JSON", "JSON (*.json)", ".json", {".json"}, true},
      {SpectrumFileFormat::Xlsx, "Excel", "Excel 工作簿 (*.xlsx)", ".xlsx", {".xlsx"}, false},
  };
  return formats;
}

// Returns a reference into the static table, valid until the program ends. A value missing from
// the table yields the first entry, so CSV has to stay in front.
const SpectrumFileFormatInfo& format_info(SpectrumFileFormat format) {
  for (const SpectrumFileFormatInfo& f : spectrum_file_formats())
    if (f.format == format) return f;
  return spectrum_file_formats().front();
}

std::optional<SpectrumFileFormat> format_of_path(const std::string& path) {
  const std::string suffix = lower_suffix(path);
  if (suffix.empty()) return std::nullopt;
  for (const SpectrumFileFormatInfo& f : spectrum_file_formats())
    for (const std::string& s : f.suffixes)
      if (s == suffix) return f.format;
  return std::nullopt;
}

std::vector<SpectrumData> load_spectrum_file(const std::string& path) {
  std::optional<SpectrumFileFormat> format = format_of_path(path);
  if (!format) {
    // Checked only for paths without a known extension, since sniff reports an unreadable file
    // just like an unknown one; otherwise the chosen loader meets the missing file itself.
    if (!QFileInfo(QString::fromStdString(path)).isFile()) throw Error("文件不存在：" + path);
    format = sniff(path);
  }
  switch (format.value_or(SpectrumFileFormat::Csv)) {
    case SpectrumFileFormat::Jcamp:
      return load_jcamp(path);
    case SpectrumFileFormat::Spc:
      return load_spc(path);
    case SpectrumFileFormat::Json:
      return load_spectrum_json(path);
    case SpectrumFileFormat::Xlsx:
      throw Error("Excel 工作簿只能导出，不能打开：" + exchange::base_name(path));
    case SpectrumFileFormat::Csv:
      break;
  }
  return load_csv(path);
}

void save_spectrum_file(const std::string& path, const std::vector<SpectrumData>& spectra,
                        SpectrumFileFormat format, const SpectrumSaveOptions& options) {
  // The format given wins over the path's extension, and the path is used as it is. There is no
  // default case: a new enumerator writes nothing until it is handled here.
  switch (format) {
    case SpectrumFileFormat::Csv:
      save_csv(path, spectra, options.device_type_name, options.device_serial);
      return;
    case SpectrumFileFormat::Jcamp:
      save_jcamp(path, spectra, JcampWriteOptions{options.jcamp_compress});
      return;
    case SpectrumFileFormat::Spc:
      save_spc(path, spectra);
      return;
    case SpectrumFileFormat::Json:
      save_spectrum_json(path, spectra);
      return;
    case SpectrumFileFormat::Xlsx:
      save_xlsx(path, spectra);
      return;
  }
}

void save_spectrum_file(const std::string& path, const std::vector<SpectrumData>& spectra,
                        const SpectrumSaveOptions& options) {
  const std::optional<SpectrumFileFormat> format = format_of_path(path);
  if (!format) throw Error("无法识别的文件类型：" + path + "（应为 .csv、.jdx、.dx、.spc、.json 或 .xlsx）");
  save_spectrum_file(path, spectra, *format, options);
}

}  // namespace bl
