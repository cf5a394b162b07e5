/*
 * Builds a Docker Desktop layout under a home folder out of symbolic links and two small JSON
 * files, which the Docker client can then be run against. Installing writes everything except the
 * socket link; opening adds that link at the path the context already names. The attach function
 * turns both steps into a simulated host's hooks and hands over the two socket paths, so that the
 * machine can record them.
 */
#include "launcher/windowssetup/simulated_desktop.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"

namespace wl::windowssetup {
namespace {

constexpr char kContext[] = "desktop-linux";

// The client keeps a context's metadata in a folder named by the SHA-256 of
// its name.
std::string ContextFolder(const std::string& name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(name.data(), name.size(), digest, &size, EVP_sha256(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// Replaces link with a symbolic link to target.
base::Error Link(const std::string& target, const std::string& link) {
  if (base::Error e = base::MakeDirs(base::DirName(link))) return e;
  // symlink fails when the name is taken, so an old link goes first; ENOENT only means there was
  // none. The target is not looked at and may not exist yet.
  if (::unlink(link.c_str()) != 0 && errno != ENOENT) return base::SystemError("remove " + link, errno);
  if (::symlink(target.c_str(), link.c_str()) != 0) return base::SystemError("link " + link, errno);
  return base::Error();
}

}  // namespace

std::string DesktopSocket(const SimulatedDesktop& desktop) {
  return base::JoinPath(desktop.home, ".docker/desktop/docker.sock");
}

base::Error InstallSimulatedDesktop(const SimulatedDesktop& desktop) {
  const std::string config = base::JoinPath(desktop.home, ".docker");
  if (base::Error e = Link(desktop.client, base::JoinPath(config, "bin/docker"))) return e;
  const std::string meta = base::JoinPath(config, "contexts/meta/" + ContextFolder(kContext));
  if (base::Error e = base::MakeDirs(meta)) return e;
  const base::OrderedJson context = {
      {"Name", kContext},
      {"Metadata", {{"Description", "Docker Desktop"}}},
      {"Endpoints", {{"docker", {{"Host", "unix://" + DesktopSocket(desktop)}, {"SkipTLSVerify", false}}}}},
  };
  if (base::Error e = base::WriteFileAtomic(base::JoinPath(meta, "meta.json"), context.dump())) return e;
  // Written last, so that config.json does not select a context before its meta.json is there.
  return base::WriteFileAtomic(base::JoinPath(config, "config.json"),
                               base::OrderedJson{{"currentContext", kContext}}.dump());
}

base::Error OpenSimulatedDesktop(const SimulatedDesktop& desktop) {
  return Link(desktop.engine_socket, DesktopSocket(desktop));
}

void AttachSimulatedDesktop(SimulatedHostOptions& options, const SimulatedDesktop& desktop) {
  // The hooks hold their own copy of desktop, so they may outlive the caller's.
  options.install_docker = [desktop](const base::Context&) { return InstallSimulatedDesktop(desktop); };
  options.open_docker = [desktop](const base::Context&) { return OpenSimulatedDesktop(desktop); };
  options.desktop_socket = DesktopSocket(desktop);
  options.engine_socket = desktop.engine_socket;
}

}  // namespace wl::windowssetup
