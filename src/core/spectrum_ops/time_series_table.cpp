/*
 * Builds a wide CSV table in memory and writes it out whole. The constructor starts each row with
 * its key or wavelength, append() adds one cell to the end of every row, and write() joins the
 * rows into one file. The rows stay as text between calls, so write() formats no numbers. append()
 * touches memory only: a new column reaches the disk at the next write().
 */
#include "spectrum_ops/time_series_table.h"

#include "common/durable_file.h"
#include "spectrum_ops/csv_format.h"

namespace bl {

namespace {

enum HeadRow {
  kName,
  kSerial,
  kPixels,
  kType,
  kIntegration,
  kAverage,
  kBoxer,
  kMeasurement,
  kStamp,
  kTime,
  kHeadRows
};

// Indexed by HeadRow, so both lists must keep the same order; one key too few would leave a null
// pointer for the constructor to turn into a string.
constexpr const char* kHeadKeys[kHeadRows] = {
    "Name",    "SerialNumber", "PixelNumber",     "TypeName",  "IntegrationTime",
    "Average", "Boxer",        "MeasurementType", "StampTime", "Time"};

void cell(std::string& row, const std::string& text) {
  row += ',';
  csv_append_cell(row, text);
}

}  // namespace

TimeSeriesTable::TimeSeriesTable(std::string path, const std::vector<double>& wl, std::string serial,
                                 std::string model, int pixels, std::string measurement_type,
                                 std::string y_unit)
    : path_(std::move(path)),
      serial_(std::move(serial)),
      model_(std::move(model)),
      pixels_(std::to_string(pixels > 0 ? pixels : static_cast<int>(wl.size()))),
      measurement_type_(std::move(measurement_type)),
      y_unit_(std::move(y_unit)) {
  head_.reserve(kHeadRows);
  for (const char* key : kHeadKeys) head_.emplace_back(key);
  title_ = "Wavelength [nm]";
  rows_.reserve(wl.size());
  for (const double w : wl) {
    std::string row;
    csv_append_fixed(row, w);
    rows_.push_back(std::move(row));
  }
}

void TimeSeriesTable::append(const TimeSeriesColumn& c) {
  cell(head_[kName], measurement_type_ + "-" + std::to_string(c.point));
  cell(head_[kSerial], serial_);
  cell(head_[kPixels], pixels_);
  cell(head_[kType], model_);
  std::string text;
  csv_append_fixed(text, c.integration_ms, 0);
  cell(head_[kIntegration], text);
  // The real number of frames in the point: a point cut short by a stop
  // says so instead of claiming the configured average.
  cell(head_[kAverage], std::to_string(c.frames));
  cell(head_[kBoxer], "0");
  cell(head_[kMeasurement], measurement_type_);
  std::string stamp(1, '\'');
  stamp += c.stamp.toString("yyyy-MM-dd HH:mm:ss").toStdString();
  cell(head_[kStamp], stamp);
  head_[kTime] += ',';
  csv_append_fixed(head_[kTime], c.t_s, 3);
  cell(title_, y_unit_);
  const std::vector<double>& v = *c.values;
  // Each row gets its comma even when the values run out, so later columns stay aligned: with 3
  // rows and 2 values the third row gets an empty cell. Values beyond the axis are ignored.
  for (size_t j = 0; j < rows_.size(); ++j) {
    rows_[j] += ',';
    if (j < v.size()) csv_append_fixed(rows_[j], v[j]);
  }
  ++columns_;
}

long long TimeSeriesTable::write() const {
  constexpr size_t kChunk = 1 << 20;
  DurableFile f(path_);
  std::string buf = "\xEF\xBB\xBF";
  buf.reserve(kChunk + 65536);
  long long total = 0;
  auto line = [&](const std::string& row) {
    buf += row;
    buf += "\r\n";
    if (buf.size() >= kChunk) {
      f.write(buf);
      total += static_cast<long long>(buf.size());
      buf.clear();
    }
  };
  for (const std::string& row : head_) line(row);
  line(std::string());
  line(title_);
  for (const std::string& row : rows_) line(row);
  // Sends what the chunks left over; the total also counts the byte-order mark and the line ends.
  f.write(buf);
  total += static_cast<long long>(buf.size());
  f.commit();
  return total;
}

}  // namespace bl
