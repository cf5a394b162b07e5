// What the setup host needs of Windows besides the registry: hidden program
// runs, a few folders and files, the launcher's own program and processor,
// and the two Docker Desktop look-ups. The Windows form is windows_port.cc;
// tests give a form of their own with recorded program outputs.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/log.h"
#include "system/registry/registry.h"

namespace wl::windowssetup {

struct HiddenRun {
  // Standard output and standard error together, as the program wrote them.
  std::string output;
  // The exit status; -1 when the system gave none. Meaningful without error.
  int exit_code = -1;
  // The program could not be started, or the context ended it (the
  // context's error: base::Is(error, base::DeadlineExceeded()) for a time
  // limit). A program that ran and exited is no error, whatever its status.
  base::Error error;
};

// A file being written; Close reports what the writes could not.
class OutputFile : public base::Writer {
 public:
  virtual const std::string& path() const = 0;
  virtual base::Error Close() = 0;
};

// A folder that is removed with everything in it when the object goes.
class ScratchFolder {
 public:
  virtual ~ScratchFolder() = default;
  virtual const std::string& path() const = 0;
};

// Thread-safe.
class SetupPort {
 public:
  virtual ~SetupPort() = default;

  // Windows' system folder (System32) as the system reports it.
  virtual base::Result<std::string> SystemFolder() = 0;
  // The launcher's own program.
  virtual base::Result<std::string> OwnProgram() = 0;
  // The processor the launcher was built for: "amd64", "arm64" or another
  // word.
  virtual std::string Architecture() = 0;

  // Runs program with args, its window hidden, under ctx, with the
  // "NAME=value" entries of extra_env added to the launcher's environment.
  // Once ctx has ended the program (and what it started) is ended, and its
  // output is waited for at most 1 second.
  virtual HiddenRun Run(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                        const std::vector<std::string>& extra_env) = 0;

  // A new folder in the system's temporary folder, only the user's, whose
  // name begins with prefix.
  virtual base::Result<std::unique_ptr<ScratchFolder>> MakeScratchFolder(std::string_view prefix) = 0;
  // Creates the file name in folder, which must not hold it yet, readable
  // and writable by its owner only.
  virtual base::Result<std::unique_ptr<OutputFile>> CreateExclusive(const ScratchFolder& folder,
                                                                    std::string_view name) = 0;

  // The registry that holds the current user's Run and RunOnce keys.
  virtual registry::Registry& Registry() = 0;
  // Docker Desktop's program, or "" when it is not installed.
  virtual base::Result<std::string> DesktopExecutable() = 0;
  // Rebuilds the launcher's PATH from the registry, so that programs just
  // installed are found.
  virtual void EnrichPath() = 0;
};

}  // namespace wl::windowssetup
