/*
 * Polls the pipe client for its connected channels on a thread of its own and signals the list
 * when it differs from the last one sent. run() takes a list from query(), compares it with last_
 * and then sleeps in short steps. Pause, resync and stop requests come in from other threads
 * through atomic flags.
 */
#include "device_polling_thread.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "manager/pipe_client.h"

namespace bl {

DevicePollingThread::DevicePollingThread(std::shared_ptr<PipeClient> pipe_client, QObject* parent,
                                         int period_ms)
    : QThread(parent), pipe_client_(std::move(pipe_client)), steps_(std::max(1, period_ms / STEP_MS)) {
  // Lets a queued connection carry the list to a receiver in another thread.
  qRegisterMetaType<bl::DeviceList>("bl::DeviceList");
}

DevicePollingThread::~DevicePollingThread() {
  stop();
  if (isRunning()) wait();  // never destroy a running thread
}

void DevicePollingThread::stop() {
  running_ = false;
  if (isRunning()) wait(STOP_WAIT_MS);
}

DeviceList DevicePollingThread::query(const PipeClient* pc) {
  DeviceList out;
  if (!pc) return out;
  try {
    if (!pc->is_running()) return out;
    for (int cid : pc->connected_channels()) {
      const ChannelDeviceInfo info = pc->get_device_info(cid);
      // Without serial, model and pixel count the entry is named after its id: channel 3 shows as
      // 通道3.
      const bool has_record = !info.serial.empty() || !info.model.empty() || info.pixels > 0;
      DeviceEntry e;
      e.serial = info.serial;
      e.model = has_record ? info.model : "通道" + std::to_string(cid);
      e.channel_id = cid;
      out.push_back(std::move(e));
    }
  } catch (const std::exception& e) {
    // The polling thread must go on; an unreadable list counts as empty once.
    spdlog::warn("读取设备列表失败：{}", e.what());
    return {};
  }
  return out;
}

void DevicePollingThread::run() {
  while (running_) {
    if (!paused_) {
      DeviceList now = query(pipe_client_.get());
      // exchange() stands first, so a pending resync is used up even when the list has changed
      // anyway.
      if (resync_.exchange(false) || now != last_) {
        last_ = now;
        emit devices_changed(std::move(now));
      }
    }
    // Sleeping in 100 ms slices lets stop() end a 2 s wait within about one slice.
    for (int i = 0; i < steps_ && running_; ++i) msleep(STEP_MS);
  }
}

}  // namespace bl
