// Stands for the staged build in the replacement's tests: writes its
// arguments, the program it runs from, what its standard input and
// descriptor 3 are and which descriptors it has, into the file that its
// --target= argument names.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace {

std::string Link(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string("-") : std::string(buf, static_cast<size_t>(n));
}

}  // namespace

int main(int argc, char** argv) {
  std::string target, out = "args:";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--target=")) target = a.substr(9);
    out += " ";
    out += a;
  }
  out += "\nexe: " + Link("/proc/self/exe") + "\nin: " + Link("/proc/self/fd/0") +
         "\nwait: " + Link("/proc/self/fd/3") + "\nfds:";
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (struct dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' || std::stoi(e->d_name) == ::dirfd(d)) continue;
      out += " ";
      out += e->d_name;
    }
    ::closedir(d);
  }
  out += "\n";
  int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  bool written = ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
  ::close(fd);
  return written ? 0 : 1;
}
