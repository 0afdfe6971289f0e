// Standard output carries the commands' results. A result that did not reach
// it (a full disk behind a redirection, /dev/full, a closed pipe) is a failed
// command, not a success: every result goes through here, is flushed at once
// and checked.
#pragma once

#include <string_view>

namespace blcli {

/// Writes `text` and a line end to standard output and flushes. Throws
/// bl::Error "无法写入标准输出：{reason}" when any of it did not get out.
void write_stdout(std::string_view text);

/// Flushes whatever is still buffered (the help texts, a command that wrote
/// around this writer). Throws like write_stdout.
void flush_stdout();

}  // namespace blcli
