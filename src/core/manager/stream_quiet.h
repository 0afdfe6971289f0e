// Waiting until a stopped stream has really stopped: after `continuous_stop`
// the driver may still deliver the exposure in flight and lines already on
// the socket. Whoever asks for a fresh frame next (the setup wizard, the
// CLI's setup, a restart) waits until the connection has been silent for one
// exposure plus a margin, so no leftover of the old stream is taken for it.
#pragma once

#include <functional>

namespace bl {

class PipeClient;

// Silence beyond the longest exposure that counts as "stopped".
inline constexpr double STOP_QUIET_MARGIN_MS = 150.0;

// The silence to wait for: the longest commanded integration time of the
// connected channels plus the margin.
double stop_quiet_ms(const PipeClient& client);

// A bound for the wait: a driver that keeps streaming must not hang the caller.
double stop_quiet_timeout_ms(double quiet_ms);

// Returns true once no `spectrum` line has arrived for `quiet_ms`, false when
// `timeout_ms` passed first. `pump` runs between checks (the GUI processes
// its events there); the wait polls at most every 20 ms.
bool wait_until_stream_quiet(const PipeClient& client, double quiet_ms, double timeout_ms,
                             const std::function<void()>& pump = {});

// stop_quiet_ms and its timeout together.
bool wait_until_stopped(const PipeClient& client, const std::function<void()>& pump = {});

}  // namespace bl
