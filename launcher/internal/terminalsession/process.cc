/*
 * Supplies one shared end-of-file error, built once on first use.
 */
#include "launcher/internal/terminalsession/process.h"

namespace terminalsession {

const base::Error& EndOfFile() {
  static const base::Error e = base::New("EOF");
  return e;
}

}  // namespace terminalsession
