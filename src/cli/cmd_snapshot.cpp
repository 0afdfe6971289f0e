// brightlane-cli snapshot --app: a snapshot (F2) in the running window, and
// optionally the new entries saved to a file in its data folder.
#include <iostream>

#include "app_link.h"
#include "cli_registry.h"
#include "common/errors.h"
#include "stdout_writer.h"

namespace {

// Both requests go over one link. A missing --app or other InvalidArgument prints its message and
// returns 2, while other exceptions go to blcli::fail.
int run_snapshot(const std::vector<std::string>& args) {
  try {
    if (!blcli::has_flag(args, "--app"))
      throw bl::InvalidArgument("snapshot 需要 --app（在运行中的窗口里拍快照）");
    blcli::AppLink link(blcli::AppLink::pipe_of(args));
    bl::Json out = link.call("snapshot");
    const std::string save = blcli::opt_value(args, "--save");
    if (!save.empty()) {
      // A reply without "entries" gives an empty array, so the save request is still sent, with no
      // names.
      bl::Json names = out.value("entries", bl::Json::array());
      // The save reply is nested under "saved" in the snapshot reply. If this call throws, nothing
      // reaches stdout although the snapshot was already requested.
      out["saved"] = link.call("save", bl::Json{{"path", save}, {"entries", names}});
    }
    blcli::write_stdout(out.dump(-1, ' ', false, bl::Json::error_handler_t::replace));
    return 0;
  } catch (const bl::InvalidArgument& e) {
    std::cerr << e.what() << '\n';
    return 2;
  } catch (const std::exception& e) {
    return blcli::fail(e);
  }
}

const blcli::Registrar reg(
    "snapshot", "take a snapshot in the running window (needs --app)",
    {"用法：brightlane-cli snapshot --app [--save FILE.csv] [--pipe NAME]\n"
     "  在运行中的 Brightlane 窗口里拍一次快照（F2）；--save 把新条目保存到窗口数据文件夹内的 FILE。",
     {"--pipe", "--save"},
     {"--app"}},
    run_snapshot);

}  // namespace
