// The simulated Windows computer of the tests, from the outside: what a test
// does to the machine while launchers of other processes use it.
//
//   simulated_windows change FILE PATCH   a JSON merge patch of the machine
//   simulated_windows reboot FILE         the computer restarts; prints the
//                                         run-once entry it ran ("" for none)
//   simulated_windows show FILE           prints the machine
#include <iostream>
#include <string>

#include "base/files.h"
#include "launcher/windowssetup/simulated_host.h"

namespace {

int Failed(const wl::base::Error& err) {
  std::cerr << err.Text() << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 2 ? argv[1] : "";
  if (command == "change" && argc == 4) {
    if (wl::base::Error e = wl::windowssetup::PatchMachine(argv[2], argv[3])) return Failed(e);
    return 0;
  }
  if (command == "reboot" && argc == 3) {
    auto entry = wl::windowssetup::Reboot(argv[2]);
    if (!entry) return Failed(entry.error());
    std::cout << *entry << "\n";
    return 0;
  }
  if (command == "show" && argc == 3) {
    auto text = wl::base::ReadFile(argv[2], 1 << 20);
    if (!text) return Failed(text.error());
    std::cout << *text;
    return 0;
  }
  std::cerr << "usage: simulated_windows change FILE PATCH | reboot FILE | show FILE\n";
  return 2;
}
