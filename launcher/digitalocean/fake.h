// A strict stand-in for the DigitalOcean API v2 on loopback HTTPS, for
// tests: Bearer tokens checked (one without scopes for sizes and droplets),
// pages with meta.total, the tag filter, compact byte-ordered request bodies
// with exactly the members the service takes, and the service's own error
// bodies.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/support/server.h"
#include "base/json.h"

namespace wl::digitalocean {

class Fake {
 public:
  static constexpr char kToken[] = "full-token";
  static constexpr char kNarrowToken[] = "narrow-token";

  explicit Fake(httptest::Server& server);

  struct Seen {
    std::string method, target, body;
  };

  base::Json regions = base::Json::array();
  base::Json sizes = base::Json::array();
  int page_size = 200;
  // The public IPv4 address a created droplet gets once it is up.
  std::string ipv4 = "203.0.113.7";
  bool send_meta = true;

  // headers go with that answer (a 429's retry headers, for one).
  void FailNext(const std::string& route, int status, std::string body, httplib::Headers headers = {});
  int64_t AddDroplet(const std::string& name, bool tagged);
  int64_t AddKey(const std::string& name);
  std::vector<Seen> requests();
  size_t droplets();
  size_t keys();

 private:
  void Route(const std::string& method, const std::string& path,
             std::function<void(const httplib::Request&, httplib::Response&)> fn);
  void Paged(const httplib::Request& req, httplib::Response& res, const std::string& key, const base::Json& all);
  void DropletRoutes(int64_t id);
  void KeyRoutes(int64_t id);

  httptest::Server& server_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::map<std::string, std::pair<int, std::string>> fail_next_;
  std::map<std::string, httplib::Headers> fail_headers_;
  int64_t next_id_ = 5000;
  struct Droplet {
    base::Json droplet;
    int observed = 0;
  };
  std::map<int64_t, Droplet> droplets_;
  std::map<int64_t, base::Json> keys_;
};

}  // namespace wl::digitalocean
