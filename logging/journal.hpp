// logging/journal.hpp: whether standard error is the systemd journal, and the syslog priorities its
// lines then start with ("<3>" and so on), so that the journal files each line at its priority.
#pragma once

#include <string_view>

namespace logging {

// The syslog priorities the service's lines use.
enum class Priority { kCritical = 2, kError = 3, kWarning = 4, kInfo = 6, kDebug = 7 };

// "<2>", "<3>", "<4>", "<6>" or "<7>".
std::string_view PriorityPrefix(Priority priority);

// True when `journal_stream` (the value of JOURNAL_STREAM, "<device>:<inode>" in decimal; may be null)
// names the file open on `fd`, as systemd sets it for a service whose output it connects to the
// journal. A pipe, a terminal, a file or a stream of another process gives false.
bool IsJournalStream(int fd, const char* journal_stream);

// IsJournalStream for standard error and the process's JOURNAL_STREAM, asked once; later calls give
// the first answer. Safe from any thread.
bool StandardErrorIsJournal();

}  // namespace logging
