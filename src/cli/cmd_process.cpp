// brightlane-cli process: the one-call file processing (dark, R/T/A against
// a reference, smoothing, save) with its summary record as JSON.
#include <QFileInfo>
#include <iostream>

#include "cli_registry.h"
#include "common/json.h"
#include "spectrum_ops/external_api.h"
#include "stdout_writer.h"

namespace {

const char* const USAGE =
    "用法：brightlane-cli process IN.csv OUT.csv [--dark F] [--ref F] "
    "[--mode reflectance|transmittance|absorbance] [--smooth L]\n"
    "L 为视觉平滑级别 0（不平滑）、1、2 或 3；--mode 需要 --ref。";

const std::vector<std::string> VALUE_OPTS = {"--dark", "--ref", "--mode", "--smooth"};

// The library skips a missing optional file and an unknown mode quietly, as
// its callers expect; a user who typed them wants to hear about it instead
// of getting a file that silently lacks the dark or the ratio.
std::optional<std::string> check(const std::vector<std::string>& args, const std::vector<std::string>& pos,
                                 bl::ProcessOptions& o) {
  if (pos.size() != 2) return "需要输入文件与输出文件";
  o.dark_path = blcli::opt_value(args, "--dark");
  o.ref_path = blcli::opt_value(args, "--ref");
  o.calc_mode = blcli::opt_value(args, "--mode");
  const std::string smooth = blcli::opt_value(args, "--smooth", "0");
  if (smooth != "0" && smooth != "1" && smooth != "2" && smooth != "3") {
    return "--smooth 必须是 0、1、2 或 3：" + smooth;
  }
  o.smooth_level = smooth[0] - '0';
  if (!o.calc_mode.empty() && o.calc_mode != "reflectance" && o.calc_mode != "transmittance" &&
      o.calc_mode != "absorbance") {
    return "未知的计算模式：" + o.calc_mode;
  }
  if (!o.calc_mode.empty() && o.ref_path.empty()) return "--mode 需要 --ref 参比文件";
  if (o.calc_mode.empty() && !o.ref_path.empty()) return "--ref 需要 --mode 计算模式";
  for (const auto& [opt, path] : {std::pair{"--dark", o.dark_path}, std::pair{"--ref", o.ref_path}}) {
    if (!path.empty() && !QFileInfo(QString::fromStdString(path)).isFile()) {
      return std::string(opt) + " 文件不存在：" + path;
    }
  }
  return std::nullopt;
}

int run(const std::vector<std::string>& args) {
  const auto pos = blcli::positionals(args, VALUE_OPTS);
  bl::ProcessOptions options;
  if (const auto problem = check(args, pos, options)) {
    std::cerr << *problem << "\n" << USAGE << std::endl;
    return 2;
  }
  try {
    const bl::ProcessSummary s = bl::process_spectrum_file(pos[0], pos[1], options);
    blcli::write_stdout(bl::to_json(s).dump(2));
    return 0;
  } catch (const std::exception& e) {
    return blcli::fail(e);
  }
}

const blcli::Registrar reg(
    "process", "Dark, R/T/A, smoothing of a spectrum file into OUT.csv; prints the summary (JSON)",
    {USAGE, VALUE_OPTS, {}}, run);

}  // namespace
