// Background poll of the pipe client's cached connection state: reports the
// list of connected channels whenever it changes. Reads cached state only, so
// it never causes driver traffic.
#pragma once

#include <QMetaType>
#include <QThread>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace bl {

class PipeClient;

// One connected channel as shown in the device list.
struct DeviceEntry {
  std::string serial;
  std::string model;
  int channel_id = 0;
  bool operator==(const DeviceEntry&) const = default;
};
using DeviceList = std::vector<DeviceEntry>;

class DevicePollingThread : public QThread {
  Q_OBJECT

 public:
  static constexpr int POLL_STEPS = 20;  // 20 × 0.1 s = 2.0 s between polls
  static constexpr int STEP_MS = 100;
  static constexpr int STOP_WAIT_MS = 3000;

  // Polls every `period_ms` (rounded to whole steps).
  explicit DevicePollingThread(std::shared_ptr<PipeClient> pipe_client, QObject* parent = nullptr,
                               int period_ms = POLL_STEPS * STEP_MS);
  ~DevicePollingThread() override;

  void pause() { paused_ = true; }
  void resume() { paused_ = false; }
  bool is_paused() const { return paused_; }
  // The next poll reports its list even when unchanged: the window learned
  // of a change itself (while polling was paused) and must hear the truth.
  void resync() { resync_ = true; }
  // Ends the loop and waits up to 3000 ms for it.
  void stop();

  // The device list from the pipe client's cached state; empty on any failure.
  static DeviceList query(const PipeClient* pipe_client);

 signals:
  void devices_changed(bl::DeviceList devices);

 protected:
  void run() override;

 private:
  std::shared_ptr<PipeClient> pipe_client_;
  int steps_ = POLL_STEPS;
  std::atomic<bool> running_{true};
  std::atomic<bool> paused_{false};
  std::atomic<bool> resync_{false};
  DeviceList last_;
};

}  // namespace bl

Q_DECLARE_METATYPE(bl::DeviceList)
