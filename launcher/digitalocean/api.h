// The provider interface over the DigitalOcean API v2, with an account's API
// token. Keeps no state between requests; safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/http.h"
#include "launcher/cloudprovider/api.h"

namespace wl::digitalocean {

inline constexpr char kDefaultBase[] = "https://api.digitalocean.com";

// DigitalOcean's refusal of a request. Matches ErrTurnedDown for 4xx statuses.
class ApiError final : public base::ErrorNode {
 public:
  ApiError(long status, std::string id, std::string message)
      : status(status), id(std::move(id)), message(std::move(message)) {}
  std::string Text() const override;
  bool Matches(const base::Error& target) const override;

  const long status;
  const std::string id;
  const std::string message;
};

// base "" means DigitalOcean's public API root; no http means the default client
// (tests pass one with their CA file).
std::unique_ptr<cloudprovider::API> NewAPI(std::string base = "",
                                           std::optional<base::http::Client> http = std::nullopt);

}  // namespace wl::digitalocean
