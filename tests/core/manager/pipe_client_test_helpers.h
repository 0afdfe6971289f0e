// A fake driver for the pipe client tests: a local socket server on its own
// thread that records every line it receives and sends what a test tells it.
#pragma once

#include <QString>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace bl::test
