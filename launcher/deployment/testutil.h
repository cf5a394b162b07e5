// Helpers for this package's tests: the test form of the host, a deployment
// over temporary folders and canned Docker answers. Folders, log capture and
// the field-error reader come from the test support library.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "launcher/deployment/deployment.h"
#include "launcher/docker/testing.h"
#include "testing/support/field_errors.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

namespace wl::deployment::testutil {

using docker::testing::Scripted;
using test::FolderNames;
using test::FormMessage;
using test::LogCapture;
using test::TempDir;

inline base::Context Bg() { return base::Context::Background(); }

// The process's environment with a client configuration folder of the test's
// own (DOCKER_CONFIG), so that the client's contexts are the test's.
inline docker::Environ WithClientConfig(const std::string& folder) {
  docker::Environ env;
  env.environment.emplace();
  for (char** e = ::environ; *e; ++e) {
    if (!base::HasPrefix(*e, "DOCKER_CONFIG=")) env.environment->emplace_back(*e);
  }
  env.environment->push_back("DOCKER_CONFIG=" + folder);
  return env;
}

inline constexpr char kTestMachineId[] = "4c4c4544003957108052b4c04f384e32";

// The host of a test: Docker through the given command (or none: "no Docker
// in this test"), a fixed Linux machine identity, and a browser probe that
// fails unless the test gives one. Set the members before the host is used.
class TestHost final : public Host {
 public:
  explicit TestHost(docker::Command command = nullptr) : command(std::move(command)) {}

  base::Result<docker::Command> Discover() const override {
    if (discover) return discover();
    if (!command) return base::Fail("no Docker in this test");
    return command;
  }
  base::Result<HostIdentity> ReadIdentity(const base::Context&) const override { return identity; }
  base::Result<std::string> ProbeBrowser(const base::Context& ctx, const std::string& address) const override {
    if (!probe) return base::Fail("nothing answers at " + address + " in this test");
    return probe(ctx, address);
  }
  std::string ClientConfigFolder() const override { return client_config; }
  std::string ClientFingerprint() const override { return client_files ? client_files() : ""; }

  docker::Command command;
  // Replaces the command when set.
  std::function<base::Result<docker::Command>()> discover;
  HostIdentity identity{1, "linux", kTestMachineId};
  std::function<base::Result<std::string>(const base::Context&, const std::string&)> probe;
  std::string client_config;
  std::function<std::string()> client_files;
};

// Options over dir: home dir/home, settings dir/config/wintrope-launcher, a
// Linux host user 1000:1000 and a test host with the given Docker client.
inline Options TestOptions(const TempDir& dir, docker::Command command = nullptr) {
  Options o;
  o.state_path = dir.Join("config/wintrope-launcher/deployment.json");
  o.launcher_version = "0.3.0";
  o.host_user = {.platform = "linux", .home = dir.Join("home"), .uid = 1000, .gid = 1000, .time_zone = ""};
  o.host = std::make_shared<TestHost>(std::move(command));
  return o;
}

// Options over dir with a host of the test's own.
inline Options TestOptions(const TempDir& dir, std::shared_ptr<const Host> host) {
  Options o = TestOptions(dir);
  o.host = std::move(host);
  return o;
}

inline std::unique_ptr<Deployment> MustOpen(Options o) {
  base::Result<std::unique_ptr<Deployment>> d = Open(std::move(o));
  EXPECT_TRUE(d) << d.error().Text();
  return d ? std::move(*d) : nullptr;
}

inline std::string TestImageId(char c) { return "sha256:" + std::string(64, c); }

inline headlessreleases::Release TestRelease(std::string version, std::string arch, char digest) {
  return {std::move(version), std::move(arch), "127.0.0.1:5000/wintrope/headless@sha256:" + std::string(64, digest)};
}

// A record with every part set.
inline Record FullRecord() {
  Record r;
  r.setup = SetupRecord{
      .phase = "restart", .restart_boot_id = "b1", .start_on_login = true, .failure = "", .warnings = {"w1"}};
  r.releases["stable/amd64"] = TestRelease("0.3.0", "amd64", '1');
  r.releases["beta/arm64"] = TestRelease("0.4.0-beta.1", "arm64", '2');
  r.installed = PreparedImage{.reused = false,
                              .release = TestRelease("0.3.0", "amd64", '1'),
                              .channel = "latest",
                              .image_id = TestImageId('a'),
                              .prepared_at = "2026-12-15T10:00:00Z"};
  r.prepared = PreparedImage{.reused = true,
                             .release = std::nullopt,
                             .channel = "beta",
                             .image_id = TestImageId('b'),
                             .prepared_at = "2026-12-15T11:00:00Z"};
  r.previous = PreparedImage{
      .reused = false, .release = std::nullopt, .channel = "latest", .image_id = TestImageId('c'), .prepared_at = ""};
  r.endpoint = "unix:///var/run/docker.sock";
  r.image_id = TestImageId('a');
  r.previous_image_id = TestImageId('c');
  r.images = {TestImageId('a'), TestImageId('b'), TestImageId('c')};
  return r;
}

inline const std::string kSock = "unix:///var/run/docker.sock";

inline std::string ContextJson(const std::string& name, const std::string& host) {
  return R"([{"Name":")" + name + R"(","Metadata":{},"Endpoints":{"docker":{"Host":")" + host +
         R"(","SkipTLSVerify":false}},"TLSMaterial":{}}])";
}

// A machine whose selected context is name on endpoint, answering info with
// a Linux engine 28.
inline void Engine(Scripted& s, const std::string& endpoint = kSock, const std::string& name = "default") {
  s.On("context show", name + "\n");
  s.On("context inspect " + name, ContextJson(name, endpoint));
  s.On("--host " + endpoint + " info --format {{json .}}",
       R"({"OSType":"linux","ServerVersion":"28.2.2","OperatingSystem":"Debian","Architecture":"x86_64"})");
}

// The definition's container on the engine of Engine(s), in the given state
// (the inspection's "State" object), as the listing and the inspection
// report it.
inline void ReportsContainer(Scripted& s, const ContainerConfig& c, const std::string& state) {
  base::OrderedJson env = base::OrderedJson::array();
  for (const std::string& e : c.CreateEnvironment()) env.push_back(e);
  const std::string k = fmt::format(
      R"([{{"Id":"3b2a0fd789f5","State":{},"Config":{{"User":"0:0","Env":{},)"
      R"("Labels":{{"com.wintrope.launcher":"headless-v1"}}}},)"
      R"("HostConfig":{{"NetworkMode":"bridge","PortBindings":{{"8080/tcp":[{{"HostIp":"127.0.0.1","HostPort":"8787"}}]}}}},)"
      R"("Mounts":[{{"Type":"volume","Name":{},"Destination":{},"RW":true}},)"
      R"({{"Type":"bind","Source":{},"Destination":{},"RW":true}},)"
      R"({{"Type":"bind","Source":{},"Destination":"/run/wintrope/host-identity.json","RW":false}}]}}])",
      state, base::Dump(env), base::Dump(base::OrderedJson(c.volume)), base::Dump(base::OrderedJson(c.home)),
      base::Dump(base::OrderedJson(c.data)), base::Dump(base::OrderedJson(c.DataMountPath())),
      base::Dump(base::OrderedJson(c.identity_file)));
  const std::string host = "--host " + kSock + " ";
  s.On(host + "container ls --all --filter name=^/wintrope-launcher-headless$ --format {{.ID}}", "3b2a0fd789f5\n");
  s.On(host + "container inspect wintrope-launcher-headless", k);
}

}  // namespace wl::deployment::testutil
