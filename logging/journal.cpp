/*
 * Compares the device and inode numbers in a string with what fstat reports for a descriptor, and
 * maps log priorities to line prefixes.
 */
#include "logging/journal.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace logging {

std::string_view PriorityPrefix(Priority priority) {
  switch (priority) {
    case Priority::kCritical:
      return "<2>";
    case Priority::kError:
      return "<3>";
    case Priority::kWarning:
      return "<4>";
    case Priority::kInfo:
      return "<6>";
    case Priority::kDebug:
      // Leaves the switch for the final return, so a value outside the enumerators gets "<7>" too.
      break;
  }
  return "<7>";
}

bool IsJournalStream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  const char* end = journal_stream + std::strlen(journal_stream);
  unsigned long long device = 0, inode = 0;
  auto [colon, e1] = std::from_chars(journal_stream, end, device);
  // The number must end exactly at a ':': "8:123" passes, while "8" fails here and "8:12x" at the
  // next check.
  if (e1 != std::errc() || colon == end || *colon != ':') return false;
  auto [last, e2] = std::from_chars(colon + 1, end, inode);
  if (e2 != std::errc() || last != end) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

bool StandardErrorIsJournal() {
  static const bool journal = IsJournalStream(2, std::getenv("JOURNAL_STREAM"));
  return journal;
}

}  // namespace logging
