#include "launcher/docker/events.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include <fstream>

#include "base/files.h"
#include "base/text.h"
#include "testing/support/temp_dir.h"

namespace wl::docker {
namespace {

using test::TempDir;

TEST(EventMayChangeState, OnlyAContainersExecEventsChangeNothing) {
  struct Case {
    const char* line;
    bool changes;
  };
  const Case cases[] = {
      {R"({"Type":"container","Action":"exec_create: /bin/busybox wget -q -O- http://127.0.0.1:8080/"})", false},
      {R"({"Type":"container","Action":"exec_start: /bin/busybox wget"})", false},
      {R"({"Type":"container","Action":"exec_die","Actor":{"ID":"abc"}})", false},
      {R"({"status":"start","Type":"container","Action":"start"})", true},
      {R"({"Type":"container","Action":"health_status: healthy"})", true},
      {R"({"Type":"container","Action":"destroy"})", true},
      {R"({"Type":"image","Action":"delete"})", true},
      {R"({"Type":"image","Action":"exec_start"})", true},
      {R"({"Type":"daemon","Action":"reload"})", true},
      {R"({"Type":"network","Action":"connect"})", true},
      {R"({"Action":"exec_die"})", true},
      {R"([1,2])", true},
      {"Error response from daemon: something", true},
      {"   ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(EventMayChangeState(c.line), c.changes) << c.line;
}

base::Context Bg() { return base::Context::Background(); }

// A context that ends in a minute: a wait that never sees its event fails
// instead of hanging.
struct Deadline {
  base::ScopedContext scoped = base::WithTimeout(Bg(), std::chrono::minutes(1));
  const base::Context& ctx() const { return scoped.ctx(); }
};

// The client at path, sent to the engine at endpoint as a Client does.
Command Engine(const std::string& path, const std::string& endpoint) {
  Command client = ClientCommand(path);
  return [client, endpoint](const base::Context& ctx, base::Writer* w, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--host", endpoint};
    all.insert(all.end(), args.begin(), args.end());
    return client(ctx, w, all);
  };
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A client that writes its arguments, prints an exec event, waits for the
// test's word on a fifo, writes its pid, prints a start event (so the pid is
// there once the start is seen) and then runs until killed.
class Stream : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkfifo(dir_.Join("go").c_str(), 0600), 0);
    client_ = dir_.Script("docker", R"(echo "$@" >> ")" + dir_.Join("args") + R"("
echo '{"Type":"container","Action":"exec_start: check"}'
read word < ")" + dir_.Join("go") + R"("
echo $$ > ")" + dir_.Join("pid") + R"("
echo '{"Type":"container","Action":"start"}'
exec sleep 1000
)");
  }
  void Go() { std::ofstream(dir_.Join("go")) << "go\n"; }

  TempDir dir_;
  std::string client_;
};

TEST_F(Stream, CountsTheEventsThatMayChangeWhatTheEngineAnswers) {
  EventFollower follower;
  EXPECT_FALSE(follower.state().live);
  follower.Follow("unix:///one.sock", Engine(client_, "unix:///one.sock"));
  Deadline d;
  ASSERT_TRUE(follower.WaitFor(d.ctx(), [](const EngineEvents::State& s) { return s.live && s.lines == 1; }));
  const uint64_t started = follower.state().generation;
  EXPECT_GT(started, 0u);

  Go();
  ASSERT_TRUE(follower.WaitFor(d.ctx(), [](const EngineEvents::State& s) { return s.lines == 2; }));
  EXPECT_EQ(follower.state().generation, started + 1);
  EXPECT_TRUE(follower.state().live);
  EXPECT_EQ(follower.state().starts, 1u);
  // One client for the whole stream, told to replay from its start on.
  std::string args = Read(dir_.Join("args"));
  EXPECT_TRUE(base::HasPrefix(args, "--host unix:///one.sock events --since ")) << args;
  EXPECT_NE(args.find(" --format {{json .}}\n"), std::string::npos) << args;
  // The same endpoint again changes nothing.
  follower.Follow("unix:///one.sock", Engine(client_, "unix:///one.sock"));
  EXPECT_EQ(follower.state().starts, 1u);
}

TEST_F(Stream, AnotherEndpointEndsTheClientAndFollowsTheNewEngineAtOnce) {
  // Restarts after an end would wait an hour: only the new endpoint can
  // start the second client.
  EventFollower follower({.first_delay = std::chrono::hours(1), .max_delay = std::chrono::hours(1)});
  follower.Follow("unix:///one.sock", Engine(client_, "unix:///one.sock"));
  Deadline d;
  ASSERT_TRUE(follower.WaitFor(d.ctx(), [](const EngineEvents::State& s) { return s.lines == 1; }));
  const uint64_t before = follower.state().generation;
  follower.Follow("unix:///two.sock", Engine(client_, "unix:///two.sock"));
  ASSERT_TRUE(follower.WaitFor(d.ctx(), [](const EngineEvents::State& s) { return s.starts == 2 && s.lines == 2; }));
  EXPECT_TRUE(follower.state().live);
  // The end of the first client and the start of the second both count.
  EXPECT_GE(follower.state().generation, before + 2);
  std::string args = Read(dir_.Join("args"));
  EXPECT_NE(args.find("\n--host unix:///two.sock events --since "), std::string::npos) << args;
}

TEST(EventFollower, AClientThatEndsIsNotLiveUntilItsRestart) {
  TempDir dir;
  const std::string once = dir.Script("docker", "echo started >&2; exit 1\n");
  {
    EventFollower follower({.first_delay = std::chrono::hours(1), .max_delay = std::chrono::hours(1)});
    follower.Follow("unix:///one.sock", Engine(once, "unix:///one.sock"));
    Deadline d;
    ASSERT_TRUE(follower.WaitFor(d.ctx(), [](const EngineEvents::State& s) { return s.starts == 1 && !s.live; }));
    // Its start and its end.
    EXPECT_GE(follower.state().generation, 2u);
  }
  // With short delays it comes back by itself, again and again.
  EventFollower follower({.first_delay = std::chrono::milliseconds(1), .max_delay = std::chrono::milliseconds(4)});
  follower.Follow("unix:///one.sock", Engine(once, "unix:///one.sock"));
  Deadline d;
  ASSERT_TRUE(follower.WaitFor(d.ctx(), [](const EngineEvents::State& s) { return s.starts >= 4; }));
}

TEST(EventFollower, WithoutAThreadItIsNeverLive) {
  TempDir dir;
  EventFollower follower({.start_thread = [](std::function<void()>) -> base::Result<std::thread> {
    return base::Fail("no threads in this test");
  }});
  follower.Follow("unix:///one.sock", Engine(dir.Script("docker", "exec sleep 1000\n"), "unix:///one.sock"));
  EXPECT_FALSE(follower.state().live);
  EXPECT_EQ(follower.state().starts, 0u);
}

TEST_F(Stream, EndingTheFollowerEndsItsClient) {
  auto follower = std::make_unique<EventFollower>();
  follower->Follow("unix:///one.sock", Engine(client_, "unix:///one.sock"));
  Deadline d;
  ASSERT_TRUE(follower->WaitFor(d.ctx(), [](const EngineEvents::State& s) { return s.lines == 1; }));
  Go();
  ASSERT_TRUE(follower->WaitFor(d.ctx(), [](const EngineEvents::State& s) { return s.lines == 2; }));
  // The client now sleeps; the destructor kills its group and reaps it.
  follower.reset();
  const pid_t pid = std::atoi(Read(dir_.Join("pid")).c_str());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace wl::docker
