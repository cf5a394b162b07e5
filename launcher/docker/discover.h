// Finds the Docker client program, and Docker Desktop's program on Windows.
// Nothing is cached: a client installed while the launcher runs is found at
// the next look.
#pragma once

#include <string>

#include "base/errors.h"
#include "launcher/docker/command.h"
#include "launcher/docker/environ.h"
#include "launcher/docker/unavailable.h"

namespace wl::docker {

// A Command bound to the client program that Executable finds, or its error.
base::Result<Command> Discover(const Environ& env = {});

// The client program's full path. The first found of: "docker" on PATH (a
// match in the current folder does not count); ~/.docker/bin/docker; Docker
// Desktop's copies under LOCALAPPDATA and ProgramFiles; the copy beside the
// program DesktopExecutable names. None: "Docker was not found. Install
// Docker Desktop, then check again", which answers to ErrNotFound.
base::Result<std::string> Executable(const Environ& env = {});

// Docker Desktop's program, or "" when none is found: the uninstall key's
// InstallLocation (current user, then local machine), then the usual folders
// under LOCALAPPDATA and ProgramFiles. The first candidate that exists and is
// not a folder wins; a registry or file-system failure other than "not
// found" ends the search with that failure.
base::Result<std::string> DesktopExecutable(const Environ& env = {});

// A text that changes when a client program appears, goes or is replaced
// where Executable looks for one, or when PATH changes: only stat calls
// (context_files.h). Registry values are not covered.
std::string ClientFingerprint(const Environ& env = {});

}  // namespace wl::docker
