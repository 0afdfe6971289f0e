// NetDiscoverDialog: the modeless window that finds and connects network
// spectrometers. It only sends requests (local addresses, discovery,
// connect) through the manager; the answers come back as the manager's
// signals, and a connected spectrometer shows up in the main window's device
// list. Layout comes from net_discover_dialog.ui.
#pragma once

#include <QDialog>
#include <QMetaObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <memory>
#include <optional>

class QListWidgetItem;
class QTimer;

namespace Ui {
class NetDiscoverDialog;
}

namespace bl {

class AppManager;
class Prompter;

class NetDiscoverDialog : public QDialog {
  Q_OBJECT

 public:
  // Offered when the driver cannot be asked, and always among the addresses.
  static constexpr const char* DEFAULT_LOCAL_IP = "192.160.0.10";
  static constexpr int DEFAULT_PORT = 21441;
  // How long a connection request may stay unanswered before the status
  // line says so (the device may still join later; it is then reported).
  static constexpr int CONNECT_TIMEOUT_MS = 10000;

  // One entry of a discovery answer; absent values are empty, the port 0.
  struct NetDevice {
    QString serial;
    QString sp_ip;
    int sp_port = 0;
    QString status;
  };
  static NetDevice device_entry(const QVariant& entry);
  // "{sp_ip}:{port}    SN={serial}    [{status}]" with the port a double-click connects to.
  static QString device_text(const NetDevice& device);
  // The combo's addresses for a driver's list: distinct, trimmed, non-empty,
  // the default address among them, sorted as text.
  static QStringList local_address_list(const QStringList& ips);

  // `manager` may be null (the core is not built yet); message boxes go
  // through `prompter` (not owned; plain boxes when null).
  explicit NetDiscoverDialog(QWidget* parent = nullptr, AppManager* manager = nullptr,
                             Prompter* prompter = nullptr);
  ~NetDiscoverDialog() override;

  Ui::NetDiscoverDialog* form() const { return ui_.get(); }
  QString status_text() const;
  bool is_subscribed() const;

  void _refresh_local_ips();
  void _fill_local_ips(const QStringList& ips);
  void _on_discover();
  void _on_devices_found(const QVariantList& devices);
  void _on_connect_manual();
  void _on_device_double_clicked(QListWidgetItem* item);
  // A channel has joined (the manager's device_connected).
  void _on_device_connected(const QVariantMap& info);
  // A driver error while a connection request is waiting for its answer.
  void _on_driver_error(const QString& message);
  bool connect_pending() const { return pending_.has_value(); }
  void set_connect_timeout_ms(int ms);

 public slots:
  // Every way of closing ends here: the subscriptions end with it.
  void done(int result) override;

 private:
  void set_status(const QString& text);
  void warn(const QString& text);
  void unsubscribe();
  void send_connect(const QString& local_ip, int local_port, const QString& sp_ip, int sp_port);

  std::unique_ptr<Ui::NetDiscoverDialog> ui_;
  AppManager* manager_ = nullptr;
  Prompter* prompter_ = nullptr;
  std::unique_ptr<Prompter> own_prompter_;
  QMetaObject::Connection devices_conn_;
  QMetaObject::Connection ips_conn_;
  QMetaObject::Connection joined_conn_;
  QMetaObject::Connection error_conn_;
  // The address of the connection request that has not been answered yet.
  struct Pending {
    QString sp_ip;
    int sp_port = 0;
  };
  std::optional<Pending> pending_;
  QTimer* connect_timer_ = nullptr;
};

}  // namespace bl
