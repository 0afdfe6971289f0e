// The running window's answers to the control interface: each request is
// carried out the way the window's own buttons do it (start, stop, single,
// snapshot, view modes), so a script and a user see and cause the same
// states. Composed by start-up beside the window; it only uses the window's
// operations and the manager, never a panel's insides.
#pragma once

#include <QObject>
#include <QPointer>
#include <memory>

#include "control_server.h"

namespace bl {

class AppManager;
class MainWindow;

class WindowControl : public QObject {
  Q_OBJECT

 public:
  WindowControl(MainWindow* window, AppManager* manager, QObject* parent = nullptr);
  ~WindowControl() override;

  /// Serves on the name that belongs to the driver pipe `pipe_name`. False
  /// with the reason when the socket cannot be opened.
  bool listen(const QString& pipe_name, QString* error);
  ControlServer& server() { return server_; }
  /// Where `save` may write: the configured save folder, else the data folder.
  QString data_folder() const;

 private:
  void handle(const control::Request& r, ControlServer::Reply reply);
  Json status() const;
  Json devices() const;
  Json color(const Json& args) const;
  Json snapshot();
  Json save(const Json& args);
  void set_mode(const Json& args);
  void single(ControlServer::Reply reply);
  void dark_update(const Json& args, ControlServer::Reply reply);

  MainWindow* window_;
  AppManager* manager_;
  ControlServer server_;
  long long frame_seq_ = 0;
};

}  // namespace bl
