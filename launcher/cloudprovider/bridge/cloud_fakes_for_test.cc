// The providers' strict fakes on loopback HTTPS for the browser tests, with a
// small catalog of each and a CA made for the run:
//
//   cloud_fakes_for_test [--ipv4 ADDRESS]
//
// Prints one line {"hetzner":URL,"digitalocean":URL,"ca":FILE,"hetznerToken":T,
// "digitaloceanToken":T} once both listen, and serves until standard input
// ends. --ipv4 is the public address a created server gets. Besides the
// providers' routes, GET /_test/created on the Hetzner fake answers
// {"user_data":TEXT,"login_key":LINE}: the user data of the last creation
// (holding the server's preset host key) and the last login key uploaded,
// both "" before the first; GET /_test/held answers {"servers":N,"keys":N},
// what the Hetzner account holds; POST /_test/gone {"id":ID} makes the next
// deletion of that server answer that Hetzner has no such server, as for a
// token of another project.
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>

#include "base/json.h"
#include "launcher/digitalocean/fake.h"
#include "launcher/hetzner/fake.h"
#include "testing/support/server.h"
#include "testing/support/test_ca.h"

namespace {

using wl::base::Json;

Json Price(const std::string& location, const std::string& gross) {
  return {{"location", location}, {"price_monthly", {{"gross", gross}, {"net", "0"}}}, {"included_traffic", 21990232555520}};
}

Json At(const std::string& location, bool available = true) {
  return {{"name", location}, {"available", available}, {"deprecation", nullptr}};
}

Json Type(const std::string& name, double memory, int cores, Json prices, Json locations) {
  return {{"name", name},   {"architecture", "x86"}, {"category", "regular_purpose"}, {"cpu_type", "shared"},
          {"cores", cores}, {"memory", memory},      {"disk", 40 * cores / 2},        {"deprecated", false},
          {"prices", prices}, {"locations", locations}, {"description", name}};
}

// Europe with three cities, one of them cheaper for 4 GB, and the 8 GB type
// sold out in Helsinki.
void HetznerCatalog(wl::hetzner::Fake& fake) {
  fake.locations = {
      {{"name", "fsn1"}, {"city", "Falkenstein"}, {"country", "DE"}, {"network_zone", "eu-central"}},
      {{"name", "nbg1"}, {"city", "Nuremberg"}, {"country", "DE"}, {"network_zone", "eu-central"}},
      {{"name", "hel1"}, {"city", "Helsinki"}, {"country", "FI"}, {"network_zone", "eu-central"}},
  };
  fake.server_types = {
      Type("cx22", 4, 2, {Price("fsn1", "4.51"), Price("nbg1", "4.51"), Price("hel1", "3.99")}, {At("fsn1"), At("nbg1"), At("hel1")}),
      Type("cx32", 8, 4, {Price("fsn1", "7.59"), Price("nbg1", "7.59"), Price("hel1", "7.59")},
           {At("fsn1"), At("nbg1"), At("hel1", false)}),
      Type("cx42", 16, 8, {Price("fsn1", "18.59"), Price("nbg1", "18.59")}, {At("fsn1"), At("nbg1")}),
  };
  fake.pricing = {{"currency", "EUR"},
                  {"primary_ips", {{{"type", "ipv4"}, {"prices", {Price("fsn1", "0.60"), Price("nbg1", "0.60"), Price("hel1", "0.60")}}}}}};
}

}  // namespace

int main(int argc, char** argv) {
  std::string ipv4;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--ipv4" && i + 1 < argc) {
      ipv4 = argv[++i];
    } else {
      std::cerr << "usage: cloud_fakes_for_test [--ipv4 ADDRESS]\n";
      return 2;
    }
  }
  auto ca = wl::test::TestCa::Create();
  if (!ca) {
    std::cerr << ca.error().Text() << "\n";
    return 1;
  }
  auto hetzner_server = wl::test::Server::StartHttps(**ca);
  auto digitalocean_server = wl::test::Server::StartHttps(**ca);
  if (!hetzner_server || !digitalocean_server) {
    std::cerr << (hetzner_server ? digitalocean_server.error() : hetzner_server.error()).Text() << "\n";
    return 1;
  }
  wl::hetzner::Fake hetzner(**hetzner_server);
  HetznerCatalog(hetzner);
  wl::digitalocean::Fake digitalocean(**digitalocean_server);
  if (!ipv4.empty()) {
    hetzner.ipv4 = ipv4;
    digitalocean.ipv4 = ipv4;
  }
  // What the provider puts on a created server: the user data of the last
  // creation and the public key of the last login key uploaded.
  (*hetzner_server)->Handle("GET", "/_test/created", [&hetzner](const httplib::Request&, httplib::Response& res) {
    Json created = hetzner.last_created();
    std::string login_key;
    for (const wl::hetzner::Fake::Seen& r : hetzner.requests()) {
      if (r.method == "POST" && r.target == "/v1/ssh_keys") login_key = Json::parse(r.body)["public_key"];
    }
    res.set_content(wl::base::Dump(Json{{"user_data", created.is_null() ? Json("") : created["user_data"]},
                                        {"login_key", login_key}}),
                    "application/json");
  });
  (*hetzner_server)->Handle("GET", "/_test/held", [&hetzner](const httplib::Request&, httplib::Response& res) {
    res.set_content(wl::base::Dump(Json{{"servers", hetzner.servers()}, {"keys", hetzner.keys()}}), "application/json");
  });
  (*hetzner_server)->Handle("POST", "/_test/gone", [&hetzner](const httplib::Request& req, httplib::Response& res) {
    auto body = wl::base::Parse(req.body);
    if (!body || !body->is_object() || !(*body)["id"].is_string()) {
      res.status = 400;
      return;
    }
    hetzner.FailNext("DELETE /v1/servers/" + (*body)["id"].get<std::string>(), 404,
                     wl::base::Dump(Json{{"error", {{"code", "not_found"}, {"message", "server not found"}, {"details", Json::object()}}}}));
    res.status = 204;
  });
  std::cout << wl::base::Dump(Json{{"hetzner", (*hetzner_server)->Url("")},
                                   {"digitalocean", (*digitalocean_server)->Url("")},
                                   {"ca", (*ca)->ca_file()},
                                   {"hetznerToken", wl::hetzner::Fake::kToken},
                                   {"digitaloceanToken", wl::digitalocean::Fake::kToken}})
            << std::endl;
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
