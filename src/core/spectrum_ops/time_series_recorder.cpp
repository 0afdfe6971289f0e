// The time-series recorder. Frames are offered on the caller's thread (the
// pipe reader), which only adds them into the open point; a writer thread of
// its own formats the finished points and puts them on disk, so a slow disk
// never holds up acquisition.
#include "spectrum_ops/time_series_recorder.h"

#include <spdlog/spdlog.h>

#include <QDir>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <QFileInfo>

#include "common/atomic_file.h"
#include "common/durable_file.h"
#include "common/error_text.h"
#include "common/errors.h"
#include "common/platform_runtime.h"
#include "common/rate_limiter.h"
#include "photometry/light_metrics.h"
#include "spectrum_ops/time_series_table.h"

namespace bl {

using namespace saver_detail;

namespace {

std::string seconds_text(double s) {
  // Whole seconds print without decimals, the rest with up to three.
  QString t = QString::number(s, 'f', 3);
  while (t.contains('.') && (t.endsWith('0') || t.endsWith('.'))) t.chop(1);
  return t.toStdString();
}

// Linear interpolation on an ascending axis; the caller checks the range.
double interpolate(const std::vector<double>& x, const std::vector<double>& y, double at) {
  const auto it = std::lower_bound(x.begin(), x.end(), at);
  const size_t hi = static_cast<size_t>(std::max<std::ptrdiff_t>(1, it - x.begin()));
  const size_t lo = hi - 1;
  const double span = x[hi] - x[lo];
  if (!(span > 0)) return y[lo];
  return y[lo] + (y[hi] - y[lo]) * (at - x[lo]) / span;
}

}  // namespace

void validate_time_series_config(const TimeSeriesConfig& c) {
  if (QString::fromStdString(c.output_dir).trimmed().isEmpty()) throw InvalidArgument("请先选择保存位置。");
  if (!std::isfinite(c.interval_s) || c.interval_s <= 0)
    throw InvalidArgument("采样间隔须大于 0 秒（当前为 " + seconds_text(c.interval_s) + " 秒）。");
  if (c.frames_per_point < 1) throw InvalidArgument("每点平均帧数须 ≥ 1。");
  if (c.duration_s) {
    if (!std::isfinite(*c.duration_s) || *c.duration_s <= 0) throw InvalidArgument("采集时长须大于 0 秒。");
    if (c.interval_s > *c.duration_s)
      throw InvalidArgument("采样间隔（" + seconds_text(c.interval_s) + " 秒）不能长于采集时长（" +
                            seconds_text(*c.duration_s) + " 秒）。");
  }
  if (c.point_count && *c.point_count < 1) throw InvalidArgument("采集点数须 ≥ 1。");
  if (c.points_per_file < 1) throw InvalidArgument("每个文件的点数须 ≥ 1。");
}

double time_series_trend_value(const TimeSeriesFrame& frame, double center, double band) {
  const double half = std::max(0.0, band) / 2.0;
  const double lo = center - half, hi = center + half;
  for (const TimeSeriesChannel& ch : frame) {
    const size_t n = std::min(ch.wl.size(), ch.intensities.size());
    if (n < 2) continue;
    const std::vector<double> x(ch.wl.begin(), ch.wl.begin() + static_cast<std::ptrdiff_t>(n));
    if (!(x.front() <= lo && hi <= x.back())) continue;
    const std::vector<double> y(ch.intensities.begin(),
                                ch.intensities.begin() + static_cast<std::ptrdiff_t>(n));
    if (half == 0) return interpolate(x, y, center);
    double area = 0.0;
    double px = lo, py = interpolate(x, y, lo);
    for (size_t i = static_cast<size_t>(std::upper_bound(x.begin(), x.end(), lo) - x.begin());
         i < n && x[i] < hi; ++i) {
      area += 0.5 * (y[i] + py) * (x[i] - px);
      px = x[i];
      py = y[i];
    }
    area += 0.5 * (interpolate(x, y, hi) + py) * (hi - px);
    return area;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

namespace {

// Grid times are multiples of the interval and carry its rounding: a frame a
// hair before its slot still belongs to it.
constexpr double kGridSlack = 1e-9;

// A point being averaged or waiting to be written.
struct Point {
  long long index = 0;
  double t_first = 0.0, t_last = 0.0;
  QDateTime stamp;
  int frames = 0;
  TimeSeriesFrame sum;           // channel sums, then means
  std::vector<int> per_channel;  // frames added per channel
};

struct ChannelParts {
  std::unique_ptr<TimeSeriesTable> table;
  int part = 0;
  long long size = 0;  // of the current part on disk
};

}  // namespace

std::pair<double, double> time_series_light_values(const TimeSeriesFrame& frame) {
  std::size_t at = frame.size();
  double best = 0.0;
  for (std::size_t i = 0; i < frame.size(); ++i) {
    const double span = visible_span_nm(frame[i].wl);
    if (span > best) {
      best = span;
      at = i;
    }
  }
  if (at >= frame.size()) return {NAN, NAN};
  try {
    const LightMetrics m = light_metrics(frame[at].wl, frame[at].intensities);
    return {m.illuminance_lux.value_or(NAN), m.cct_k.value_or(NAN)};
  } catch (const Error&) {
    return {NAN, NAN};  // no visible light in this point
  }
}

struct TimeSeriesRecorder::State {
  TimeSeriesConfig config;
  TimeSeriesClock clock;
  SaverFailureHandler on_failure;
  RateLimiter limiter;
  std::thread thread;

  mutable std::mutex mu;
  std::condition_variable cv;
  double start_s = 0.0;
  QDateTime start_wall;
  bool started = false;
  bool accepting = false;
  bool stop_requested = false;
  bool done = false;
  std::optional<Point> open;  // being averaged
  std::vector<Point> ready;   // finished, not yet written
  long long points_started = 0;
  double next_due = 0.0;  // seconds since the start
  double last_frame_s = 0.0;
  long long points_written = 0;
  long long files = 0;
  long long bytes = 0;     // size of the files on disk
  long long io_bytes = 0;  // written to get there
  std::string stop_reason;
  std::string external_reason;
  std::string error;
  std::deque<TrendPoint> trend;
  double end_elapsed = -1.0;

  // Writer thread only.
  std::map<int, ChannelParts> parts;
  std::string light_path;  // the light-metrics table, once it exists
  std::string light_text;  // its whole text
  bool multi_channel = false;

  double now() const { return clock.now_s() - start_s; }
  void run();
  void run_loop();
  // Writes the points; throws when a file cannot be written.
  void write_points(std::vector<Point>& points);
  // Replaces the light-metrics table with one more row per point.
  void write_light_table(const std::vector<Point>& points,
                         const std::vector<std::pair<double, double>>& light);
  void finish_open_point_locked();
  void take(const TimeSeriesFrame& frame, double t);
};

void TimeSeriesRecorder::State::take(const TimeSeriesFrame& frame, double t) {
  Point& p = *open;
  ++p.frames;
  p.t_last = t;
  for (const TimeSeriesChannel& ch : frame) {
    auto it = std::find_if(p.sum.begin(), p.sum.end(),
                           [&](const TimeSeriesChannel& s) { return s.channel_id == ch.channel_id; });
    if (it == p.sum.end()) {
      p.sum.push_back(ch);
      p.per_channel.push_back(1);
      continue;
    }
    const size_t k = static_cast<size_t>(it - p.sum.begin());
    // A channel whose frame is shorter adds only the samples it has; one
    // with more keeps the points of the first frame.
    const size_t n = std::min(it->intensities.size(), ch.intensities.size());
    for (size_t i = 0; i < n; ++i) it->intensities[i] += ch.intensities[i];
    ++p.per_channel[k];
  }
}

// Caller holds mu.
void TimeSeriesRecorder::State::finish_open_point_locked() {
  if (!open) return;
  Point p = std::move(*open);
  open.reset();
  for (size_t k = 0; k < p.sum.size(); ++k) {
    const double n = p.per_channel[k];
    if (n > 1)
      for (double& v : p.sum[k].intensities) v /= n;
  }
  std::sort(p.sum.begin(), p.sum.end(),
            [](const auto& a, const auto& b) { return a.channel_id < b.channel_id; });
  ready.push_back(std::move(p));
  cv.notify_all();
}

void TimeSeriesRecorder::State::write_points(std::vector<Point>& points) {
  const int per_file = std::max(1, config.points_per_file);
  // Replaces a part on disk; a file counts once it exists.
  auto commit = [&](ChannelParts& cp) {
    const long long size = cp.table->write();
    std::lock_guard lk(mu);
    io_bytes += size;
    if (cp.size == 0) ++files;
    bytes += size - cp.size;
    cp.size = size;
  };
  std::map<int, bool> touched;
  for (Point& p : points) {
    if (points_written == 0 && p.index == 1) multi_channel = p.sum.size() > 1;
    for (const TimeSeriesChannel& ch : p.sum) {
      ChannelParts& cp = parts[ch.channel_id];
      if (cp.table && cp.table->columns() >= per_file) {
        // The full part was written with its last point; a new one begins.
        if (touched[ch.channel_id]) commit(cp);
        touched[ch.channel_id] = false;
        cp.table.reset();
      }
      if (!cp.table) {
        ++cp.part;
        char serial[16];
        std::snprintf(serial, sizeof serial, "%04d", cp.part);
        std::string stem = start_wall.toString("yyyyMMddHHmm").toStdString() + "-TS-" + serial;
        if (multi_channel) stem += "-CH" + std::to_string(ch.channel_id);
        cp.table = std::make_unique<TimeSeriesTable>(
            unused_path(QString::fromStdString(config.output_dir), stem, ".csv"), ch.wl, ch.serial, ch.model,
            ch.pixels, config.measurement_type, config.y_unit);
        cp.size = 0;
      }
      const double t_mid = (p.t_first + p.t_last) / 2.0;
      cp.table->append(
          TimeSeriesColumn{p.index, p.stamp, t_mid, ch.integration_ms, p.frames, &ch.intensities});
      touched[ch.channel_id] = true;
    }
  }
  for (auto& [cid, was_touched] : touched) {
    if (!was_touched) continue;
    commit(parts[cid]);
  }
  std::vector<std::pair<double, double>> light(points.size(), {NAN, NAN});
  if (config.light_metrics) {
    for (std::size_t i = 0; i < points.size(); ++i) light[i] = time_series_light_values(points[i].sum);
    write_light_table(points, light);
  }
  std::lock_guard lk(mu);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Point& p = points[i];
    ++points_written;
    if (!p.sum.empty()) {
      trend.push_back(
          TrendPoint{p.index, (p.t_first + p.t_last) / 2.0,
                     time_series_trend_value(p.sum, config.trend_wavelength_nm, config.trend_band_nm),
                     light[i].first, light[i].second});
      if (trend.size() > kTrendKeep) trend.pop_front();
    }
  }
}

void TimeSeriesRecorder::State::write_light_table(const std::vector<Point>& points,
                                                  const std::vector<std::pair<double, double>>& light) {
  if (light_path.empty()) {
    const std::string stem = start_wall.toString("yyyyMMddHHmm").toStdString() + "-TS-light";
    light_path = unused_path(QString::fromStdString(config.output_dir), stem, ".csv");
    light_text = "Index,StampTime,Time_s,Illuminance_lx,CCT_K\r\n";
  }
  auto num = [](double v) {
    return std::isfinite(v) ? QString::number(v, 'g', 10).toStdString() : std::string("nan");
  };
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Point& p = points[i];
    light_text += std::to_string(p.index) + "," + p.stamp.toString("yyyy-MM-dd HH:mm:ss.zzz").toStdString() +
                  "," + num((p.t_first + p.t_last) / 2.0) + "," + num(light[i].first) + "," +
                  num(light[i].second) + "\r\n";
  }
  const bool first = !QFileInfo::exists(QString::fromStdString(light_path));
  write_file_atomic(light_path, light_text);
  std::lock_guard lk(mu);
  if (first) ++files;
}

void TimeSeriesRecorder::State::run() {
  name_current_thread("time-series");
  // The end of the writer thread: whatever fails ends the run with a reason
  // instead of the process, and stop() is not kept waiting.
  try {
    run_loop();
  } catch (const std::exception& e) {
    report_failure(on_failure, limiter, "thread", std::string("时序采集写入线程异常：") + e.what());
    std::lock_guard lk(mu);
    accepting = false;
    if (stop_reason.empty()) stop_reason = std::string("写入线程异常：") + e.what();
    done = true;
    cv.notify_all();
  }
}

void TimeSeriesRecorder::State::run_loop() {
  std::string reason;
  auto next_disk_check = std::chrono::steady_clock::time_point{};
  for (;;) {
    std::vector<Point> batch;
    bool ending = false;
    {
      std::unique_lock lk(mu);
      cv.wait_for(lk, std::chrono::milliseconds(50),
                  [&] { return stop_requested || !ready.empty() || !external_reason.empty(); });
      const double t = now();
      if (stop_requested) {
        reason = "用户停止";
      } else if (!external_reason.empty()) {
        reason = external_reason;
      } else if (config.point_count &&
                 points_written + static_cast<long long>(ready.size()) >= *config.point_count) {
        reason = "点数达到";
      } else if (config.duration_s && t >= *config.duration_s && !open) {
        reason = "时长到达";
      } else {
        // A due point that gets no frame: the frames have stopped coming.
        const double waiting_since = open ? last_frame_s : next_due;
        const bool due = open || !(config.duration_s && t >= *config.duration_s);
        if (due && t - waiting_since > config.frame_timeout_s)
          reason = "超过 " + seconds_text(config.frame_timeout_s) + " 秒未收到新帧";
      }
      if (!reason.empty()) {
        ending = true;
        accepting = false;
        // A point cut short keeps the frames it has: nothing taken is lost.
        finish_open_point_locked();
      }
      batch.swap(ready);
    }
    if (!ending && std::chrono::steady_clock::now() >= next_disk_check) {
      // The volume query costs far more than a point, so it runs at most every 200 ms.
      next_disk_check = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      if (disk_free_mb(config.output_dir) < config.disk_min_mb) {
        reason = "硬盘不足";
        ending = true;
        std::lock_guard lk(mu);
        accepting = false;
        finish_open_point_locked();
        for (Point& p : ready) batch.push_back(std::move(p));
        ready.clear();
      }
    }
    if (!batch.empty()) {
      try {
        write_points(batch);
      } catch (const std::exception& e) {
        // Every later write would fail the same way (a full disk, a folder
        // gone): the run ends, and the part on disk keeps the points it had.
        const std::string message = error_text(e);
        report_failure(on_failure, limiter, "write", "时序采集写入失败：" + message);
        std::lock_guard lk(mu);
        error = message;
        reason = kWriteFailed;
        ending = true;
        accepting = false;
        open.reset();
        ready.clear();
      }
    }
    if (ending) break;
  }
  std::lock_guard lk(mu);
  stop_reason = reason;
  end_elapsed = now();
  done = true;
  cv.notify_all();
}

TimeSeriesRecorder::TimeSeriesRecorder(TimeSeriesConfig config, TimeSeriesClock clock)
    : state_(std::make_shared<State>()) {
  state_->config = std::move(config);
  if (!clock.now_s) {
    const auto origin = std::chrono::steady_clock::now();
    clock.now_s = [origin] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - origin).count();
    };
  }
  if (!clock.wall) clock.wall = [] { return QDateTime::currentDateTime(); };
  state_->clock = std::move(clock);
}

TimeSeriesRecorder::~TimeSeriesRecorder() {
  // A destructor must not throw; what stop() would have reported is logged.
  try {
    if (state_->thread.joinable()) stop();
  } catch (const std::exception& e) {
    spdlog::error("时序采集写入线程结束时出错：{}", e.what());
  } catch (...) {
    spdlog::error("时序采集写入线程结束时出错");
  }
}

void TimeSeriesRecorder::set_failure_handler(SaverFailureHandler handler) {
  state_->on_failure = std::move(handler);
}

void TimeSeriesRecorder::start() {
  State& st = *state_;
  if (st.started) throw StateError("时序采集已在运行");
  validate_time_series_config(st.config);
  ensure_writable_dir(st.config.output_dir);
  std::lock_guard lk(st.mu);
  st.start_s = st.clock.now_s();
  st.start_wall = st.clock.wall();
  st.started = true;
  st.accepting = true;
  st.next_due = 0.0;
  st.last_frame_s = 0.0;
  auto keep = state_;
  st.thread = std::thread([keep] { keep->run(); });
}

bool TimeSeriesRecorder::wants_frame() const {
  const State& st = *state_;
  std::lock_guard lk(st.mu);
  if (!st.accepting) return false;
  if (st.open) return true;
  const double t = st.now();
  if (t < st.next_due - kGridSlack) return false;
  if (st.config.duration_s && t >= *st.config.duration_s) return false;
  return !(st.config.point_count && st.points_started >= *st.config.point_count);
}

bool TimeSeriesRecorder::offer(const TimeSeriesFrame& frame) {
  if (frame.empty()) return false;
  State& st = *state_;
  std::lock_guard lk(st.mu);
  if (!st.accepting) return false;
  const double t = st.now();
  if (!st.open) {
    if (t < st.next_due - kGridSlack) return false;
    if (st.config.duration_s && t >= *st.config.duration_s) return false;
    if (st.config.point_count && st.points_started >= *st.config.point_count) return false;
    Point p;
    p.index = ++st.points_started;
    p.t_first = t;
    p.stamp = st.clock.wall();
    st.open = std::move(p);
    // Points keep to the grid of the interval; a point that came late does
    // not push the later ones, and slots already past are skipped.
    st.next_due = (std::floor(t / st.config.interval_s + 1e-9) + 1.0) * st.config.interval_s;
  }
  st.take(frame, t);
  st.last_frame_s = t;
  if (st.open->frames >= st.config.frames_per_point) st.finish_open_point_locked();
  return true;
}

void TimeSeriesRecorder::fail(const std::string& reason) {
  State& st = *state_;
  std::lock_guard lk(st.mu);
  if (st.done || !st.external_reason.empty()) return;
  st.external_reason = reason.empty() ? std::string("外部停止") : reason;
  st.cv.notify_all();
}

Json TimeSeriesRecorder::stop() {
  State& st = *state_;
  if (st.thread.joinable()) {
    std::unique_lock lk(st.mu);
    st.stop_requested = true;
    st.cv.notify_all();
    // The writer finishes the points it has; a stuck disk must not hang the
    // caller for ever: after 8 s the thread is left to end by itself.
    const bool ended = st.cv.wait_for(lk, std::chrono::seconds(8), [&] { return st.done; });
    lk.unlock();
    if (ended)
      st.thread.join();
    else
      st.thread.detach();
  }
  std::lock_guard lk(st.mu);
  const double elapsed = st.started ? (st.end_elapsed >= 0 ? st.end_elapsed : st.now()) : 0.0;
  return Json{{"points", st.points_written},
              {"files", st.files},
              {"bytes", st.bytes},
              {"io_bytes", st.io_bytes},
              {"elapsed_s", round_to(elapsed, 1)},
              {"stop_reason", st.stop_reason.empty() ? std::string("用户停止") : st.stop_reason},
              {"error", st.error}};
}

bool TimeSeriesRecorder::is_running() const {
  std::lock_guard lk(state_->mu);
  return state_->started && !state_->done;
}

Json TimeSeriesRecorder::progress() const {
  const State& st = *state_;
  const double free_mb = round_to(disk_free_mb(st.config.output_dir), 1);
  std::lock_guard lk(st.mu);
  const double elapsed = st.started ? (st.end_elapsed >= 0 ? st.end_elapsed : st.now()) : 0.0;
  Json out{{"points", st.points_written},
           {"files", st.files},
           {"bytes", st.bytes},
           {"elapsed_s", round_to(elapsed, 1)},
           {"stop_reason", st.done ? st.stop_reason : std::string()}};
  // An unknown free space (the query failed) is left out rather than shown as a number.
  if (std::isfinite(free_mb)) out["disk_free_mb"] = free_mb;
  return out;
}

std::vector<TrendPoint> TimeSeriesRecorder::trend_since(long long after) const {
  std::lock_guard lk(state_->mu);
  std::vector<TrendPoint> out;
  for (const TrendPoint& p : state_->trend)
    if (p.index > after) out.push_back(p);
  return out;
}

}  // namespace bl
