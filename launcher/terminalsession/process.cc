#include "launcher/terminalsession/process.h"

namespace wl::terminalsession {

const base::Error& EndOfFile() {
  static const base::Error e = base::New("EOF");
  return e;
}

}  // namespace wl::terminalsession
