// brightlane-cli convert: a spectrum file from one format into another (CSV,
// JCAMP-DX, SPC, JSON, Excel), the formats told by the file extensions.
#include <cstdio>
#include <iostream>

#include "cli_registry.h"
#include "common/json.h"
#include "exchange/spectrum_files.h"
#include "stdout_writer.h"

namespace {

const char* const USAGE =
    "用法：brightlane-cli convert IN OUT [--compress]\n"
    "  IN   .csv、.jdx/.dx、.spc 或 .json\n"
    "  OUT  .csv、.jdx/.dx、.spc、.json 或 .xlsx\n"
    "  --compress  JCAMP-DX 纵坐标以 DIFDUP 压缩（默认 AFFN，所有读取程序都接受）";

// stdout carries the result: written, flushed and checked, so a full disk or
// a closed pipe is a failure and not a silent success.
int print_checked(const bl::Json& j) {
  try {
    blcli::write_stdout(j.dump(2, ' ', false, bl::Json::error_handler_t::replace));
  } catch (const std::exception& e) {
    return blcli::fail(e);
  }
  return 0;
}

int run(const std::vector<std::string>& args) {
  const auto pos = blcli::positionals(args, {});
  if (pos.size() != 2) {
    std::cerr << "需要输入文件与输出文件各一个\n" << USAGE << std::endl;
    return 2;
  }
  const std::string& in = pos[0];
  const std::string& out = pos[1];
  // The output's format is checked before anything is read.
  const auto out_format = bl::format_of_path(out);
  if (!out_format) {
    std::cerr << "无法识别输出文件的类型：" << out << "\n" << USAGE << std::endl;
    return 2;
  }
  try {
    const std::vector<bl::SpectrumData> spectra = bl::load_spectrum_file(in);
    bl::SpectrumSaveOptions options;
    options.jcamp_compress = blcli::has_flag(args, "--compress");
    bl::save_spectrum_file(out, spectra, *out_format, options);
    bl::Json labels = bl::Json::array();
    bl::Json points = bl::Json::array();
    for (const bl::SpectrumData& s : spectra) {
      labels.push_back(s.label);
      points.push_back(s.wavelengths.size());
    }
    const auto in_format = bl::format_of_path(in);
    return print_checked({{"input", in},
                          {"input_format", in_format ? bl::format_info(*in_format).name : "auto"},
                          {"output", out},
                          {"output_format", bl::format_info(*out_format).name},
                          {"spectra", spectra.size()},
                          {"labels", labels},
                          {"points", points}});
  } catch (const std::exception& e) {
    return blcli::fail(e);
  }
}

const blcli::Registrar reg("convert",
                           "Convert a spectrum file between CSV, JCAMP-DX, SPC, JSON and Excel (JSON)",
                           {USAGE, {}, {"--compress"}}, run);

}  // namespace
