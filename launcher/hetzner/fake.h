// A strict stand-in for the Hetzner Cloud API on loopback HTTPS, for tests:
// Bearer tokens checked (one read-only), pages of at most 50, exact name
// filters, compact byte-ordered request bodies with exactly the members the
// service takes, and the service's own error bodies.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "testing/support/server.h"
#include "base/json.h"

namespace wl::hetzner {

class Fake {
 public:
  static constexpr char kToken[] = "rw-token";
  static constexpr char kReadOnlyToken[] = "ro-token";

  explicit Fake(httptest::Server& server);

  struct Seen {
    std::string method, target, authorization, content_type, body;
  };

  // Fixture data, set before requests.
  base::Json locations = base::Json::array();
  base::Json server_types = base::Json::array();
  base::Json pricing = base::Json::object();
  int page_size = 50;
  // The public IPv4 address of every created server.
  std::string ipv4 = "192.0.2.10";

  // The next request to "METHOD /path" is answered with status and body.
  // headers go with that answer (a 429's retry headers, for one).
  void FailNext(const std::string& route, int status, std::string body, httplib::Headers headers = {});
  // A server that exists already (not made through the API).
  // ipv4: its public address, "" for none.
  int64_t AddServer(const std::string& name, bool labelled = true, const std::string& ipv4 = "");
  // A key uploaded by someone; labelled: with the launcher's label.
  int64_t AddKey(const std::string& name, bool labelled = false);

  std::vector<Seen> requests();
  size_t servers();
  size_t keys();
  base::Json last_created();

 private:
  void Route(const std::string& method, const std::string& path,
             std::function<void(const httplib::Request&, httplib::Response&)> fn);
  bool Admit(const httplib::Request& req, httplib::Response& res, bool write);
  void Paged(const httplib::Request& req, httplib::Response& res, const std::string& key, const base::Json& all);
  void ServerRoutes(int64_t id);
  void KeyRoutes(int64_t id);

  httptest::Server& server_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::map<std::string, std::pair<int, std::string>> fail_next_;
  std::map<std::string, httplib::Headers> fail_headers_;
  int64_t next_id_ = 1000;
  struct ServerRec {
    base::Json server;
    int observed = 0;
  };
  std::map<int64_t, ServerRec> servers_;
  std::map<int64_t, base::Json> keys_;
  base::Json last_created_;
};

}  // namespace wl::hetzner
