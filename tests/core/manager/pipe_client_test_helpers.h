// A fake driver for the pipe client tests: a local socket server on its own
// thread that records every line it receives and sends what a test tells it.
#pragma once

#include <QString>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "manager/pipe_client.h"

namespace bl::test {

struct ReceivedLine {
  int connection = 0;  // 1 for the first client connection, 2 for the next, …
  std::string line;
  std::chrono::steady_clock::time_point at;
};

class FakeDriver {
 public:
  FakeDriver();
  ~FakeDriver();
  FakeDriver(const FakeDriver&) = delete;
  FakeDriver& operator=(const FakeDriver&) = delete;

  // Absolute socket path: unique per instance, so tests never share a server.
  const QString& name() const { return name_; }

  // Sends one line (a line feed is appended) to the current client.
  void send_line(const std::string& line);
  // Sends bytes exactly as given.
  void send_raw(const std::string& bytes);
  // Closes the current client connection after everything sent before it.
  void drop_client();

  std::vector<ReceivedLine> received() const;
  std::vector<std::string> lines(int connection = 0) const;  // 0: every connection
  int connections() const { return connections_.load(); }
  bool client_connected() const { return client_connected_.load(); }

  // Waits until `count` lines equal to `line` have arrived.
  bool wait_for_line(const std::string& line, int count = 1, int timeout_ms = 5000) const;

 private:
  void run();

  struct Outgoing {
    bool drop = false;
    std::string bytes;
  };

  QTemporaryDir dir_;
  QString name_;
  std::unique_ptr<QThread> thread_;
  std::atomic<bool> quit_{false};
  std::atomic<bool> listening_{false};
  std::atomic<int> connections_{0};
  std::atomic<bool> client_connected_{false};
  mutable std::mutex mu_;
  std::vector<Outgoing> out_;
  std::vector<ReceivedLine> received_;
};

// Polls `pred` every 2 ms until it holds or the timeout passes.
bool wait_until(const std::function<bool()>& pred, int timeout_ms = 5000);

// Delays short enough that a test never waits out a reconnection.
inline PipeClientTiming fast_timing() {
  PipeClientTiming t;
  t.reconnect_delay_s = 0.02;
  return t;
}

// A steady clock that moves only when the test says so. The client's reader
// loop reads it on every round while something is due, so a test can wait
// for the loop to have looked at the new time instead of sleeping.
class ManualClock {
 public:
  PipeClientTiming timing() {
    PipeClientTiming t = fast_timing();
    t.now = [this] {
      reads_.fetch_add(1);
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns_.load()));
    };
    return t;
  }
  void advance(double seconds) { ns_.fetch_add(static_cast<std::int64_t>(seconds * 1e9)); }
  // True once the clock has been read `n` more times than when this was called.
  bool wait_reads(int n, int timeout_ms = 5000) const {
    const long long until = reads_.load() + n;
    return wait_until([&] { return reads_.load() >= until; }, timeout_ms);
  }

 private:
  std::atomic<std::int64_t> ns_{std::int64_t(1000) * 1000 * 1000 * 1000};  // far from zero, like a real one
  std::atomic<long long> reads_{0};
};

}  // namespace bl::test
