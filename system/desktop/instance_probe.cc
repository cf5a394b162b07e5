// Test helper: decides the instance for a folder, as a separate process.
//   instance_probe [--wait MS] DIR [ARGS...]
// Prints "second" and ends, or prints "first", then each command line it
// receives as a JSON line, until its standard input ends. --wait sets how
// long a second process tries to hand its command line over. The lock's
// records go to standard error, and so does an error, with status 1.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string_view>

#include "base/json.h"
#include "base/log.h"
#include "system/desktop/instance.h"

int main(int argc, char** argv) {
  wl::system::InstanceOptions o;
  o.log = wl::base::NewTextHandler(wl::base::StderrWriter(), wl::base::Level::kInfo);
  int i = 1;
  if (argc > 2 && std::string_view(argv[1]) == "--wait") {
    o.handoff_wait = std::chrono::milliseconds(std::stoi(argv[2]));
    i = 3;
  }
  if (i >= argc) return 2;
  o.dir = argv[i++];
  for (; i < argc; ++i) o.args.emplace_back(argv[i]);
  o.on_second = [](const std::vector<std::string>& args) {
    std::string line = wl::base::Dump(wl::base::Json(args)) + "\n";
    (void)!::write(1, line.data(), line.size());
  };
  auto d = wl::system::DecideInstance(std::move(o));
  if (!d) {
    std::cerr << d.error().Text() << "\n";
    return 1;
  }
  if (d->second()) {
    std::cout << "second" << std::endl;
    return 0;
  }
  std::cout << "first" << std::endl;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
