// base/write_all.hpp: a write that must reach a descriptor whole (a log line, a listing, the two
// lines of a stray message), resumed after partial writes and interrupted calls. A descriptor that
// fails otherwise (a closed pipe, a full disk) loses the rest: nowhere is left to report it.
// Safe from any thread; lines of several threads stay whole only when the caller serialises them.
#pragma once

#include <sys/uio.h>

#include <span>
#include <string_view>

namespace rc {

// Writes every byte of `bytes` to `fd`. False when the descriptor failed before the end.
bool WriteAll(int fd, std::string_view bytes);

// Writes the pieces in order, each writev taking all that is left; `pieces` is used up (the entries
// are advanced past what was written). False when the descriptor failed before the end.
bool WriteAll(int fd, std::span<iovec> pieces);

}  // namespace rc
