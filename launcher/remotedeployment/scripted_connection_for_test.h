// A strict stand-in for a server's connection, answering by command text:
// each command a test scripts gives its output, error or exit status; any
// other command fails the test. It notes every command and input it was
// given, so that a test can say what never travelled in a command.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "launcher/remotedeployment/connection.h"

namespace wl::remotedeployment::test {

// The error of a command that ended with status.
inline base::Error Exit(int status) { return base::Error(std::make_shared<CommandExit>(status)); }

class ScriptedConnection final : public Connection {
 public:
  struct Ran {
    std::string command, standard_input;
  };

  // The answer to command; standard_input is what it must be given.
  void On(std::string command, base::Result<std::string> result, std::string standard_input = "") {
    std::lock_guard lock(mu_);
    script_.insert_or_assign(std::move(command), Answer{std::move(standard_input), std::move(result)});
  }
  // Runs hook (without the connection's lock) each time command comes,
  // before it is answered.
  void Before(std::string command, std::function<void()> hook) {
    std::lock_guard lock(mu_);
    hooks_.insert_or_assign(std::move(command), std::move(hook));
  }
  void Drop(const std::string& command) {
    std::lock_guard lock(mu_);
    script_.erase(command);
  }
  std::vector<Ran> ran() const {
    std::lock_guard lock(mu_);
    return ran_;
  }
  int closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  base::Error Close() override {
    std::lock_guard lock(mu_);
    ++closed_;
    return {};
  }
  base::Result<std::string> Run(const base::Context&, std::string_view command, std::string_view in) override {
    return Reply(command, in);
  }
  base::Result<std::string> RunLasting(const base::Context&, std::string_view command,
                                       std::string_view in) override {
    return Reply(command, in);
  }

 private:
  struct Answer {
    std::string standard_input;
    base::Result<std::string> result;
  };

  base::Result<std::string> Reply(std::string_view command, std::string_view in) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      if (auto it = hooks_.find(std::string(command)); it != hooks_.end()) hook = it->second;
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    ran_.push_back(Ran{std::string(command), std::string(in)});
    auto it = script_.find(std::string(command));
    if (it == script_.end()) {
      ADD_FAILURE() << "unexpected command: " << command;
      return base::Fail("unexpected command");
    }
    EXPECT_EQ(in, it->second.standard_input) << "the input of " << command;
    return it->second.result;
  }

  mutable std::mutex mu_;
  std::map<std::string, Answer> script_;
  std::map<std::string, std::function<void()>> hooks_;
  std::vector<Ran> ran_;
  int closed_ = 0;
};

// A connection the manager may own and close, answering through a
// ScriptedConnection that the test keeps.
class BorrowedConnection final : public Connection {
 public:
  explicit BorrowedConnection(ScriptedConnection& c) : c_(c) {}
  base::Error Close() override { return c_.Close(); }
  base::Result<std::string> Run(const base::Context& ctx, std::string_view command, std::string_view in) override {
    return c_.Run(ctx, command, in);
  }
  base::Result<std::string> RunLasting(const base::Context& ctx, std::string_view command,
                                       std::string_view in) override {
    return c_.RunLasting(ctx, command, in);
  }

 private:
  ScriptedConnection& c_;
};

}  // namespace wl::remotedeployment::test
