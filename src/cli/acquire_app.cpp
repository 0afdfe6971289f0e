/*
 * Records frames from an already running window by sending it commands over a pipe and writing
 * each frame event as one line to the sink. Arguments are checked before the window is contacted,
 * so a bad one returns 2 without touching it. Acquisition is started only if it was idle, and the
 * loop then runs until the frame count, an interrupt, a stop by the window or a timeout ends it.
 * Each of those exits passes through the same unsubscribe, stop and finish steps, while an
 * exception returns 1 instead.
 */
#include "acquire_app.h"

#include <QElapsedTimer>
#include <QStringList>
#include <iostream>

#include "app_link.h"
#include "cli_registry.h"
#include "common/error_text.h"
#include "common/errors.h"
#include "frame_sink.h"
#include "interrupt.h"
#include "manager/control_protocol.h"
#include "manager/pipe_client.h"

namespace blcli {

namespace {

using bl::Json;

// Exit code when no frame arrives in time, as for the driver path.
constexpr int kExitNoFrames = 3;

// The window decides how frames are processed; options that would configure
// a pipeline of our own have no meaning here.
const char* const kDriverOnly[] = {"--launch-driver",
                                   "--integration",
                                   "--avg",
                                   "--bg",
                                   "--dark",
                                   "--dark-capture",
                                   "--smooth",
                                   "--noise-capture",
                                   "--noise-sigma-k",
                                   "--noise-rolling",
                                   "--drift-ref",
                                   "--multi-acquire",
                                   "--per-file",
                                   "--disk-min-mb",
                                   "--auto-integration",
                                   "--irr",
                                   "--irr-on",
                                   "--stitch",
                                   "--raman-laser",
                                   "--raman-si-frame",
                                   "--settings",
                                   "--net-connect",
                                   "--net-port",
                                   "--net-local"};

}  // namespace

int run_acquire_from_app(const std::vector<std::string>& args) {
  // A negative count means no limit, and the loop condition relies on that. The check below keeps
  // a user from entering one.
  long long frames = -1;
  double rate = bl::control::DEFAULT_FRAME_EVENT_HZ, timeout_s = 10.0;
  try {
    for (const char* opt : kDriverOnly) {
      if (has_flag(args, opt) || !opt_value(args, opt).empty())
        throw bl::InvalidArgument(std::string("--app 与 ") + opt + " 不能同时使用（处理设置由窗口决定）");
    }
    if (!opt_value(args, "--frames").empty()) {
      const double n = number_arg(opt_value(args, "--frames"), "--frames");
      // The round trip through an integer exposes fractions: 2.5 becomes 2 and no longer matches,
      // while 3.0 passes.
      if (n < 1 || n != static_cast<double>(static_cast<long long>(n)))
        throw bl::InvalidArgument("参数 --frames 必须是正整数：" + opt_value(args, "--frames"));
      frames = static_cast<long long>(n);
    }
    rate = number_arg(opt_value(args, "--rate", "10"), "--rate");
    if (rate < 0.1 || rate > bl::control::MAX_FRAME_EVENT_HZ)
      throw bl::InvalidArgument("参数 --rate 必须在 0.1 ~ 50 之间：" + opt_value(args, "--rate"));
    timeout_s = number_arg(opt_value(args, "--timeout", "10"), "--timeout");
    // Written as a negation so that NaN is refused as well.
    if (!(timeout_s > 0))
      throw bl::InvalidArgument("参数 --timeout 必须大于 0：" + opt_value(args, "--timeout"));
  } catch (const bl::InvalidArgument& e) {
    std::cerr << e.what() << '\n';
    return 2;
  }

  // Installed before acquisition can be started, so an interrupt during recording is noticed by
  // the loop and the window is still unsubscribed and stopped.
  catch_interrupts();
  try {
    AppLink link(AppLink::pipe_of(args));
    FrameSink sink(opt_value(args, "--out"));
    // Remembered so that the end of this run stops acquisition only if this run started it; a
    // window that was already measuring carries on.
    const bool was_acquiring = link.call("status").value("acquiring", false);
    if (!was_acquiring) link.call("start");
    link.call("subscribe", Json{{"event", "frame"}, {"rate_hz", rate}});
    long long written = 0;
    int rc = 0;
    QElapsedTimer since_frame;
    since_frame.start();
    while (frames < 0 || written < frames) {
      if (const int sig = interrupt_signal()) {
        rc = interrupt_exit_code(sig);
        break;
      }
      // The bounded wait brings the loop back to the interrupt and timeout checks even when the
      // window sends nothing.
      auto ev = link.next_event(200);
      if (!ev) {
        // The limit applies to the gap since the last frame, not to the whole recording. With a
        // timeout of 10, the run gives up after 10000 ms without a frame, however many came
        // before.
        if (since_frame.elapsed() >= static_cast<qint64>(timeout_s * 1000)) {
          std::cerr << "窗口在 " << timeout_s << " 秒内没有发来光谱" << std::endl;
          rc = kExitNoFrames;
          break;
        }
        continue;
      }
      const std::string name = ev->value("event", "");
      if (name == "frame") {
        sink.write_line(bl::control::to_line((*ev)["data"]));
        ++written;
        // Only frames restart the clock; other events leave it running.
        since_frame.restart();
      } else if (name == "acquisition_stopped") {
        std::cerr << "窗口停止了采集" << std::endl;
        // Leaves rc at 0, so the count check after the loop decides the result.
        break;
      } else if (name == "error") {
        std::cerr << "窗口报告：" << (*ev)["data"].value("message", "") << std::endl;
      }
    }
    link.call("unsubscribe");
    if (!was_acquiring) link.call("stop");
    sink.finish();
    // A run that ended early without another code counts as missing frames: 40 of 100 gives 3.
    // Without --frames the count is negative and the result stays 0.
    if (rc == 0 && frames > 0 && written < frames) rc = kExitNoFrames;
    return rc;
  } catch (const std::exception& e) {
    std::cerr << bl::error_text(e) << std::endl;
    return 1;
  }
}

}  // namespace blcli
