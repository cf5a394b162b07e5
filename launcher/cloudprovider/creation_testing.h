// Helpers for the creation tests: a Hetzner server type for the fake's
// catalog, the pause between start-up polls held at the test's will, and
// remote deployment with hooks around its operations.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "launcher/cloudprovider/account.h"
#include "launcher/cloudprovider/deployments.h"

namespace wl::cloudprovider::testing {

// A server type offered in fsn1 at 4.51 a month.
inline base::Json HetznerServerType(const std::string& name, double memory_gb) {
  return {{"name", name},
          {"architecture", "x86"},
          {"category", "regular_purpose"},
          {"cpu_type", "shared"},
          {"cores", 2},
          {"memory", memory_gb},
          {"disk", 40},
          {"deprecated", false},
          {"prices",
           {{{"location", "fsn1"}, {"price_monthly", {{"gross", "4.51"}, {"net", "0"}}}, {"included_traffic", 1}}}},
          {"locations", {{{"name", "fsn1"}, {"available", true}, {"deprecation", nullptr}}}},
          {"description", name}};
}

// A pause between polls that returns at once, unless the test holds it.
class Pauses {
 public:
  WaitFunc Func() {
    return [this](const base::Context& ctx, base::Clock::duration d) -> base::Error {
      std::unique_lock lock(mu_);
      EXPECT_EQ(d, std::chrono::seconds(2));
      ++count_;
      changed_.notify_all();
      while (held_ && !ctx.Done()) changed_.wait_for(lock, std::chrono::milliseconds(20));
      return ctx.Err();
    };
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
    held_at_ = count_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    changed_.notify_all();
  }
  void AwaitPause() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return count_ > held_at_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  int count_ = 0;
  int held_at_ = 0;  // the pauses before Hold
};

// Passes every call to the real remote deployment; a hook, when set, runs
// first (an error it gives is the answer instead) or after.
class HookedDeployments final : public Deployments {
 public:
  explicit HookedDeployments(Deployments& real) : real_(real) {}

  std::function<base::Error()> before_register;
  std::function<void()> after_register;  // after a registration that succeeded
  std::function<base::Error()> before_address;
  std::function<void(std::string_view id, bool fresh)> after_started;
  std::function<void(std::string_view message)> after_failed;

  base::Error CreationFailed(std::string_view id, std::string_view message, std::string_view details) override {
    base::Error err = real_.CreationFailed(id, message, details);
    if (after_failed) after_failed(message);
    return err;
  }
  std::string ProvisionedWith(std::string_view provider_key, std::string_view host_key_line) override {
    return real_.ProvisionedWith(provider_key, host_key_line);
  }
  std::string ProvisionedAt(std::string_view provider_key, std::string_view address) override {
    return real_.ProvisionedAt(provider_key, address);
  }
  base::Result<std::string> RegisterProvisioned(const remotedeployment::Request& request,
                                                std::string_view host_key_line,
                                                std::string_view provider_key) override {
    if (before_register) {
      if (base::Error err = before_register()) return base::Fail(err);
    }
    base::Result<std::string> id = real_.RegisterProvisioned(request, host_key_line, provider_key);
    if (id && after_register) after_register();
    return id;
  }
  base::Error ServerAddressed(std::string_view id, std::string_view address) override {
    if (before_address) {
      if (base::Error err = before_address()) return err;
    }
    return real_.ServerAddressed(id, address);
  }
  base::Error ServerStarted(std::string_view id, bool fresh) override {
    base::Error err = real_.ServerStarted(id, fresh);
    if (after_started) after_started(id, fresh);
    return err;
  }

 private:
  Deployments& real_;
};

}  // namespace wl::cloudprovider::testing
