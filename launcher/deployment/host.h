// What the local deployment asks of this computer besides the Docker engine:
// where the Docker client is, which machine this is, and whether Wintrope
// answers at a loopback address. SystemHost is the real form; the package's
// tests give a form of their own (testutil.h), so the deployment's logic runs
// the same against both.
#pragma once

#include <string>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "launcher/deployment/hostuser.h"
#include "launcher/docker/command.h"
#include "launcher/docker/environ.h"

namespace wl::deployment {

// Every method may be called from any thread, also at once.
class Host {
 public:
  virtual ~Host() = default;

  // The Docker client, looked for anew at each call, so that one installed
  // while the launcher runs is found. Errors: those of docker::Discover.
  virtual base::Result<docker::Command> Discover() const = 0;
  // The machine identity (hostuser.h). Errors: "read host computer
  // identity: %w", or the refusal of a malformed identity.
  virtual base::Result<HostIdentity> ReadIdentity(const base::Context& ctx) const = 0;
  // One plain GET of a browser address: the status text ("200 OK") when it
  // answers 200, else the failure.
  virtual base::Result<std::string> ProbeBrowser(const base::Context& ctx, const std::string& address) const = 0;
  // The Docker client's configuration folder, where its contexts are chosen
  // (docker/context_files.h); "" when unknown.
  virtual std::string ClientConfigFolder() const = 0;
  // A text that changes when a client program appears or changes where
  // Discover looks (docker::ClientFingerprint); "" when it cannot be told.
  virtual std::string ClientFingerprint() const = 0;
};

// This computer: the client that docker::Discover finds in env, the machine
// identity of ReadHostIdentity, and ProbeBrowser (readiness.h).
class SystemHost final : public Host {
 public:
  // env: where the Docker client is looked for. Default: the process's own.
  explicit SystemHost(docker::Environ env = {}) : env_(std::move(env)) {}

  base::Result<docker::Command> Discover() const override;
  base::Result<HostIdentity> ReadIdentity(const base::Context& ctx) const override;
  base::Result<std::string> ProbeBrowser(const base::Context& ctx, const std::string& address) const override;
  std::string ClientConfigFolder() const override;
  std::string ClientFingerprint() const override;

 private:
  const docker::Environ env_;
};

}  // namespace wl::deployment
