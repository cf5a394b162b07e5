// Test helper: decides the instance for a folder, as a separate process.
//   instance_probe DIR [ARGS...]
// Prints "second" and ends, or prints "first", then each command line it
// receives as a JSON line, until its standard input ends.
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "base/json.h"
#include "system/desktop/instance.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  wl::system::InstanceOptions o;
  o.dir = argv[1];
  for (int i = 2; i < argc; ++i) o.args.emplace_back(argv[i]);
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
