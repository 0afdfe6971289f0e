// brightlane-cli status --app: what the running window shows — acquisition,
// view, list and devices — as one JSON object, without taking the
// instrument away from the window.
#include <iostream>

#include "app_link.h"
#include "cli_registry.h"
#include "common/errors.h"
#include "stdout_writer.h"

namespace {

int run_status(const std::vector<std::string>& args) {
  try {
    if (!blcli::has_flag(args, "--app"))
      throw bl::InvalidArgument("status 需要 --app（读取运行中的窗口的状态）");
    blcli::AppLink link(blcli::AppLink::pipe_of(args));
    bl::Json out = link.call("status");
    out["devices"] = link.call("devices");
    blcli::write_stdout(out.dump(-1, ' ', false, bl::Json::error_handler_t::replace));
    return 0;
  } catch (const bl::InvalidArgument& e) {
    std::cerr << e.what() << '\n';
    return 2;
  } catch (const std::exception& e) {
    return blcli::fail(e);
  }
}

const blcli::Registrar reg("status", "the running window's state (needs --app)",
                           {"用法：brightlane-cli status --app [--pipe NAME]\n"
                            "  向运行中的 Brightlane 窗口询问采集状态、显示模式、列表与设备（JSON）。",
                            {"--pipe"},
                            {"--app"}},
                           run_status);

}  // namespace
