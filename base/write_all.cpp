/*
 * Writes a list of buffers to a descriptor with writev until nothing is left or a call fails; the
 * single-text overload wraps its bytes in one iovec and uses the same loop.
 */
#include "base/write_all.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>

namespace rc {

bool WriteAll(int fd, std::string_view bytes) {
  iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
  return WriteAll(fd, std::span<iovec>(&piece, 1));
}

bool WriteAll(int fd, std::span<iovec> pieces) {
  while (!pieces.empty() && pieces.front().iov_len == 0) pieces = pieces.subspan(1);
  while (!pieces.empty()) {
    // writev refuses more than IOV_MAX entries, so a longer list goes out in several calls.
    const int count = pieces.size() > IOV_MAX ? IOV_MAX : static_cast<int>(pieces.size());
    const ssize_t n = ::writev(fd, pieces.data(), count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Skip what was written; a short write resumes inside the current piece.
    auto written = static_cast<std::size_t>(n);
    // With pieces of 5 and 7 bytes and 8 written, the first is dropped and the second resumes at
    // offset 3 with 4 left. The >= also drops empty pieces.
    while (!pieces.empty() && written >= pieces.front().iov_len) {
      written -= pieces.front().iov_len;
      pieces = pieces.subspan(1);
    }
    if (!pieces.empty()) {
      pieces.front().iov_base = static_cast<char*>(pieces.front().iov_base) + written;
      pieces.front().iov_len -= written;
    }
  }
  return true;
}

}  // namespace rc
