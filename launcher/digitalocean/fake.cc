/*
 * Answers DigitalOcean API v2 calls from in-memory maps of droplets and keys, for tests of a
 * client. The constructor registers the collection routes, and each created or added item then
 * gets GET and DELETE routes under its own id. Route wraps every handler in the same steps: lock,
 * record the request, check the token, give a queued failure if there is one, and only then run
 * the handler. The public methods that tests call take the same lock, so a test may look at the
 * state while requests come in.
 */
#include "launcher/digitalocean/fake.h"

#include <optional>
#include <set>

namespace wl::digitalocean {

namespace {
using base::Json;
using Req = httplib::Request;
using Res = httplib::Response;

// Returns void so that a handler can write "return Error(...)" and leave in one step.
void Error(Res& res, int status, const std::string& id, const std::string& message) {
  res.status = status;
  res.set_content(base::Dump(Json{{"id", id}, {"message", message}, {"request_id", "r-1"}}), "application/json");
}

void Ok(Res& res, int status, const Json& body) {
  res.status = status;
  res.set_content(base::Dump(body), "application/json");
}

// On nullopt the error answer is already in res, so the caller just returns. The first check that
// fails decides the status, in the order 415, 400, 422.
std::optional<Json> Body(const Req& req, Res& res, const std::set<std::string>& members) {
  if (req.get_header_value("Content-Type") != "application/json") {
    Error(res, 415, "unsupported_media_type", "Content-Type must be application/json");
    return std::nullopt;
  }
  auto j = base::Parse(req.body);
  // Dumping the parsed value must give back the same bytes; that is how spacing and key order are
  // checked. Valid JSON with a space after a colon gets 400.
  if (!j || !j->is_object() || base::Dump(*j) != req.body) {
    Error(res, 400, "bad_request", "invalid JSON or not compact with keys in order");
    return std::nullopt;
  }
  std::set<std::string> got;
  for (auto& [k, v] : j->items()) got.insert(k);
  // The names must match exactly, so both a missing and an extra member give 422. The values are
  // left to the caller.
  if (got != members) {
    Error(res, 422, "unprocessable_entity", "unexpected or missing members");
    return std::nullopt;
  }
  return std::move(*j);
}
}  // namespace

Fake::Fake(httptest::Server& server) : server_(server) {
  // The handlers capture this, so the Fake must outlive their use by the server.
  Route("GET", "/v2/regions", [this](const Req& req, Res& res) { Paged(req, res, "regions", regions); });
  Route("GET", "/v2/sizes", [this](const Req& req, Res& res) {
    if (req.get_header_value("Authorization") == std::string("Bearer ") + kNarrowToken)
      return Error(res, 403, "Forbidden", "You are not authorized to perform this operation");
    Paged(req, res, "sizes", sizes);
  });
  Route("GET", "/v2/droplets", [this](const Req& req, Res& res) {
    Json out = Json::array();
    for (auto& [id, d] : droplets_) {
      // The array is tested before index 0 is read, because AddDroplet can store an empty tag
      // list. Without tag_name every droplet is listed.
      bool tagged = d.droplet["tags"].is_array() && !d.droplet["tags"].empty();
      if (!req.has_param("tag_name") || (tagged && d.droplet["tags"][0] == req.get_param_value("tag_name")))
        out.push_back(d.droplet);
    }
    Paged(req, res, "droplets", out);
  });
  Route("GET", "/v2/account/keys", [this](const Req& req, Res& res) {
    Json out = Json::array();
    for (auto& [id, k] : keys_) out.push_back(k);
    Paged(req, res, "ssh_keys", out);
  });
  Route("POST", "/v2/account/keys", [this](const Req& req, Res& res) {
    auto b = Body(req, res, {"name", "public_key"});
    if (!b) return;
    if (!(*b)["name"].is_string() || !(*b)["public_key"].is_string())
      return Error(res, 422, "unprocessable_entity", "Name and public key are required");
    // A duplicate is judged by public_key alone; two keys may share a name.
    for (auto& [id, k] : keys_)
      if (k["public_key"] == (*b)["public_key"])
        return Error(res, 422, "unprocessable_entity", "SSH Key is already in use on your account");
    // Keys and droplets share one counter and ids are not reused: the first item gets 5000, the
    // next 5001, whatever its kind. A deleted id thus cannot come back as another item.
    int64_t id = next_id_++;
    keys_[id] = {{"id", id}, {"name", (*b)["name"]}, {"public_key", (*b)["public_key"]}};
    // Route takes mu_ only inside the handler it registers, so calling it here with mu_ held does
    // not lock twice.
    KeyRoutes(id);
    Ok(res, 201, {{"ssh_key", keys_[id]}});
  });
  Route("POST", "/v2/droplets", [this](const Req& req, Res& res) {
    // Comes before Body, so the narrow token gets 403 even with a malformed request.
    if (req.get_header_value("Authorization") == std::string("Bearer ") + kNarrowToken)
      return Error(res, 403, "Forbidden", "You are not authorized to perform this operation");
    auto b = Body(req, res, {"image", "ipv6", "name", "region", "size", "ssh_keys", "tags", "user_data"});
    if (!b) return;
    const Json& keys = (*b)["ssh_keys"];
    const Json& ud = (*b)["user_data"];
    // The order of the terms matters: keys[0] is read only once the list is known to hold one
    // element, and its number only after the type check. The key must already be in keys_.
    // user_data of 65536 bytes passes, 65537 is refused.
    bool ok = (*b)["image"] == "ubuntu-26-04-x64" && (*b)["ipv6"] == true &&
              (*b)["tags"] == Json::array({"wintrope-launcher"}) && keys.is_array() && keys.size() == 1 &&
              keys[0].is_number_integer() && keys_.count(keys[0].get<int64_t>()) && ud.is_string() &&
              ud.get<std::string>().starts_with("#cloud-config\n") && ud.get<std::string>().size() <= 64 * 1024;
    if (!ok) return Error(res, 422, "unprocessable_entity", "invalid droplet request");
    const Json* size = nullptr;
    for (auto& s : sizes)
      if (s["slug"] == (*b)["size"]) size = &s;
    const Json* region = nullptr;
    for (auto& r : regions)
      if (r["slug"] == (*b)["region"]) region = &r;
    // An unknown size, an unknown region and an unavailable size get the same answer. The null
    // checks must precede the read through size.
    if (!size || !region || !(*size)["available"].get<bool>())
      return Error(res, 422, "unprocessable_entity", "Size is not available in this region.");
    int64_t id = next_id_++;
    Json d = {{"id", id},
              {"name", (*b)["name"]},
              {"status", "new"},
              {"memory", (*size)["memory"]},
              {"vcpus", (*size)["vcpus"]},
              {"disk", (*size)["disk"]},
              {"region", {{"slug", (*region)["slug"]}, {"name", (*region)["name"]}}},
              {"size", *size},
              {"tags", (*b)["tags"]},
              {"networks", {{"v4", Json::array()}, {"v6", Json::array()}}}};
    droplets_[id] = {d, 0};
    DropletRoutes(id);
    Ok(res, 202, {{"droplet", d}, {"links", Json::object()}});
  });
}

void Fake::Route(const std::string& method, const std::string& path, std::function<void(const Req&, Res&)> fn) {
  server_.Handle(method, path, [this, method, path, fn](const Req& req, Res& res) {
    // Held until fn returns. The mutex is not recursive, so a handler must not call FailNext,
    // AddDroplet or another method that locks.
    std::lock_guard<std::mutex> g(mu_);
    // Recorded before the token check, so requests() also shows refused calls.
    seen_.push_back({method, req.target, req.body});
    std::string auth = req.get_header_value("Authorization");
    if (auth != std::string("Bearer ") + kToken && auth != std::string("Bearer ") + kNarrowToken)
      return Error(res, 401, "Unauthorized", "Unable to authenticate you");
    // The key is the method and the registered path, without a query, such as "GET /v2/droplets".
    // One request uses the failure up; a request refused with 401 leaves it queued.
    if (auto it = fail_next_.find(method + " " + path); it != fail_next_.end()) {
      res.status = it->second.first;
      res.set_content(it->second.second, "application/json");
      for (const auto& [name, value] : fail_headers_[it->first]) res.set_header(name, value);
      // it->first is the key for both maps, so the fail_next_ entry must be erased last.
      fail_headers_.erase(it->first);
      fail_next_.erase(it);
      return;
    }
    fn(req, res);
  });
}

void Fake::Paged(const Req& req, Res& res, const std::string& key, const Json& all) {
  int per_page = req.has_param("per_page") ? std::stoi(req.get_param_value("per_page")) : 20;
  int page = req.has_param("page") ? std::stoi(req.get_param_value("page")) : 1;
  // The smallest limit wins. With 5 items and per_page=2, page 3 starts at index 4 and holds one
  // item; page 4 starts at 6 and is an empty list with status 200.
  per_page = std::min({per_page, page_size, 200});
  if (per_page < 1 || page < 1) return Error(res, 400, "bad_request", "invalid paging");
  Json items = Json::array();
  size_t from = static_cast<size_t>(page - 1) * per_page;
  for (size_t i = from; i < all.size() && i < from + per_page; ++i) items.push_back(all[i]);
  Json body = {{key, items}, {"links", Json::object()}};
  if (send_meta) body["meta"] = {{"total", all.size()}};
  Ok(res, 200, body);
}

void Fake::DropletRoutes(int64_t id) {
  std::string path = "/v2/droplets/" + std::to_string(id);
  Route("GET", path, [this, id](const Req&, Res& res) {
    // Looked up by id on each request, because the route stays registered after a DELETE and must
    // then answer 404.
    auto it = droplets_.find(id);
    if (it == droplets_.end())
      return Error(res, 404, "not_found", "The resource you were accessing could not be found.");
    // Start-up driven by the number of looks, not by time.
    int n = ++it->second.observed;
    // The first GET still shows "new"; the second makes the droplet active with both addresses.
    // Listing droplets does not count as a look.
    if (n >= 2) {
      it->second.droplet["status"] = "active";
      it->second.droplet["networks"]["v4"] = {{{"ip_address", "10.0.0.5"}, {"type", "private"}},
                                              {{"ip_address", ipv4}, {"type", "public"}}};
    }
    Ok(res, 200, {{"droplet", it->second.droplet}});
  });
  Route("DELETE", path, [this, id](const Req&, Res& res) {
    if (!droplets_.erase(id))
      return Error(res, 404, "not_found", "The resource you were accessing could not be found.");
    res.status = 204;
  });
}

void Fake::KeyRoutes(int64_t id) {
  Route("GET", "/v2/account/keys/" + std::to_string(id), [this, id](const Req&, Res& res) {
    auto it = keys_.find(id);
    if (it == keys_.end())
      return Error(res, 404, "not_found", "The resource you were accessing could not be found.");
    Ok(res, 200, {{"ssh_key", it->second}});
  });
  Route("DELETE", "/v2/account/keys/" + std::to_string(id), [this, id](const Req&, Res& res) {
    if (!keys_.erase(id))
      return Error(res, 404, "not_found", "The resource you were accessing could not be found.");
    res.status = 204;
  });
}

// Holds one failure per route: a second call before it is used replaces status, body and headers
// together.
void Fake::FailNext(const std::string& route, int status, std::string body, httplib::Headers headers) {
  std::lock_guard<std::mutex> g(mu_);
  fail_next_[route] = {status, std::move(body)};
  fail_headers_[route] = std::move(headers);
}

int64_t Fake::AddDroplet(const std::string& name, bool tagged) {
  std::lock_guard<std::mutex> g(mu_);
  int64_t id = next_id_++;
  // Starts with observed at 2, so the droplet is active at once and its first GET already fills in
  // the addresses.
  droplets_[id] = {{{"id", id}, {"name", name}, {"status", "active"},
                    {"tags", tagged ? Json::array({"wintrope-launcher"}) : Json::array()}},
                   2};
  DropletRoutes(id);
  return id;
}

int64_t Fake::AddKey(const std::string& name) {
  std::lock_guard<std::mutex> g(mu_);
  int64_t id = next_id_++;
  // The id is part of the public key, so added keys differ from each other even under the same
  // name.
  keys_[id] = {{"id", id}, {"name", name}, {"public_key", "ssh-ed25519 K" + std::to_string(id)}};
  KeyRoutes(id);
  return id;
}

std::vector<Fake::Seen> Fake::requests() {
  std::lock_guard<std::mutex> g(mu_);
  return seen_;
}
size_t Fake::droplets() {
  std::lock_guard<std::mutex> g(mu_);
  return droplets_.size();
}
size_t Fake::keys() {
  std::lock_guard<std::mutex> g(mu_);
  return keys_.size();
}

}  // namespace wl::digitalocean
