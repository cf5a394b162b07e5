// A test fixture with a loopback HTTPS server and a client that trusts it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "base/http.h"
#include "testing/support/server.h"
#include "testing/support/test_ca.h"

namespace wl::test {

// Each test gets a new server_, signed by one test CA that the whole test
// program shares (made at its first test, removed at exit).
class HttpsFixture : public ::testing::Test {
 protected:
  // Starts server_. A fixture that adds its own set-up calls this first:
  // ASSERT_NO_FATAL_FAILURE(HttpsFixture::SetUp()).
  void SetUp() override;

  // Valid once SetUp has run.
  const TestCa& ca() const { return *ca_; }
  // A client that trusts the test CA besides the system store; otherwise
  // the defaults.
  base::http::Client TrustingClient() const;

  std::unique_ptr<Server> server_;

 private:
  const TestCa* ca_ = nullptr;
};

}  // namespace wl::test
