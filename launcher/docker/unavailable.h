// The errors by which the launcher tells why Docker cannot be used: no client
// program, or an engine that does not answer (stopped, or refusing access).
#pragma once

#include <string>

#include "base/errors.h"

namespace wl::docker {

// Sentinels, compared by identity: base::Is(err, ErrNotFound()).
const base::Error& ErrNotFound();     // "Docker was not found"
const base::Error& ErrUnavailable();  // "Docker is not available"

// The Docker engine did not answer. Immutable once made.
class EngineUnavailableError final : public base::ErrorNode {
 public:
  EngineUnavailableError(base::Error cause, std::string endpoint, bool desktop, bool stopped, bool permission_denied)
      : endpoint(std::move(endpoint)),
        desktop(desktop),
        stopped(stopped),
        permission_denied(permission_denied),
        cause_(std::move(cause)) {}

  // The engine endpoint of the selected Docker context.
  std::string endpoint;
  // The selected context is one of Docker Desktop's.
  bool desktop = false;
  // The failure reads like an engine that is not running.
  bool stopped = false;
  // The failure reads like a refused access; never together with Stopped.
  bool permission_denied = false;

  // "Docker is not available: " and the cause's text.
  std::string Text() const override;
  // The underlying failure.
  base::Error Cause() const override { return cause_; }
  bool Matches(const base::Error& target) const override { return target == ErrUnavailable(); }

 private:
  base::Error cause_;
};

// Classifies a failure to reach the engine of context context_name.
base::Error EngineUnavailable(const std::string& context_name, const std::string& endpoint, const base::Error& cause);

}  // namespace wl::docker
