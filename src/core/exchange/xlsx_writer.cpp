// libxlsxwriter writes to a file name of its own; the workbook is built in a
// private temporary folder and its bytes then go through the checked atomic
// write, so a full disk or a vanished folder fails the save instead of
// leaving half a workbook where the old file was.
#include "exchange/xlsx_writer.h"

#include <xlsxwriter.h>

#include <QTemporaryDir>
#include <algorithm>
#include <cmath>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "exchange/exchange_text.h"

namespace bl {
namespace {

// Needs at least one spectrum. The allowance grows with x: at 500 it is 0.001 + 0.005 = 0.006, so
// 500.005 still matches and 500.007 does not. The negated comparison makes a NaN on either side
// fail, even when the first spectrum is compared with itself.
bool shares_grid(const std::vector<SpectrumData>& spectra) {
  const std::vector<double>& w0 = spectra.front().wavelengths;
  for (const SpectrumData& s : spectra) {
    if (s.wavelengths.size() != w0.size()) return false;
    for (std::size_t i = 0; i < w0.size(); ++i)
      if (!(std::abs(s.wavelengths[i] - w0[i]) <= 0.001 + 1e-5 * std::abs(w0[i]))) return false;
  }
  return true;
}

// Leaves the cell empty for NaN and infinity, which a worksheet cannot hold as numbers; the row
// stays reserved, so later samples do not move up.
void number(lxw_worksheet* ws, std::size_t row, std::size_t col, double v) {
  if (std::isfinite(v))
    worksheet_write_number(ws, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col), v, nullptr);
}

void text(lxw_worksheet* ws, std::size_t row, std::size_t col, const std::string& v) {
  worksheet_write_string(ws, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col), v.c_str(), nullptr);
}

std::string x_unit(const SpectrumData& s) {
  return s.data_type == "raman_shift" ? "Raman Shift [cm-1]" : "Wavelength [nm]";
}

// Two header rows come first, so sample i lands in row i + 2. On a common grid the first
// spectrum's axis fills column 0 and serves all, which drops differences within the tolerance of
// shares_grid.
void spectra_sheet(lxw_worksheet* ws, const std::vector<SpectrumData>& spectra) {
  if (shares_grid(spectra)) {
    const SpectrumData& head = spectra.front();
    text(ws, 0, 0, x_unit(head));
    text(ws, 1, 0, head.data_type == "raman_shift" ? "cm-1" : "nm");
    for (std::size_t i = 0; i < head.wavelengths.size(); ++i) number(ws, i + 2, 0, head.wavelengths[i]);
    for (std::size_t k = 0; k < spectra.size(); ++k) {
      text(ws, 0, k + 1, spectra[k].label);
      text(ws, 1, k + 1, spectra[k].y_unit);
      for (std::size_t i = 0; i < spectra[k].intensities.size(); ++i)
        number(ws, i + 2, k + 1, spectra[k].intensities[i]);
    }
    worksheet_set_column(ws, 0, static_cast<lxw_col_t>(spectra.size()), 16, nullptr);
    return;
  }
  // Without a common grid each spectrum gets its own pair of columns, x then y: the third one (k =
  // 2) uses columns 4 and 5. Lengths may differ, as no row is shared between pairs.
  for (std::size_t k = 0; k < spectra.size(); ++k) {
    const SpectrumData& s = spectra[k];
    text(ws, 0, 2 * k, s.label);
    text(ws, 0, 2 * k + 1, s.label);
    text(ws, 1, 2 * k, x_unit(s));
    text(ws, 1, 2 * k + 1, s.y_unit);
    for (std::size_t i = 0; i < s.wavelengths.size(); ++i) {
      number(ws, i + 2, 2 * k, s.wavelengths[i]);
      number(ws, i + 2, 2 * k + 1, s.intensities[i]);
    }
  }
  worksheet_set_column(ws, 0, static_cast<lxw_col_t>(2 * spectra.size()), 16, nullptr);
}

// The row numbers below are positions in kKeys, so a key added or moved there needs the same
// change in the calls. Spectrum k fills column k + 1, beside the key names.
void metadata_sheet(lxw_worksheet* ws, const std::vector<SpectrumData>& spectra) {
  static const char* const kKeys[] = {
      "Name",    "SerialNumber", "PixelNumber",     "TypeName",  "IntegrationTime",
      "Average", "Boxer",        "MeasurementType", "StampTime", "DataType",
      "Unit",    "Points",       "SourceFile"};
  for (std::size_t r = 0; r < std::size(kKeys); ++r) text(ws, r, 0, kKeys[r]);
  for (std::size_t k = 0; k < spectra.size(); ++k) {
    const SpectrumData& s = spectra[k];
    // A spectrum without a device block is shown with the defaults of an empty one; measurement
    // type and stamp test device_info again and do not take those defaults.
    const FileDeviceInfo d = s.device_info.value_or(FileDeviceInfo{});
    const std::size_t c = k + 1;
    text(ws, 0, c, s.label);
    text(ws, 1, c, d.serial_number);
    number(ws, 2, c, d.pixel_number);
    text(ws, 3, c, d.type_name);
    number(ws, 4, c, d.integration_time);
    number(ws, 5, c, d.average);
    number(ws, 6, c, d.boxer);
    text(ws, 7, c, s.device_info ? d.measurement_type : exchange::measurement_type_of(s.data_type));
    text(ws, 8, c, s.device_info ? d.stamp_display() : std::string());
    text(ws, 9, c, s.data_type);
    text(ws, 10, c, s.y_unit);
    number(ws, 11, c, static_cast<double>(s.wavelengths.size()));
    text(ws, 12, c, s.source_file);
  }
  worksheet_set_column(ws, 0, static_cast<lxw_col_t>(spectra.size()), 20, nullptr);
}

}  // namespace

void save_xlsx(const std::string& path, const std::vector<SpectrumData>& spectra) {
  if (spectra.empty()) throw Error("没有可保存的谱线数据");
  std::size_t rows = 0;
  // The 2 stands for the header rows, so the largest spectrum that fits has 1048574 points.
  for (const SpectrumData& s : spectra) rows = std::max(rows, s.wavelengths.size() + 2);
  if (rows > LXW_ROW_MAX) throw Error("谱线点数超过 Excel 工作表的 1048576 行，无法保存为 .xlsx");
  // Counts two columns per spectrum whatever layout is chosen later, so spectra on a common grid
  // meet the same limit.
  if (2 * spectra.size() + 1 > LXW_COL_MAX) throw Error("谱线条数超过 Excel 工作表的列数，无法保存为 .xlsx");
  // The folder and the workbook in it are deleted when dir goes out of scope, also when an error
  // is thrown. It has to outlive the read at the end.
  QTemporaryDir dir;
  if (!dir.isValid()) throw Error(write_failure_message(path, "无法创建临时文件夹"));
  const std::string tmp = dir.filePath(QStringLiteral("book.xlsx")).toStdString();
  const std::string tmpdir = dir.path().toStdString();
  lxw_workbook_options options{};
  // Constant memory mode needs rows written in ascending order, but the sheets are filled column
  // by column, so the whole workbook is kept in memory.
  options.constant_memory = LXW_FALSE;
  options.tmpdir = const_cast<char*>(tmpdir.c_str());
  lxw_workbook* wb = workbook_new_opt(tmp.c_str(), &options);
  if (!wb) throw Error(write_failure_message(path, "无法创建 Excel 工作簿"));
  lxw_worksheet* data = workbook_add_worksheet(wb, "谱线");
  lxw_worksheet* meta = workbook_add_worksheet(wb, "元数据");
  if (!data || !meta) {
    // Closing is what releases the workbook, so it has to happen before the throw.
    workbook_close(wb);
    throw Error(write_failure_message(path, "无法创建 Excel 工作表"));
  }
  spectra_sheet(data, spectra);
  metadata_sheet(meta, spectra);
  // The file is written only during this call, which also frees wb and its sheets. The error has
  // to be checked before the bytes are read back, and the target at path is still untouched here.
  if (const lxw_error err = workbook_close(wb); err != LXW_NO_ERROR)
    throw Error(write_failure_message(path, std::string("Excel 工作簿写入失败：") + lxw_strerror(err)));
  write_file_atomic(path, read_file_bytes(tmp));
}

}  // namespace bl
