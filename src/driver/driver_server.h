// The control server: one client, newline-delimited JSON commands and events.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QTimer>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "driver_options.h"
#include "sim_device.h"
#include "tec_sim.h"

namespace bl::driver {

using Json = nlohmann::ordered_json;

// Channel ids of network devices start here, as the application expects.
inline constexpr int NET_CHANNEL_BASE = 100;
inline constexpr int NET_DEFAULT_PORT = 21441;
inline constexpr const char* NET_DEVICE_IP = "127.0.0.2";

class DriverServer : public QObject {
  Q_OBJECT
 public:
  explicit DriverServer(const DriverOptions& opts, QObject* parent = nullptr);
  ~DriverServer() override;

  // Starts listening; refuses when another driver already serves the name.
  bool listen(QString& error);
  QString full_server_name() const { return server_.fullServerName(); }

  // A bench command of the operator: "light off" / "light on" (a shutter for
  // every device), "source S" (another lamp in front of the fibre), "net
  // off" / "net on", and on the Raman bench "sample S", "laser on" / "laser
  // off". Returns an empty text when applied, else why not.
  std::string apply_bench_command(const std::string& line);

 private:
  struct Channel {
    std::unique_ptr<SimDevice> dev;
    std::unique_ptr<TecSim> tec;  // only for devices with a cooler
    int channel_id = 0;
    bool network = false;
    bool connected = false;
    double integration_ms = 100.0;
    bool continuous = false;
    double next_due = 0.0;  // ms on clock_
    int singles = 0;        // single exposures still to deliver
    double single_due = 0.0;
    long long seq = 0;
    bool unplugged = false;  // bench "net off": exposures are lost on the way
  };

  void on_new_connection();
  void on_ready_read();
  void on_client_gone();
  void on_tick();

  void handle_line(QByteArray line);
  void handle_command(const Json& cmd);
  void send_event(const Json& ev);
  void write_line(const QByteArray& line);
  void emit_frame(Channel& ch);
  void drop_client_midframe(const QByteArray& line);
  void reset_session();
  void reschedule();

  double now_ms() const;
  SourceKind source_of(const Channel& ch) const;
  // Share of an exposure of this length, ending now, that saw the light.
  double lit_share(double integration_ms) const;
  double exposure_period(const Channel& ch) const;
  double first_exposure_due(const Channel& ch) const;
  void start_stream(Channel& ch);
  void arm_single(Channel& ch);
  Channel* find_channel(int channel_id);
  Channel* tec_channel(const Json& cmd, std::string& why);
  Json connected_event(const Channel& ch) const;
  void send_error(const std::string& message);

  DriverOptions opts_;
  QLocalServer server_;
  QLocalSocket* client_ = nullptr;
  QByteArray inbuf_;
  std::vector<Channel> usb_;
  Channel net_;
  int trigger_mode_ = 0;
  QTimer tick_;
  QElapsedTimer clock_;
  double epoch_base_ms_ = 0.0;
  long long frames_on_conn_ = 0;
  unsigned garbage_step_ = 0;
  std::vector<int> counts_;
  std::string line_buf_;
  RamanSample bench_sample_ = RamanSample::Silicon;
  bool bench_laser_on_ = true;
  SourceKind bench_source_ = SourceKind::Halogen;
  bool light_on_ = true;
  double light_changed_ms_ = -1e300;  // on clock_
  std::uint64_t bench_changes_ = 0;
};

}  // namespace bl::driver
