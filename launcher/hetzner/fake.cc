/*
 * Answers cloud API requests from in-memory maps of servers and SSH keys plus fixture lists. Each
 * handler is registered through Route, whose wrapper takes the mutex, records the request, checks
 * the token, serves an armed failure if there is one, and only then runs the handler. Creating or
 * adding a server or key draws an id from one shared counter and registers routes for that id;
 * deletion removes only the map entry, so those routes stay and answer 404. Handlers run with the
 * mutex held and must not call the public methods that lock it again.
 */
#include "launcher/hetzner/fake.h"

#include <set>

namespace wl::hetzner {

namespace {
using base::Json;

void Error(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  res.status = status;
  res.set_content(base::Dump(Json{{"error", {{"code", code}, {"message", message}, {"details", Json::object()}}}}),
                   "application/json");
}

void Ok(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(base::Dump(body), "application/json");
}

// The request body, or an answer: JSON, compact, keys sorted, exactly these members.
std::optional<Json> Body(const httplib::Request& req, httplib::Response& res, const std::set<std::string>& members) {
  // The header must match exactly, so a value with a charset suffix also gets 415. The checks run
  // in the order 415, 400, 422, and the first failure decides the answer.
  if (req.get_header_value("Content-Type") != "application/json") {
    Error(res, 415, "invalid_input", "Content-Type must be application/json");
    return std::nullopt;
  }
  auto j = base::Parse(req.body);
  // Dumping the parsed value and comparing it with the raw bytes enforces the format: an extra
  // space or a member out of order makes the two differ even though the JSON parses.
  if (!j || !j->is_object() || base::Dump(*j) != req.body) {
    Error(res, 400, "json_error", "invalid JSON or not compact with keys in order");
    return std::nullopt;
  }
  std::set<std::string> got;
  for (auto& [k, v] : j->items()) got.insert(k);
  // Set equality refuses extra members as well as missing ones. Only the names are checked here;
  // types and values are left to the handler.
  if (got != members) {
    Error(res, 422, "invalid_input", "unexpected or missing members");
    return std::nullopt;
  }
  return std::move(*j);
}
}  // namespace

// Registers the collection routes. The handlers capture this and read the fixture members on each
// request, so a fixture assigned after construction still takes effect.
Fake::Fake(httptest::Server& server) : server_(server) {
  Route("GET", "/v1/locations", [this](const httplib::Request& req, httplib::Response& res) { Paged(req, res, "locations", locations); });
  Route("GET", "/v1/server_types", [this](const httplib::Request& req, httplib::Response& res) {
    // A name filter skips paging and answers without a meta member; an unknown name gives 200 with
    // an empty array, not 404.
    if (req.has_param("name")) {
      Json out = Json::array();
      for (auto& t : server_types)
        if (t["name"] == req.get_param_value("name")) out.push_back(t);
      return Ok(res, 200, {{"server_types", out}});
    }
    Paged(req, res, "server_types", server_types);
  });
  Route("GET", "/v1/pricing", [this](const httplib::Request&, httplib::Response& res) { Ok(res, 200, {{"pricing", pricing}}); });
  Route("GET", "/v1/servers", [this](const httplib::Request& req, httplib::Response& res) {
    Json out = Json::array();
    // Listing shows the stored status and does not advance it; only a GET of a single server does.
    // The whole list goes out at once, and the null next_page tells a client to stop there.
    for (auto& [id, s] : servers_)
      if (!req.has_param("name") || s.server["name"] == req.get_param_value("name")) out.push_back(s.server);
    Ok(res, 200, {{"servers", out}, {"meta", {{"pagination", {{"next_page", nullptr}}}}}});
  });
  Route("GET", "/v1/ssh_keys", [this](const httplib::Request& req, httplib::Response& res) {
    Json out = Json::array();
    for (auto& [id, k] : keys_)
      if (!req.has_param("name") || k["name"] == req.get_param_value("name")) out.push_back(k);
    Ok(res, 200, {{"ssh_keys", out}, {"meta", {{"pagination", {{"next_page", nullptr}}}}}});
  });
  Route("POST", "/v1/ssh_keys", [this](const httplib::Request& req, httplib::Response& res) {
    auto b = Body(req, res, {"labels", "name", "public_key"});
    if (!b) return;
    if (!(*b)["name"].is_string() || !(*b)["public_key"].is_string() ||
        (*b)["labels"] != Json{{"managed-by", "wintrope-launcher"}})
      return Error(res, 422, "invalid_input", "invalid input in fields 'name', 'public_key' or 'labels'");
    // The name is checked before an id is drawn, so a refused request uses up no id and leaves the
    // map as it was.
    for (auto& [id, k] : keys_)
      if (k["name"] == (*b)["name"]) return Error(res, 409, "uniqueness_error", "SSH key with the same name already exists");
    int64_t id = next_id_++;
    // The stored record holds id, name and labels; the public key is checked to be a string but
    // not kept.
    keys_[id] = {{"id", id}, {"name", (*b)["name"]}, {"labels", (*b)["labels"]}};
    KeyRoutes(id);
    Ok(res, 201, {{"ssh_key", keys_[id]}});
  });
  Route("POST", "/v1/servers", [this](const httplib::Request& req, httplib::Response& res) {
    auto b = Body(req, res,
                  {"image", "labels", "location", "name", "public_net", "server_type", "ssh_keys",
                   "start_after_create", "user_data"});
    if (!b) return;
    const Json& keys = (*b)["ssh_keys"];
    // The order of these terms matters: the array, its size and the integer type are established
    // before keys[0] is read as an id and looked up, and user_data is known to be a string before
    // its text is taken. The one key must already exist here, so a client uploads it first.
    // user_data may be exactly 32768 bytes long, but not one more.
    bool ok = (*b)["image"] == "ubuntu-26.04" && (*b)["labels"] == Json{{"managed-by", "wintrope-launcher"}} &&
              (*b)["public_net"] == Json{{"enable_ipv4", true}, {"enable_ipv6", true}} &&
              (*b)["start_after_create"] == true && keys.is_array() && keys.size() == 1 &&
              keys[0].is_number_integer() && keys_.count(keys[0].get<int64_t>()) &&
              (*b)["user_data"].is_string() && (*b)["user_data"].get<std::string>().starts_with("#cloud-config\n") &&
              (*b)["user_data"].get<std::string>().size() <= 32 * 1024;
    if (!ok) return Error(res, 422, "invalid_input", "invalid input");
    for (auto& [id, s] : servers_)
      if (s.server["name"] == (*b)["name"]) return Error(res, 409, "uniqueness_error", "server name is already used");
    // Points into server_types and stays null when no name matches. The record below copies the
    // entry, so later fixture changes do not alter servers already created.
    const Json* type = nullptr;
    for (auto& t : server_types)
      if (t["name"] == (*b)["server_type"]) type = &t;
    if (!type) return Error(res, 422, "invalid_input", "unknown server type");
    int64_t id = next_id_++;
    // The location name is echoed from the request with an empty city, while the datacenter
    // carries a filled one, so a reader can tell which of the two a city came from.
    Json server = {{"id", id},
                   {"name", (*b)["name"]},
                   {"status", "initializing"},
                   {"labels", (*b)["labels"]},
                   {"public_net", {{"ipv4", {{"ip", ipv4}}}}},
                   {"location", {{"name", (*b)["location"]}, {"city", ""}}},
                   {"datacenter", {{"location", {{"city", "Falkenstein"}}}}},
                   {"server_type", *type}};
    // Zero looks so far: the first GET of this server still says "initializing".
    servers_[id] = {server, 0};
    // Keeps the request body as sent, not the server record, so that a test can inspect what the
    // client asked for, user_data included.
    last_created_ = *b;
    ServerRoutes(id);
    Ok(res, 201, {{"server", server}, {"action", Json::object()}});
  });
}

// Wraps a handler in the steps shared by all routes. It does not lock mu_ itself, because the POST
// handlers reach it through ServerRoutes and KeyRoutes while already holding that non-recursive
// mutex.
void Fake::Route(const std::string& method, const std::string& path,
                 std::function<void(const httplib::Request&, httplib::Response&)> fn) {
  bool write = method != "GET";
  server_.Handle(method, path, [this, method, path, write, fn](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(mu_);
    std::string target = req.target;
    // Recorded before the token check, so refused requests and armed failures show up in
    // requests() too. The target keeps its query string.
    seen_.push_back({method, target, req.get_header_value("Authorization"), req.get_header_value("Content-Type"),
                     req.body});
    if (!Admit(req, res, write)) return;
    // Looked up by the registered path, without the query, and only after the token is accepted: a
    // request refused with 401 or 403 leaves the failure armed for the next one.
    if (auto it = fail_next_.find(method + " " + path); it != fail_next_.end()) {
      res.status = it->second.first;
      res.set_content(it->second.second, "application/json");
      for (const auto& [name, value] : fail_headers_[it->first]) res.set_header(name, value);
      // The headers go first because it->first is the key for both maps and dies with the
      // fail_next_ entry. Erasing both makes the failure a single shot.
      fail_headers_.erase(it->first);
      fail_next_.erase(it);
      return;
    }
    fn(req, res);
  });
}

// Returns true if the request may go on; otherwise the error answer is already written. An unknown
// token gives 401 before permissions are considered, and the read-only token gives 403 on anything
// but GET.
bool Fake::Admit(const httplib::Request& req, httplib::Response& res, bool write) {
  std::string auth = req.get_header_value("Authorization");
  if (auth != std::string("Bearer ") + kToken && auth != std::string("Bearer ") + kReadOnlyToken) {
    Error(res, 401, "unauthorized", "unable to authenticate");
    return false;
  }
  if (write && auth == std::string("Bearer ") + kReadOnlyToken) {
    Error(res, 403, "forbidden", "insufficient permissions for this request");
    return false;
  }
  return true;
}

// Answers one page of a fixture array with its paging data. With 60 entries and 25 per page, page
// 3 starts at index 50, holds 10 items and has a null next_page. A page past the end is answered
// with an empty list.
void Fake::Paged(const httplib::Request& req, httplib::Response& res, const std::string& key, const Json& all) {
  int per_page = req.has_param("per_page") ? std::stoi(req.get_param_value("per_page")) : 25;
  int page = req.has_param("page") ? std::stoi(req.get_param_value("page")) : 1;
  // The smallest limit wins, so a test can force several pages with little data: page_size 2 turns
  // a request for 50 into pages of 2.
  per_page = std::min({per_page, page_size, 50});
  if (per_page < 1 || page < 1) return Error(res, 400, "invalid_input", "invalid paging");
  Json items = Json::array();
  size_t from = static_cast<size_t>(page - 1) * per_page;
  for (size_t i = from; i < all.size() && i < from + per_page; ++i) items.push_back(all[i]);
  // Division rounded up: 60 entries at 25 give 84 / 25 = 3. An empty list would give 0, and max
  // makes that one empty page.
  int last = std::max<int>(1, static_cast<int>((all.size() + per_page - 1) / per_page));
  Json next = page < last ? Json(page + 1) : Json(nullptr);
  Ok(res, 200,
     {{key, items},
      {"meta",
       {{"pagination",
         {{"page", page}, {"per_page", per_page}, {"previous_page", page > 1 ? Json(page - 1) : Json(nullptr)},
          {"next_page", next}, {"last_page", last}, {"total_entries", all.size()}}}}}});
}

// The handlers capture the id rather than a record, and look it up on each request, because the
// record may have been deleted since. Ids only grow, so a path is not registered twice.
void Fake::ServerRoutes(int64_t id) {
  std::string path = "/v1/servers/" + std::to_string(id);
  Route("GET", path, [this, id](const httplib::Request&, httplib::Response& res) {
    auto it = servers_.find(id);
    if (it == servers_.end()) return Error(res, 404, "not_found", "server not found");
    // Start-up driven by the number of looks, not by time.
    static const char* steps[] = {"initializing", "starting", "running"};
    // The index is taken before the increment and capped at 2: a created server reads
    // "initializing", "starting", then "running" from the third look on. The new status is stored,
    // so listings show it too.
    it->second.server["status"] = steps[std::min(it->second.observed++, 2)];
    Ok(res, 200, {{"server", it->second.server}});
  });
  Route("DELETE", path, [this, id](const httplib::Request&, httplib::Response& res) {
    // erase returns the number of entries removed, so a second DELETE of the same id gets 404. The
    // action says "running" although the record is already gone.
    if (!servers_.erase(id)) return Error(res, 404, "not_found", "server not found");
    Ok(res, 200, {{"action", {{"id", 1}, {"status", "running"}}}});
  });
}

void Fake::KeyRoutes(int64_t id) {
  Route("GET", "/v1/ssh_keys/" + std::to_string(id), [this, id](const httplib::Request&, httplib::Response& res) {
    auto it = keys_.find(id);
    if (it == keys_.end()) return Error(res, 404, "not_found", "SSH key not found");
    Ok(res, 200, {{"ssh_key", it->second}});
  });
  Route("DELETE", "/v1/ssh_keys/" + std::to_string(id), [this, id](const httplib::Request&, httplib::Response& res) {
    if (!keys_.erase(id)) return Error(res, 404, "not_found", "SSH key not found");
    // Success has no body here, unlike the server deletion, which returns an action.
    res.status = 204;
  });
}

// Arms one failure per route. A second call for the same route before it is used replaces the
// status, body and headers of the first. The route must be written as registered, without a query.
void Fake::FailNext(const std::string& route, int status, std::string body, httplib::Headers headers) {
  std::lock_guard<std::mutex> g(mu_);
  fail_next_[route] = {status, std::move(body)};
  fail_headers_[route] = std::move(headers);
}

// Puts a server straight into the map, bypassing the checks of the POST handler: names may repeat
// and last_created() is unaffected. An empty address is stored as a null ipv4 member, not as an
// empty string.
int64_t Fake::AddServer(const std::string& name, bool labelled, const std::string& ipv4) {
  std::lock_guard<std::mutex> g(mu_);
  int64_t id = next_id_++;
  Json labels = labelled ? Json{{"managed-by", "wintrope-launcher"}} : Json::object();
  // The count of 2 matches the last start-up step, so a first GET keeps the status "running".
  servers_[id] = {{{"id", id}, {"name", name}, {"status", "running"}, {"labels", labels},
                   {"public_net", {{"ipv4", ipv4.empty() ? Json(nullptr) : Json{{"ip", ipv4}}}}}},
                  2};
  ServerRoutes(id);
  return id;
}

// Unlabelled by default, as a key that the launcher did not upload; like AddServer, it skips the
// check for a duplicate name.
int64_t Fake::AddKey(const std::string& name, bool labelled) {
  std::lock_guard<std::mutex> g(mu_);
  int64_t id = next_id_++;
  keys_[id] = {{"id", id}, {"name", name},
               {"labels", labelled ? Json{{"managed-by", "wintrope-launcher"}} : Json::object()}};
  KeyRoutes(id);
  return id;
}

// Returns a copy taken under the lock, so a test can walk it while the server goes on adding
// requests.
std::vector<Fake::Seen> Fake::requests() {
  std::lock_guard<std::mutex> g(mu_);
  return seen_;
}
size_t Fake::servers() {
  std::lock_guard<std::mutex> g(mu_);
  return servers_.size();
}
size_t Fake::keys() {
  std::lock_guard<std::mutex> g(mu_);
  return keys_.size();
}
base::Json Fake::last_created() {
  std::lock_guard<std::mutex> g(mu_);
  return last_created_;
}

}  // namespace wl::hetzner
