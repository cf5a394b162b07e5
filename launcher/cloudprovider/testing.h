// Helpers for the provider clients' tests, run the same way against either
// provider's fake: the table of answers to a deletion or a look, and a
// listing whose pages never end.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <span>
#include <string>

#include "base/context.h"
#include "launcher/cloudprovider/api.h"
#include "launcher/cloudprovider/request.h"
#include "testing/support/server.h"

namespace wl::cloudprovider::testing {

template <class T>
base::Error ErrorOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

enum class Op { kDeleteServer, kDeleteKey, kObserve };

inline constexpr int kOwnAnswer = 0;  // the fake answers as the service does
inline constexpr int kNoRoute = -1;   // an id the fake has no route for: a bare 404

struct AnswerCase {
  const char* name;
  Op op;
  int status;         // kOwnAnswer, kNoRoute, or the status answered with body
  std::string body;
  std::string error;  // the error's text; "" for success
  bool turned_down;   // matches ErrTurnedDown
};

// What a provider's fake offers the table.
struct AnswerFake {
  // A fresh server (or key, for kDeleteKey) in the fake; its id.
  std::function<std::string(Op)> add;
  // The request path of that id.
  std::function<std::string(Op, const std::string& id)> path;
  // The next request to route ("METHOD /path") is answered with status and body.
  std::function<void(const std::string& route, int status, const std::string& body)> fail_next;
  // The target of the last request the fake saw.
  std::function<std::string()> last_target;
};

inline void ExpectAnswers(const API& api, const std::string& token, const AnswerFake& fake,
                          std::span<const AnswerCase> cases) {
  const base::Context ctx = base::Context::Background();
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = c.status == kNoRoute ? "999999" : fake.add(c.op);
    std::string path = fake.path(c.op, id);
    if (c.status > 0) fake.fail_next((c.op == Op::kObserve ? "GET " : "DELETE ") + path, c.status, c.body);
    base::Error err;
    switch (c.op) {
      case Op::kDeleteServer:
        err = api.DeleteServer(ctx, token, id);
        break;
      case Op::kDeleteKey:
        err = api.DeleteKey(ctx, token, id);
        break;
      case Op::kObserve:
        if (auto o = api.Observe(ctx, token, id); !o) err = o.error();
        break;
    }
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(base::Is(err, ErrServerGone()), c.error == ErrServerGone().Text());
    EXPECT_EQ(base::Is(err, ErrTurnedDown()), c.turned_down);
    // The fake records only the requests it has a route for.
    if (c.status != kNoRoute) {
      EXPECT_EQ(fake.last_target(), path);
    }
  }
}

// Serves path as a listing whose pages never end (empty after page 40, so a
// client without a bound finishes too): once with pages as large as a reply
// may be, once with thousands of items a page. list must fail with prefix
// (as "read Hetzner's locations: ") and the listing's bound, at the first page
// beyond it. page(n, items, padding) is the body of page n: items items, each
// with a text of padding bytes.
inline void ExpectEndlessListingCut(httptest::Server& server, const std::string& path,
                                    const std::function<std::string(int page, size_t items, size_t padding)>& page,
                                    const std::function<base::Error()>& list, const std::string& prefix) {
  struct Case {
    const char* name;
    size_t items_per_page;
    size_t padding;
    std::string error;
    int pages;  // requests made
  };
  const Case cases[] = {
      {"full pages", 1, kMaxReplyBytes - 1024, "the listing is larger than 16 MiB", 5},
      {"many items", 4000, 0, "the listing holds more than 10000 items", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> requests{0};
    server.Handle("GET", path, [&](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      int n = std::stoi(req.get_param_value("page"));
      res.set_content(page(n, n <= 40 ? c.items_per_page : 0, c.padding), "application/json");
    });
    EXPECT_EQ(list().Text(), prefix + c.error);
    EXPECT_EQ(requests, c.pages);
  }
}

}  // namespace wl::cloudprovider::testing
