// brightlane-cli acquire --app: frames from the running window instead of the
// driver, so a script can record beside an open window.
#pragma once

#include <string>
#include <vector>

namespace blcli {

int run_acquire_from_app(const std::vector<std::string>& args);

}  // namespace blcli
