// brightlane-cli: headless access to acquisition and the numerical core.
#include <QCoreApplication>
#include <iostream>
#include <memory>

#include "cli_registry.h"
#include "common/memory_reuse.h"
#include "spectrum_ops/log_utils.h"
#include "stdout_writer.h"

int main(int argc, char** argv) {
  bl::keep_freed_memory_for_reuse();
  auto& commands = blcli::registry();
  const auto chosen = argc >= 2 ? commands.find(argv[1]) : commands.end();
  const std::unique_ptr<QCoreApplication> app = chosen != commands.end() && chosen->second.make_app
                                                    ? chosen->second.make_app(argc, argv)
                                                    : std::make_unique<QCoreApplication>(argc, argv);
  // Standard output carries the commands' JSON; diagnostics go to stderr.
  bl::route_default_log_to_stderr();
  if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
    std::cout << "用法：brightlane-cli 命令 [选项]\n\n命令：\n";
    for (const auto& [name, cmd] : commands) std::cout << "  " << name << "  " << cmd.summary << "\n";
    return argc < 2 ? 2 : 0;
  }
  const auto it = commands.find(argv[1]);
  if (it == commands.end()) {
    std::cerr << "unknown command: " << argv[1] << "\n";
    return 2;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  if (const auto code = blcli::screen_arguments(it->second, args)) return *code;
  try {
    const int code = it->second.run(args);
    // A result still in a buffer has not been delivered yet.
    blcli::flush_stdout();
    return code;
  } catch (const std::exception& e) {
    return blcli::fail(e);
  }
}
