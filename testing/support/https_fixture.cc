#include "testing/support/https_fixture.h"

namespace wl::test {

void HttpsFixture::SetUp() {
  // Key generation and signing are the slow part; one CA serves every test.
  static const base::Result<std::unique_ptr<TestCa>> shared = TestCa::Create();
  ASSERT_TRUE(shared) << shared.error().Text();
  ca_ = shared->get();
  auto server = Server::StartHttps(*ca_);
  ASSERT_TRUE(server) << server.error().Text();
  server_ = std::move(*server);
}

base::http::Client HttpsFixture::TrustingClient() const { return base::http::Client{.ca_file = ca_->ca_file()}; }

}  // namespace wl::test
