/*
 * Runs a local socket server on a worker thread so that tests can play the driver's side of the
 * pipe. Test threads only add entries to out_ and read received_, both under mu_, while run()
 * alone touches the sockets. Its loop serves one client at a time, writes the queued entries in
 * order, then splits what came in into lines. Waits in the loop are bounded, so quit_ is noticed
 * soon and the destructor can join the thread.
 */
#include "pipe_client_test_helpers.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <algorithm>
#include <memory>

namespace bl::test {

bool wait_until(const std::function<bool()>& pred, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

FakeDriver::FakeDriver() : name_(dir_.filePath(QStringLiteral("driver.sock"))) {
  // A QThread, not a std::thread: the server's socket notifier insists on one.
  thread_.reset(QThread::create([this] { run(); }));
  thread_->start();
  wait_until([this] { return listening_.load(); }, 10000);
}

FakeDriver::~FakeDriver() {
  quit_ = true;
  thread_->wait();
}

void FakeDriver::send_line(const std::string& line) {
  send_raw(line + "\n");
}

void FakeDriver::send_raw(const std::string& bytes) {
  std::lock_guard lk(mu_);
  out_.push_back({false, bytes});
}

void FakeDriver::drop_client() {
  std::lock_guard lk(mu_);
  out_.push_back({true, {}});
}

std::vector<ReceivedLine> FakeDriver::received() const {
  std::lock_guard lk(mu_);
  return received_;
}

// Returns a copy, so callers can scan it without holding mu_. Connection numbers start at 1, which
// leaves 0 free to mean no filter.
std::vector<std::string> FakeDriver::lines(int connection) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& r : received_)
    if (connection == 0 || r.connection == connection) out.push_back(r.line);
  return out;
}

bool FakeDriver::wait_for_line(const std::string& line, int count, int timeout_ms) const {
  return wait_until(
      [&] {
        const auto all = lines();
        return std::count(all.begin(), all.end(), line) >= count;
      },
      timeout_ms);
}

void FakeDriver::run() {
  QLocalServer server;
  server.listen(name_);
  listening_ = true;
  std::unique_ptr<QLocalSocket> client;
  std::string rx;
  int conn = 0;

  // Keeps an unfinished line in rx until its line feed arrives: "ab\ncd" records "ab" and leaves
  // "cd" for the next read.
  auto take_lines = [&] {
    if (!client) return;
    const QByteArray data = client->readAll();
    rx.append(data.constData(), size_t(data.size()));
    size_t pos;
    while ((pos = rx.find('\n')) != std::string::npos) {
      std::lock_guard lk(mu_);
      received_.push_back({conn, rx.substr(0, pos), std::chrono::steady_clock::now()});
      rx.erase(0, pos + 1);
    }
  };
  auto close_client = [&] {
    take_lines();
    client->abort();
    client.reset();
    client_connected_ = false;
    // Half a line from this client must not become the start of the next client's first line.
    rx.clear();
  };

  while (!quit_) {
    if (!client) {
      if (server.waitForNewConnection(5)) {
        client.reset(server.nextPendingConnection());
        if (client) {
          client->setParent(nullptr);
          conn = ++connections_;
          client_connected_ = true;
        }
      }
      // Entries in out_ stay queued until a client is there to take them.
      continue;
    }
    std::vector<Outgoing> batch;
    {
      std::lock_guard lk(mu_);
      batch.swap(out_);
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      if (batch[i].drop) {
        client->waitForBytesWritten(1000);
        close_client();
        // What was queued after the drop goes to the next connection.
        std::lock_guard lk(mu_);
        // With A, drop, B queued, A is written, the client is closed, and B returns to the front,
        // ahead of anything queued meanwhile.
        out_.insert(out_.begin(), batch.begin() + long(i) + 1, batch.end());
        break;
      }
      client->write(batch[i].bytes.data(), qint64(batch[i].bytes.size()));
      client->flush();
    }
    if (!client) continue;
    if (client->bytesToWrite() > 0) client->waitForBytesWritten(5);
    if (client->bytesAvailable() <= 0) client->waitForReadyRead(5);
    take_lines();
    if (client->state() != QLocalSocket::ConnectedState && client->bytesAvailable() <= 0) close_client();
  }
  if (client) close_client();
}

}  // namespace bl::test
