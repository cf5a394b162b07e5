/*
 * Defines the errors that terminals share and the size check built on one of them.
 */
#include "launcher/terminalsession/process.h"

#include <string>

namespace wl::terminalsession {

const base::Error& EndOfFile() {
  // Built once, on the first call, even when threads race to it.
  static const base::Error e = base::New("EOF");
  return e;
}

const base::Error& InvalidSize() {
  static const base::Error e = base::New("invalid terminal size");
  return e;
}

base::Error CheckSize(int columns, int rows) {
  // Tested first, so 0 by 100000 gets the plain text, without the limit.
  if (columns <= 0 || rows <= 0) return InvalidSize();
  if (columns > kMaxTerminalSide || rows > kMaxTerminalSide) {
    const std::string side = std::to_string(kMaxTerminalSide);
    return base::WithText(InvalidSize(), "invalid terminal size: at most " + side + " columns and " + side +
                                             " rows, not " + std::to_string(columns) + " by " + std::to_string(rows));
  }
  return base::Error();
}

}  // namespace wl::terminalsession
