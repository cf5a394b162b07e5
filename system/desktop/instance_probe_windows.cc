// Test helper: decides the instance for a folder, as a separate process.
//   instance_probe [--hold EVENT] DIR [ARGS...]
// Prints "second" and ends, or prints "first" and ends, releasing the lock;
// with --hold, the first sets the named event instead and keeps the lock
// until it is ended. Records and errors go to standard error (status 1).
#include <windows.h>
#include <shellapi.h>

#include <iostream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/wide.h"
#include "system/desktop/instance.h"

int main() {
  // The C runtime's argv is in the system's code page; the wide command line
  // is what the user typed.
  int argc = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> argv;
  for (int k = 0; k < argc; ++k) argv.push_back(wl::base::Narrow(wide[k]));
  wl::system::InstanceOptions o;
  o.log = wl::base::NewTextHandler(wl::base::StderrWriter(), wl::base::Level::kInfo);
  int i = 1;
  std::string hold;
  if (argc > 2 && argv[1] == "--hold") {
    hold = argv[2];
    i = 3;
  }
  if (i >= argc) return 2;
  o.dir = argv[i++];
  for (; i < argc; ++i) o.args.emplace_back(argv[i]);
  auto d = wl::system::DecideInstance(std::move(o));
  if (!d) {
    std::cerr << d.error().Text() << "\n";
    return 1;
  }
  std::cout << (d->second() ? "second" : "first") << std::flush;
  if (!d->second() && !hold.empty()) {
    HANDLE started = OpenEventW(EVENT_MODIFY_STATE, FALSE, wl::base::Wide(hold).c_str());
    if (!started || !SetEvent(started)) return 3;
    Sleep(INFINITE);
  }
  return 0;
}
