/*
 * Runs the terminal service against a real /bin/cat behind a pseudo terminal and checks its
 * answers, its refusals and the exact text it logs. The fixture owns the registry and the log
 * capture, and each service built in a test only borrows that registry. Calls go either by method
 * name with JSON arguments, through the bound form, or straight to Read where the time limit and
 * cancelling matter. A session must be opened on the registry first, since the service itself
 * opens none.
 */
#include "launcher/terminalsession/bridge/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/text.h"
#include "system/pty/terminal.h"
#include "testing/support/log_capture.h"

namespace wl::terminalsession::bridge {
namespace {

using namespace std::chrono_literals;

class TerminalServiceTest : public ::testing::Test {
 protected:
  // Ends cat and joins its reader task while the whole fixture still exists; the registry's
  // destructor closes again and finds no session left.
  void TearDown() override { sessions_.Close(); }

  // The key is fixed, so a second call while the first session is live returns the same id and
  // starts no other cat. A failed open is reported and yields an empty id.
  std::string OpenCat() {
    base::Result<std::string> id = sessions_.Open("local", [] {
      auto t = pty::Start("/bin/cat", {}, {}, 80, 24);
      if (!t) return base::Result<std::unique_ptr<Process>>(base::Fail(t.error()));
      return base::Result<std::unique_ptr<Process>>(std::move(*t));
    });
    EXPECT_TRUE(id.has_value()) << id.error().Text();
    return id.value_or("");
  }

  base::Result<base::Json> Call(const shell::Service& bound, const std::string& method, base::Json args,
                                const base::Context& ctx = base::Context::Background()) {
    const shell::Method* m = bound.Find(method);
    if (m == nullptr) return base::Fail("no method " + method);
    return m->call(ctx, args);
  }

  // Declared before sessions_, so it is destroyed after the registry and its reader tasks.
  test::LogCapture capture_;
  Sessions sessions_{kLauncherKeep};
};

TEST_F(TerminalServiceTest, BoundMethodsDriveATerminal) {
  Service service(sessions_);
  shell::Service bound = service.Bind();
  EXPECT_EQ(bound.name(), "TerminalService");
  std::string id = OpenCat();

  ASSERT_TRUE(Call(bound, "Write", base::Json::array({id, "h\xc3\xa9\n"})));
  std::string data;
  base::Json answer;
  // The text comes back twice, once as the terminal's echo and once from cat, each time with \n
  // turned into \r\n. That is 5 bytes a copy, 10 in all, and they may arrive over several Reads,
  // so each one asks from the count received so far.
  while (data.find("h\xc3\xa9\r\nh\xc3\xa9\r\n") == std::string::npos) {
    base::Result<base::Json> r = Call(bound, "Read", base::Json::array({id, data.size()}));
    ASSERT_TRUE(r) << r.error().Text();
    answer = *r;
    // A Read that reaches its limit answers null data, which fails here instead of looping for
    // ever.
    ASSERT_TRUE(answer["data"].is_string()) << answer.dump();
    data += *base::Base64Decode(answer["data"].get<std::string>());
  }
  EXPECT_EQ(answer["next"], data.size());
  EXPECT_EQ(answer["ended"], false);
  ASSERT_TRUE(Call(bound, "Resize", base::Json::array({id, 100, 40})));
  EXPECT_EQ(capture_.Text(), "") << "successful calls log nothing, and the text never";

  // Numbers that are not integers of the parameter's type never reach the
  // terminal: 4294967376 is 80 in 32 bits.
  struct Refused {
    std::string method;
    base::Json args;
    std::string error;
  };
  const std::vector<Refused> refused = {
      {"Resize", base::Json::array({id, 4294967376LL, 24}), "columns is not an integer from -2,147,483,648 to 2,147,483,647"},
      {"Resize", base::Json::array({id, 100, 40.5}), "rows is not an integer from -2,147,483,648 to 2,147,483,647"},
      {"Read", base::Json::array({id, 1.9}),
       "offset is not an integer from -9,223,372,036,854,775,808 to 9,223,372,036,854,775,807"},
      {"Write", base::Json::array({id, 1}), "text is not a string"},
  };
  for (const Refused& r : refused) {
    base::Result<base::Json> answer = Call(bound, r.method, r.args);
    ASSERT_FALSE(answer) << r.args;
    EXPECT_EQ(answer.error().Text(), r.error);
  }
  EXPECT_EQ(capture_.Text(), "") << "refused arguments are the shell's to report";

  // Zero is a valid integer, so it passes the argument check and is refused by CheckSize, which
  // the service does log.
  base::Result<base::Json> bad = Call(bound, "Resize", base::Json::array({id, 0, 40}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), InvalidSize());
  EXPECT_EQ(capture_.Text(), "launcher: action=\"terminal-resize\" session=\"" + id + "\" failed: invalid terminal size\n");
  capture_.Clear();
  base::Result<base::Json> wide = Call(bound, "Resize", base::Json::array({id, 100000, 40}));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().Text(), "invalid terminal size: at most 32767 columns and 32767 rows, not 100000 by 40");
  EXPECT_EQ(capture_.Text(), "launcher: action=\"terminal-resize\" session=\"" + id +
                                 "\" failed: invalid terminal size: at most 32767 columns and 32767 rows, not 100000 by 40\n");

  ASSERT_TRUE(Call(bound, "End", base::Json::array({id})));
  ASSERT_TRUE(Call(bound, "End", base::Json::array({id}))) << "an id no longer held is no error";
  // The session has left the registry, so this Read fails at once instead of waiting for output.
  base::Result<base::Json> read = Call(bound, "Read", base::Json::array({id, 0}));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text(), "the terminal session has ended");
  base::Result<base::Json> write = Call(bound, "Write", base::Json::array({id, "secret"}));
  ASSERT_FALSE(write);
  std::string log = capture_.Text();
  // The first line is still the refused 100000-column resize. The exact match of the rest shows
  // that both Ends and the failed Read logged nothing, and that the written text stayed out.
  EXPECT_EQ(log.substr(log.find('\n') + 1),
            "launcher: action=\"terminal-write\" session=\"" + id + "\" failed: the terminal session has ended\n");
}

TEST_F(TerminalServiceTest, ReadOfASilentTerminalAnswersEmptyAtTheLimitOrWhenCancelled) {
  Service service(sessions_, 50ms);
  std::string id = OpenCat();
  // Offset 7 lies beyond the output, which is still empty, so it is clamped to 0 and next comes
  // back as 0.
  base::Result<Output> out = service.Read(base::Context::Background(), id, 7);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(base::Json(*out), (base::Json{{"data", nullptr}, {"next", 0}, {"ended", false}}));

  Service patient(sessions_);
  base::WithCancelResult call = base::WithCancel(base::Context::Background());
  // The task borrows locals declared before the future, whose destructor waits for it, so they
  // stay valid even when an assertion leaves the test early.
  auto reader = std::async(std::launch::async, [&] { return patient.Read(call.ctx, id, 0); });
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  call.cancel();
  // Ten seconds is below the default limit of 20, so only the cancel can explain an answer by
  // then.
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  out = reader.get();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->next, 0);
  EXPECT_TRUE(out->data.empty());
  EXPECT_EQ(capture_.Text(), "");
}

// An id from the page is quoted into the failure line cut, whatever its
// length: a few calls with 4 MiB ids must not push the log's history out.
TEST_F(TerminalServiceTest, FailureLinesCutALongId) {
  Service service(sessions_);
  shell::Service bound = service.Bind();
  const std::string huge(4 << 20, 'i');
  const std::string quoted = "\"" + std::string(base::kMaxQuotedBytes, 'i') + "… (cut: 4,194,304 bytes in all)\"";
  for (const char* method : {"Write", "Resize"}) {
    SCOPED_TRACE(method);
    capture_.Clear();
    // The arguments are well formed, so the call gets past their check and fails on the unknown
    // id.
    base::Json args = std::string(method) == "Write" ? base::Json::array({huge, "x"}) : base::Json::array({huge, 80, 24});
    ASSERT_FALSE(Call(bound, method, args));
    const std::string action = std::string(method) == "Write" ? "terminal-write" : "terminal-resize";
    EXPECT_EQ(capture_.Text(),
              "launcher: action=\"" + action + "\" session=" + quoted + " failed: the terminal session has ended\n");
  }
}

}  // namespace
}  // namespace wl::terminalsession::bridge
