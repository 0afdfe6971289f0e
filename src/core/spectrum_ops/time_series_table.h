// One part file of a time series: a wide table of one channel that grows by a
// column per point. The rows are kept as text, so a new column costs only the
// formatting of its own numbers, and the whole part is replaced on disk after
// every point (durably: synced, then renamed into place).
#pragma once

#include <QDateTime>
#include <string>
#include <vector>

namespace bl {

struct TimeSeriesColumn {
  long long point = 0;          ///< point number from 1, names the column
  QDateTime stamp;              ///< local time of the point
  double t_s = 0.0;             ///< seconds since the start of the run
  double integration_ms = 0.0;  ///< exposure of the point's frames
  int frames = 1;               ///< frames averaged into it
  const std::vector<double>* values = nullptr;
};

class TimeSeriesTable {
 public:
  /// `wl` is the channel's axis (rows); metadata as the wide tables of the
  /// multi-acquire saver carry it.
  TimeSeriesTable(std::string path, const std::vector<double>& wl, std::string serial, std::string model,
                  int pixels, std::string measurement_type, std::string y_unit);

  void append(const TimeSeriesColumn& column);
  /// Replaces the file with every column so far; returns its size. Throws
  /// bl::WriteError; the file on disk then keeps its previous content.
  long long write() const;

  int columns() const { return columns_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string serial_, model_, pixels_, measurement_type_, y_unit_;
  // Header rows (Name … Time), then the title row and one row per wavelength.
  std::vector<std::string> head_;
  std::string title_;
  std::vector<std::string> rows_;
  int columns_ = 0;
};

}  // namespace bl
