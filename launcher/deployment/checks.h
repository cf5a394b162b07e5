// The checks that the container of the managed name is the launcher's own and
// still has its definition. Anyone may create a container under that name, or
// change one by hand; the launcher then refuses to touch it rather than mount
// the user's data into it. Nothing here changes the container.
//
// Locks: none. Immutable after construction; any thread may call it, also at
// once.
#pragma once

#include <optional>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "launcher/deployment/container.h"
#include "launcher/docker/client.h"
#include "launcher/docker/container.h"

namespace wl::deployment {

class ContainerChecks {
 public:
  explicit ContainerChecks(ContainerConfig container) : container_(std::move(container)) {}

  // The definition the checks hold a container against.
  const ContainerConfig& container() const { return container_; }

  // The container of the managed name, or nothing when there is none:
  // checked for the ownership label; then also the mounts; then also the
  // runtime settings. A failed Docker query comes back unchanged, never as
  // "no container".
  base::Result<std::optional<docker::Container>> InspectManaged(const base::Context& ctx,
                                                                const docker::Client& client) const;
  base::Result<std::optional<docker::Container>> InspectOwned(const base::Context& ctx,
                                                              const docker::Client& client) const;
  base::Result<std::optional<docker::Container>> InspectRunnable(const base::Context& ctx,
                                                                 const docker::Client& client) const;

  // The two checks alone, on a container as Docker reported it.
  base::Error CheckMounts(const docker::Container& c) const;
  base::Error CheckRuntime(const docker::Container& c) const;

 private:
  const ContainerConfig container_;
};

}  // namespace wl::deployment
