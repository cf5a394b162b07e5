// Helpers for this package's tests: a deployment over temporary folders, a
// log catcher and canned Docker answers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "launcher/deployment/deployment.h"
#include "launcher/docker/testing.h"
#include "common/formerrors/formerrors.h"

namespace wl::deployment::testutil {

using docker::testing::Scripted;
using docker::testing::TempDir;

inline base::Context Bg() { return base::Context::Background(); }

// Options over dir: home dir/home, settings dir/config/wintrope-launcher, a
// Linux host user 1000:1000 and the given Docker client.
inline Options TestOptions(const TempDir& dir, docker::Command command = nullptr) {
  Options o;
  o.state_path = dir.Join("config/wintrope-launcher/deployment.json");
  o.launcher_version = "0.3.0";
  o.host_user = {.platform = "linux", .home = dir.Join("home"), .uid = 1000, .gid = 1000, .time_zone = ""};
  o.discover = [command]() -> base::Result<docker::Command> {
    if (!command) return base::Fail("no Docker in this test");
    return command;
  };
  o.read_identity = [](const base::Context&) -> base::Result<HostIdentity> {
    return HostIdentity{1, "linux", "4c4c4544003957108052b4c04f384e32"};
  };
  return o;
}

inline std::unique_ptr<Deployment> MustOpen(Options o) {
  base::Result<std::unique_ptr<Deployment>> d = Open(std::move(o));
  EXPECT_TRUE(d) << d.error().Text();
  return d ? std::move(*d) : nullptr;
}

// The one message of a one-entry, form-wide field-error list, or "".
inline std::string Problem(const base::Error& err) {
  const auto* list = base::As<formerrors::List>(err);
  if (!list || list->errors.size() != 1 || !list->errors[0].field.empty()) return "";
  return list->errors[0].message;
}

// Catches the standard log's lines while it lives.
class LogCatcher final : public base::Writer {
 public:
  LogCatcher() { base::SetLogOutput(this, false); }
  ~LogCatcher() override { base::SetLogOutput(&base::StderrWriter(), true); }
  base::WriteResult Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::string line(bytes);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    lines_.push_back(std::move(line));
    return {bytes.size(), base::Error()};
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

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

}  // namespace wl::deployment::testutil
