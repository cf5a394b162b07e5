// A running terminal as the registry sees it: a program behind a pseudo
// terminal (local) or an SSH shell (remote).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/errors.h"

namespace wl::terminalsession {

// What a read or a write moved, and the error that stopped it; both may be set
// at once (the last bytes before the end).
struct IoResult {
  size_t count = 0;
  base::Error err;
};

// The error of a read once a terminal's output has ended.
const base::Error& EndOfFile();

// The most columns, and the most rows, of a terminal: the Windows console
// keeps a side in a signed 16-bit count, and more would wrap silently
// elsewhere (100000 columns would show as 34464).
inline constexpr int kMaxTerminalSide = 32767;

// "invalid terminal size": one shared value.
const base::Error& InvalidSize();
// Nothing for 1 to kMaxTerminalSide columns and rows; otherwise
// InvalidSize, whose text names the limit when a side is too large. Every
// open and resize of a terminal checks its size with this.
base::Error CheckSize(int columns, int rows);

// Thread-safety: one thread reads while others write, resize or close; Close
// may come from any thread at any time, also while a Read or Write is blocked.
class Process {
 public:
  virtual ~Process() = default;

  // Ends the program and releases the terminal. A Read blocked at that moment
  // returns, and every later one fails. The second call does nothing and
  // returns no error: the registry's End and its reader task both close.
  virtual base::Error Close() = 0;
  // Blocks until output exists; an error (EndOfFile as a rule) once the
  // terminal's output has ended.
  virtual IoResult Read(std::span<char> buffer) = 0;
  virtual base::Error Resize(int columns, int rows) = 0;
  // Keystrokes and pasted text for the program.
  virtual IoResult Write(std::string_view bytes) = 0;
};

}  // namespace wl::terminalsession
