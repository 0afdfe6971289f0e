// The few file-system calls Qt does not offer: forcing data to the disk and
// naming the operating system's reason for a failure. Everything
// platform-specific about files lives behind these functions.
#pragma once

#include <cstddef>
#include <string>

namespace bl {

/// The calling thread's last operating-system error as an errno value
/// (Windows error codes are translated to the nearest errno); 0 when none.
int last_os_error();

/// Clears the last error, so a failure that sets none can be told apart.
void clear_os_error();

/// Forces the file's data to the disk. `handle` is QFileDevice::handle().
/// Returns 0 or an errno value.
int sync_file(int handle);

/// Makes a rename or a new file in `dir` durable. Returns 0 or an errno
/// value. Windows cannot open a directory for flushing and journals the
/// rename itself, so there this succeeds without doing anything.
int sync_directory(const std::string& dir);

/// Renames `from` to `to`, replacing an existing `to` in one step (a reader
/// sees the old file or the new one, never neither). Returns 0 or an errno
/// value.
int replace_file(const std::string& from, const std::string& to);

/// What is at a path, following symbolic links (a link to a regular file is
/// a regular file).
enum class PathKind { Missing, RegularFile, Directory, LocalSocket, Other };
PathKind path_kind(const std::string& path);

/// The file a local socket of this name lives in (an absolute name is the
/// file itself, a plain name lies in the temporary folder); empty where local
/// sockets are not files (Windows named pipes).
std::string local_socket_file(const std::string& name);

/// `size` bytes of fresh memory mapped from the system (for buffers of many
/// megabytes: no zero-filling pass, huge pages where the system has them);
/// nullptr when it refuses. Freed with unmap_large_buffer.
char* map_large_buffer(std::size_t size);
void unmap_large_buffer(char* p, std::size_t size);

/// The system's reason for an errno value, in Chinese where we know it
/// ("磁盘空间不足", "内存不足", ...), else the system's own text.
std::string os_error_reason(int code);

}  // namespace bl
