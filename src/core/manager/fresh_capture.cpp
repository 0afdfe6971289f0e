// Fresh raw captures for every connected channel, driven by single exposures
// or taken from the running stream.
#include "manager/fresh_capture.h"

#include <spdlog/spdlog.h>
#include <QElapsedTimer>
#include <QThread>
#include <algorithm>
#include <cmath>

#include "common/errors.h"
#include "manager/app_manager.h"
#include "manager/pipe_client.h"

namespace bl {

namespace {

constexpr unsigned long STEP_MS = 10;

std::string channel_names(const std::vector<int>& ids) {
  std::string out;
  for (int id : ids) out += (out.empty() ? "" : "、") + std::string("CH") + std::to_string(id);
  return out;
}

}  // namespace

double fresh_capture_timeout_ms(double longest_integration_ms, int frames) {
  // One exposure of every channel per round, the first one of a running
  // stream discarded, plus the driver's and the pipe's latency.
  const double per_round = 2.0 * std::max(1.0, longest_integration_ms) + 300.0;
  return 2000.0 + per_round * double(std::max(1, frames) + 1);
}

RawCapture capture_fresh(AppManager& manager, const FreshCaptureOptions& o) {
  // Without a driver link (frames handed to the manager by its owner) the
  // capture takes every channel of the frames that come from now on.
  const auto pc = manager.pipe_client();
  const std::vector<int> channels = pc ? pc->connected_channels() : std::vector<int>{};
  if (pc && channels.empty()) throw Error("采集" + o.what + "失败：没有已连接的光谱仪");
  double longest = 100.0;
  if (pc) {
    longest = 0.0;
    for (int ch : channels) longest = std::max(longest, pc->commanded_integration_ms(ch));
  }
  const int frames = std::max(1, o.frames);
  const double timeout = fresh_capture_timeout_ms(longest, frames);
  const bool streaming = !pc || pc->is_acquiring();

  const unsigned id = manager.start_fresh_capture(frames, o.as_dark);
  // Single exposures one round at a time: a round that is asked for before
  // the slowest channel delivered the last one would be overwritten by the
  // faster channels before it can be paired with the slow one.
  int rounds = 0;
  QElapsedTimer since_round;
  auto ask = [&] {
    try {
      pc->acquire_single();
    } catch (const std::exception& e) {
      spdlog::warn("single acquisition not requested: {}", e.what());
    }
    ++rounds;
    since_round.start();
  };
  if (!streaming) ask();

  QElapsedTimer clock;
  clock.start();
  for (;;) {
    if (o.pump) o.pump();
    if (auto done = manager.take_capture(id)) return std::move(*done);
    if (o.cancelled && o.cancelled()) {
      manager.cancel_dark_capture();
      throw Error("已取消");
    }
    if (pc && !pc->is_connected()) {
      manager.cancel_dark_capture();
      throw Error("采集" + o.what + "失败：与驱动的连接已断开");
    }
    const std::map<int, int> got = manager.capture_progress();
    auto count = [&](int ch) {
      const auto it = got.find(ch);
      return it == got.end() ? 0 : it->second;
    };
    if (!streaming) {
      const bool round_done =
          std::all_of(channels.begin(), channels.end(), [&](int ch) { return count(ch) >= rounds; });
      // A single lost on the way is asked for again after a generous wait.
      const bool stuck = double(since_round.elapsed()) > 2.0 * longest + 1000.0;
      if ((round_done || stuck) && rounds < frames + 3) ask();
    }
    if (double(clock.elapsed()) > timeout) {
      manager.cancel_dark_capture();
      std::vector<int> missing;
      for (int ch : channels)
        if (count(ch) < frames) missing.push_back(ch);
      throw Error("采集" + o.what + "超时：" + std::to_string(std::lround(timeout / 1000.0)) + " 秒内" +
                  (missing.empty() ? std::string("没有") : channel_names(missing)) +
                  " 未送来足够的新光谱（每个通道需 " + std::to_string(frames) +
                  " 帧）。请确认所有光谱仪均已连接并在出光，然后重试。");
    }
    QThread::msleep(STEP_MS);
  }
}

}  // namespace bl
