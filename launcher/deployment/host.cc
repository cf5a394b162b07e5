/*
 * Answers each question of Host by calling a free function anew, with the environment fixed at
 * construction for the Docker lookups; no result is kept.
 */
#include "launcher/deployment/host.h"

#include "launcher/deployment/readiness.h"
#include "launcher/docker/context_files.h"
#include "launcher/docker/discover.h"

namespace wl::deployment {

base::Result<docker::Command> SystemHost::Discover() const { return docker::Discover(env_); }

base::Result<HostIdentity> SystemHost::ReadIdentity(const base::Context& ctx) const { return ReadHostIdentity(ctx); }

base::Result<std::string> SystemHost::ProbeBrowser(const base::Context& ctx, const std::string& address) const {
  // The qualifier is needed: inside this method the bare name would find the method itself and
  // recurse.
  return deployment::ProbeBrowser(ctx, address);
}

std::string SystemHost::ClientConfigFolder() const { return docker::ClientConfigFolder(env_); }

std::string SystemHost::ClientFingerprint() const { return docker::ClientFingerprint(env_); }

}  // namespace wl::deployment
