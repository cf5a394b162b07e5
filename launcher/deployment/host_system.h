// The Linux form of the support report's description of this computer: the
// distribution's name from os-release, the kernel from uname and the memory
// from the kernel's own count. Reads files only and starts no process, so it
// needs no time limit of its own. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "launcher/deployment/deployment.h"

namespace wl::deployment {

// Where the description is read from. Default: the system's own files.
struct HostSystemFiles {
  std::string os_release = "/etc/os-release";
  std::string meminfo = "/proc/meminfo";
};

// One line per part: "Distribution: ", "Kernel: ", "Memory: ". A part that
// cannot be read has no line; its failure is in the error (several joined
// by "; "). An ended context gives its error and nothing else.
HostSystem ReadHostSystemFrom(const base::Context& ctx, const HostSystemFiles& files);

// PRETTY_NAME of an os-release text, unquoted as the file's shell-like syntax
// says; "Linux", the format's default, when it is not set.
std::string PrettyName(std::string_view os_release);

// "<total> kB total, <available> kB available" from /proc/meminfo's text,
// digits grouped (kernels before 3.14 count no available memory: the total
// alone). Error: "no MemTotal in the kernel's memory count".
base::Result<std::string> MemoryText(std::string_view meminfo);

}  // namespace wl::deployment
