/*
 * Polls a pipe client until all its listed devices have connected, a time-out passes or a signal
 * arrives, and words the stderr text for both time-out outcomes. The wait loop itself only reads
 * the client's state; handling Qt events between polls gives that state a chance to change. What
 * has connected by the deadline then decides between going on with some devices and reporting
 * none.
 */
#include "device_wait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <algorithm>
#include <iostream>
#include <set>

#include "interrupt.h"
#include "manager/pipe_client.h"

namespace blcli {

std::vector<std::string> missing_devices(const bl::PipeClient& client) {
  // A connected device is known by its serial; the list gives the serials
  // the driver offered.
  std::multiset<std::string> answered;
  for (const auto& [id, info] : client.device_infos()) answered.insert(info.serial);
  std::vector<std::string> missing;
  for (const bl::DeviceInfo& d : client.usb_devices()) {
    const auto it = answered.find(d.serial);
    if (it != answered.end()) {
      // Erasing by iterator removes one answer, not every equal serial: two listed devices that
      // share a serial and have both answered would otherwise leave the second reported as
      // missing.
      answered.erase(it);
      continue;
    }
    const std::string model = d.model.empty() ? "设备 " + std::to_string(d.index) : d.model;
    missing.push_back(d.serial.empty() ? model : model + "（" + d.serial + "）");
  }
  return missing;
}

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : "、") + n;
  return out;
}

std::string missing_devices_message(const bl::PipeClient& client, double timeout_s) {
  const auto missing = missing_devices(client);
  char secs[32];
  // %g drops trailing zeros: 10.0 reads "10" and 2.5 reads "2.5".
  std::snprintf(secs, sizeof secs, "%g", timeout_s);
  return std::string("在 ") + secs + " 秒内未连接的设备：" +
         (missing.empty() ? std::string("（设备列表未完整应答）") : join_names(missing)) + "；只用已连接的 " +
         std::to_string(client.connected_channels().size()) + " 个通道继续";
}

std::string no_device_message(const bl::PipeClient& client, double timeout_s) {
  char secs[32];
  std::snprintf(secs, sizeof secs, "%g", timeout_s);
  std::string text =
      std::string("在 ") + secs + " 秒内没有设备连接（管道 " + client.pipe_name().toStdString() + "）";
  const std::string cause = client.last_link_failure();
  if (!cause.empty()) text += "：驱动在应答，但与它的连接一再中断（" + cause + "）";
  return text;
}

DeviceWait wait_for_devices(const bl::PipeClient& client, double timeout_s) {
  QElapsedTimer since;
  since.start();
  while (true) {
    if (interrupt_signal()) return DeviceWait::interrupted;
    if (client.is_connected() && client.all_devices_connected()) return DeviceWait::all;
    // Tested after the connection check, so devices that finish connecting during the last sleep
    // still count as all.
    if (double(since.elapsed()) > timeout_s * 1000.0) break;
    QCoreApplication::processEvents();
    QThread::msleep(20);
  }
  if (client.is_connected() && !client.connected_channels().empty()) {
    std::cerr << missing_devices_message(client, timeout_s) << std::endl;
    return DeviceWait::some;
  }
  std::cerr << no_device_message(client, timeout_s) << std::endl;
  return DeviceWait::none;
}

}  // namespace blcli
