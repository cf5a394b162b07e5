// Opening addresses in the system browser and folders in the file manager.
//
// The browser opener takes web addresses only (http and https, in any letter
// case): a page script or a stored record must not make the launcher open a
// local file, a "javascript:" address or a custom handler. Refusals do nothing
// but return an error and leave a record in the shell's log.
//
// The Linux form runs xdg-open with the address as its one argument, through
// the process runner (no shell, no inherited descriptors). A folder travels as
// a file:// URI, so a name that starts with "-" is never read as an option.
// The Windows form (ShellExecute of the address, of the folder with
// "explore") belongs behind the same interface.
//
// Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/log.h"
#include "system/process/process.h"

namespace wl::system {

class Opener {
 public:
  virtual ~Opener() = default;
  virtual base::Error OpenURL(std::string_view url) = 0;
  // An existing folder, given by its absolute path, with no file selected.
  virtual base::Error OpenFolder(std::string_view path) = 0;
};

struct XdgOpenerOptions {
  // The opener program, found on PATH when bare. Default: "xdg-open".
  std::string program = "xdg-open";
  // Default: the system's runner.
  system::ProcessRunner* runner = nullptr;
  // Where refusals are recorded. Default: nowhere.
  std::shared_ptr<base::Handler> log;
  // How long the opener may take before it is ended. Default: 30 s.
  base::Clock::duration timeout = std::chrono::seconds(30);
};

class XdgOpener final : public Opener {
 public:
  explicit XdgOpener(XdgOpenerOptions options = {});
  base::Error OpenURL(std::string_view url) override;
  base::Error OpenFolder(std::string_view path) override;

 private:
  base::Error Run(std::string_view what, const std::string& argument);
  XdgOpenerOptions options_;
  base::Logger logger_;
};

// No error when url is an http or https address with a host and without
// blanks or control characters.
base::Error CheckWebAddress(std::string_view url);
// The scheme of an address in lower case ("" when it has none), for records
// that must not hold the whole address.
std::string SchemeOf(std::string_view url);
// file:// and the absolute path, percent-encoded except for unreserved
// characters and "/".
std::string FileUri(std::string_view absolute_path);

}  // namespace wl::system
