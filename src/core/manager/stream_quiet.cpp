// Waiting for the silence after a stop.
#include "manager/stream_quiet.h"

#include <QElapsedTimer>
#include <QThread>
#include <algorithm>
#include <cmath>

#include "manager/pipe_client.h"

namespace bl {

double stop_quiet_ms(const PipeClient& client) {
  double longest = 0.0;
  for (int ch : client.connected_channels()) longest = std::max(longest, client.commanded_integration_ms(ch));
  // Reached when no channel is connected or none has a positive commanded time.
  if (longest <= 0.0) longest = client.global_integration_ms();
  return longest + STOP_QUIET_MARGIN_MS;
}

double stop_quiet_timeout_ms(double quiet_ms) {
  // The 2000 ms floor holds up to a quiet time of 500 ms; 550 ms gives 2100 ms.
  return std::max(2000.0, 2.0 * quiet_ms + 1000.0);
}

bool wait_until_stream_quiet(const PipeClient& client, double quiet_ms, double timeout_ms,
                             const std::function<void()>& pump) {
  QElapsedTimer clock;
  clock.start();
  while (true) {
    // Tested before the timeout, so an already quiet stream returns true without sleeping, even
    // with a timeout of zero.
    const double silent = client.ms_since_last_spectrum();
    if (silent >= quiet_ms) return true;
    if (double(clock.elapsed()) >= timeout_ms) return false;
    if (pump) pump();
    const double left = std::min(quiet_ms - silent, timeout_ms - double(clock.elapsed()));
    // The pump may have used up the time left; the clamp then sleeps 1 ms instead of converting a
    // negative number to unsigned.
    QThread::msleep(static_cast<unsigned long>(std::clamp(std::ceil(left), 1.0, 20.0)));
  }
}

bool wait_until_stopped(const PipeClient& client, const std::function<void()>& pump) {
  const double quiet = stop_quiet_ms(client);
  return wait_until_stream_quiet(client, quiet, stop_quiet_timeout_ms(quiet), pump);
}

}  // namespace bl
