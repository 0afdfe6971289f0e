/*
 * Writes through C stdio and checks both stdout and std::cout, turning a failure of either into
 * one bl::Error. Each public call clears the system error first, so the reason reported belongs to
 * that attempt.
 */
#include "stdout_writer.h"

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "common/errors.h"
#include "common/platform_fs.h"

namespace blcli {

namespace {

[[noreturn]] void fail_stdout() {
  const int code = bl::last_os_error();
  std::clearerr(stdout);
  throw bl::Error("无法写入标准输出：" + bl::os_error_reason(code ? code : EIO));
}

}  // namespace

void write_stdout(std::string_view text) {
  bl::clear_os_error();
  std::cout.flush();  // anything written through the stream goes first
  // ferror() and the stream state also catch a failure left by earlier output.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fputc('\n', stdout) == EOF ||
      std::fflush(stdout) != 0 || std::ferror(stdout) || !std::cout)
    fail_stdout();
}

void flush_stdout() {
  bl::clear_os_error();
  std::cout.flush();
  if (std::fflush(stdout) != 0 || std::ferror(stdout) || !std::cout) fail_stdout();
}

}  // namespace blcli
