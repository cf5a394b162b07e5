// A program attached to a pseudo terminal of a given size, so that it sees a
// real terminal. On Windows that is a pseudo console with two pipes; on Linux
// a pty whose slave side is the program's controlling terminal.
//
// Linux form: the program runs in a new session (its own process group) with
// exactly the given environment, default signal dispositions and an empty
// signal mask. Its output ends when the program has ended, even when a
// leftover of its group still holds the terminal; Close kills the whole group
// and reaps the program by its pid.
//
// Thread-safe as wl::terminalsession::Process requires: one reader, writers and
// resizers alongside, Close from anywhere.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/thread.h"
#include "launcher/terminalsession/process.h"

namespace wl::pty {

class Terminal : public terminalsession::Process {};

// Starts program (a path, used as it is) with the arguments after it and the
// environment entries ("NAME=value", in this order; nothing else is
// inherited) on a terminal of columns by rows, a size that CheckSize of
// terminalsession takes. A program that cannot be started gives the
// system's error. start_thread starts the exit waiter; when it fails, the
// program is ended and reaped and nothing is left open.
base::Result<std::unique_ptr<Terminal>> Start(const std::string& program, const std::vector<std::string>& arguments,
                                              const std::vector<std::string>& environment, int columns, int rows,
                                              const base::ThreadStarter& start_thread = base::StartThread);

}  // namespace wl::pty
