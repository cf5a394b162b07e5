/*
 * Runs Connect, the Client queries and Diagnostics against a Scripted command, which maps whole
 * command lines to prepared answers or failures. Because a script is keyed by the exact command
 * line, the tests also pin the arguments, their order and the --host prefix. Engine scripts the
 * three commands Connect needs; the Queries fixture connects through it, and a test then adds the
 * commands of its query. Loops over cases build a new script for each case, so no answer carries
 * over from one to the next.
 */
#include "launcher/docker/client.h"

#include <gtest/gtest.h>

#include "launcher/docker/diagnostics.h"
#include "launcher/docker/testing.h"
#include "testing/support/field_errors.h"
#include "launcher/docker/unavailable.h"

namespace wl::docker {
namespace {

using testing::Scripted;

// These strings are built from top to bottom when the program starts, so kSock must stay above kH,
// and kH above kInfo.
const std::string kSock = "unix:///var/run/docker.sock";
// Ends in a space so that a command can be appended directly.
const std::string kH = "--host " + kSock + " ";
const std::string kInfo = kH + "info --format {{json .}}";

// name and host go into the JSON as they are, so a caller has to escape quotes itself. The members
// besides Endpoints are there to be ignored.
std::string ContextJson(const std::string& name, const std::string& host) {
  return R"([{"Name":")" + name + R"(","Metadata":{},"Endpoints":{"docker":{"Host":")" + host +
         R"(","SkipTLSVerify":false}},"TLSMaterial":{}}])";
}

// ID and NCPU are members ReadInfo does not ask for, and the final newline must not disturb
// parsing.
std::string InfoJson(const std::string& os_type, const std::string& version, const std::string& os,
                     const std::string& arch) {
  return R"({"ID":"X","OSType":")" + os_type + R"(","ServerVersion":")" + version + R"(","OperatingSystem":")" + os +
         R"(","Architecture":")" + arch + R"(","NCPU":8})" + "\n";
}

// A machine whose selected context is name on kSock, with the given info.
void Engine(Scripted& s, const std::string& info, const std::string& name = "default") {
  // The newline is part of the answer, but the next key has the bare name, so Connect must trim
  // before it inspects.
  s.On("context show", name + "\n");
  s.On("context inspect " + name, ContextJson(name, kSock));
  s.On(kInfo, info);
}

base::Context Bg() { return base::Context::Background(); }

// The normal path from end to end: the name loses its newline, "aarch64" becomes "arm64", and only
// "info" carries --host.
TEST(Connect, ReadsTheSelectedContextAndItsEngine) {
  Scripted s;
  Engine(s, InfoJson("linux", "28.0.0", "Docker Desktop", "aarch64"), "desktop-linux");
  base::Result<Client> c = Connect(Bg(), s.command());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Endpoint(), kSock);
  EXPECT_EQ(c->context, "desktop-linux");
  EXPECT_TRUE(c->desktop);
  EXPECT_EQ(c->architecture, "arm64");
  // Compares the complete list, so an additional command or another order fails too.
  EXPECT_EQ(s.calls(), (std::vector<std::string>{"context show", "context inspect desktop-linux", kInfo}));
}

TEST(Connect, JudgesTheEngine) {
  const std::string kOld = "Wintrope needs Docker Engine 28 or newer. Update Docker, then check again.";
  const std::string kLinux =
      "Docker must run Linux containers. Switch to Linux containers in Docker Desktop, then check again.";
  struct Case {
    std::string info;
    std::string problem;  // "" for a connection
    bool desktop;
    std::string arch;
  };
  // Only the part before the first dot counts, so "29.1.0-rc.1" and a bare "28" pass. An empty
  // version and "v28.0.0" have no readable major and are refused as too old. "Linux" with a
  // capital fails because the value is compared exactly, while the lower-case member names
  // connect: the names of a record's members match without regard to case.
  const Case cases[] = {
      {InfoJson("linux", "28.0.0", "Ubuntu 24.04 LTS", "x86_64"), "", false, "amd64"},
      {InfoJson("linux", "29.1.0-rc.1", "Docker Desktop", "s390x"), "", true, "s390x"},
      {InfoJson("linux", "28", "Docker Desktop 4.40", "arm64"), "", true, "arm64"},
      {InfoJson("linux", "27.5.1", "Docker Desktop", "x86_64"), kOld, false, ""},
      {InfoJson("linux", "", "Docker Desktop", "x86_64"), kOld, false, ""},
      {InfoJson("linux", "v28.0.0", "Docker Desktop", "x86_64"), kOld, false, ""},
      {InfoJson("linux", "20.10.24+dfsg1", "Debian GNU/Linux 12 (bookworm)", "x86_64"), kOld, false, ""},
      {InfoJson("windows", "28.0.0", "Docker Desktop", "x86_64"), kLinux, false, ""},
      {InfoJson("Linux", "28.0.0", "Docker Desktop", "x86_64"), kLinux, false, ""},
      {R"({"ostype":"linux","serverversion":"28.1.1","operatingsystem":"Docker Desktop","architecture":"x86_64"})", "",
       true, "amd64"},
      // Nothing answered: null reads as an empty record.
      {"null", kLinux, false, ""},
  };
  for (const Case& c : cases) {
    Scripted s;
    Engine(s, c.info);
    base::Result<Client> got = Connect(Bg(), s.command());
    // An empty problem stands for a connection. In the other cases desktop and arch are not looked
    // at.
    if (c.problem.empty()) {
      ASSERT_TRUE(got) << c.info << ": " << got.error().Text();
      EXPECT_EQ(got->desktop, c.desktop) << c.info;
      EXPECT_EQ(got->architecture, c.arch) << c.info;
    } else {
      ASSERT_FALSE(got) << c.info;
      EXPECT_EQ(test::FormMessage(got.error()), c.problem) << c.info << ": " << got.error().Text();
    }
  }
}

// The bound is inclusive: major 20 passes a minimum of 20 and fails one of 21. The message must
// name the number from the option, not the default.
TEST(Connect, MinimumEngineMajorIsAnOption) {
  Scripted s;
  Engine(s, InfoJson("linux", "20.10.24+dfsg1", "Debian GNU/Linux 12 (bookworm)", "x86_64"));
  base::Result<Client> got = Connect(Bg(), s.command(), {.minimum_engine_major = 20});
  ASSERT_TRUE(got) << got.error().Text();
  // Uses the same script again; its answers are not used up by the first connection.
  got = Connect(Bg(), s.command(), {.minimum_engine_major = 21});
  ASSERT_FALSE(got);
  EXPECT_EQ(test::FormMessage(got.error()),
            "Wintrope needs Docker Engine 21 or newer. Update Docker, then check again.");
}

TEST(Connect, RefusesAnEndpointOnAnotherComputerWithoutAskingIt) {
  // Each endpoint comes close to a local one or is a plain remote one: TCP to the loopback
  // address, SSH, a Unix socket without an absolute path, a pipe without the "////./pipe/" form,
  // and none at all.
  for (const std::string host :
       {"tcp://127.0.0.1:2375", "ssh://me@host", "unix://relative.sock", "npipe://./pipe/x", ""}) {
    Scripted s;
    // The name holds a space and quotes, so the test sees that it goes to the command unchanged
    // and is quoted in the message.
    s.On("context show", "remote \"tcp\"\n");
    // The command key has the raw name; the JSON needs its quotes escaped once more.
    s.On("context inspect remote \"tcp\"", ContextJson("remote \\\"tcp\\\"", host));
    base::Result<Client> got = Connect(Bg(), s.command());
    ASSERT_FALSE(got) << host;
    EXPECT_EQ(test::FormMessage(got.error()),
              "Docker context \"remote \\\"tcp\\\"\" doesn’t use this computer’s Docker. Select a local Docker "
              "context, then check again.");
    // Two calls are the show and the inspect. A third would mean that the refused endpoint had
    // been contacted.
    EXPECT_EQ(s.calls().size(), 2u) << "no info may be run for " << host;
  }
  Scripted pipe;
  pipe.On("context show", "desktop-windows\n");
  pipe.On("context inspect desktop-windows",
          ContextJson("desktop-windows", "npipe:////./pipe/dockerDesktopLinuxEngine"));
  // The pipe endpoint must come back unchanged behind --host, or the script would have no such
  // command.
  pipe.On("--host npipe:////./pipe/dockerDesktopLinuxEngine info --format {{json .}}",
          InfoJson("linux", "28.3.0", "Docker Desktop", "x86_64"));
  EXPECT_TRUE(Connect(Bg(), pipe.command()));
}

TEST(Connect, ReadsTheContextListStrictly) {
  struct Case {
    std::string inspected, error;
  };
  // Each error is a beginning, so those ending in a colon and a space leave the parser's own words
  // open. The substr calls strip both brackets from the first list and the opening one from the
  // second, which joins two contexts into one valid list. The \xff byte is not valid UTF-8 and
  // must be refused, not replaced.
  const Case cases[] = {
      {"[]", "Docker did not identify one context"},
      {"null", "Docker did not identify one context"},
      {ContextJson("a", kSock).substr(0, 40), "read Docker context: "},
      {"Usage:  docker context COMMAND\n", "read Docker context: "},
      {"[" + ContextJson("a", kSock).substr(1, ContextJson("a", kSock).size() - 2) + "," +
           ContextJson("b", kSock).substr(1),
       "Docker did not identify one context"},
      {R"([{"Endpoints":{"docker":{"Host":5}}}])",
       "read Docker context: cannot read Endpoints.docker.Host: a number is not a text"},
      {R"([{"Endpoints":[]}])", "read Docker context: cannot read Endpoints: a list is not an object"},
      {R"({"Endpoints":{}})", "read Docker context: cannot read the context list: an object is not a list"},
      {"[{\"Name\":\"a\xff\"}]", "read Docker context: "},
  };
  for (const Case& c : cases) {
    Scripted s;
    s.On("context show", "a\n");
    s.On("context inspect a", c.inspected);
    base::Result<Client> got = Connect(Bg(), s.command());
    ASSERT_FALSE(got) << c.inspected;
    EXPECT_TRUE(base::HasPrefix(got.error().Text(), c.error)) << c.inspected << ": " << got.error().Text();
  }
  // A context without a docker endpoint is no local one.
  Scripted s;
  s.On("context show", "a\n");
  // "Docker" with a capital is a different key here, because Endpoints is a map and not a record.
  // The host stays empty, and the user gets a remedy instead of a parse error.
  s.On("context inspect a", R"([{"Name":"a","Endpoints":{"Docker":{"Host":"unix:///x"}}}])");
  base::Result<Client> got = Connect(Bg(), s.command());
  ASSERT_FALSE(got);
  EXPECT_NE(test::FormMessage(got.error()), "");
}

TEST(Connect, AnUnreadableInfoIsNoEngineType) {
  // Empty output, cut-off JSON, a list, invalid UTF-8, a number as the version, and no JSON at
  // all.
  for (const std::string info : {"", "{\"OSType\":\"linux\",", "[1]", "{\"OSType\":\"lin\xffux\"}",
                                 R"({"OSType":"linux","ServerVersion":28})", "<html>"}) {
    Scripted s;
    Engine(s, info);
    base::Result<Client> got = Connect(Bg(), s.command());
    ASSERT_FALSE(got) << info;
    EXPECT_TRUE(base::HasPrefix(got.error().Text(), "read Docker engine type: ")) << info << ": " << got.error().Text();
    // Something did answer, so the error must not claim that the engine is unavailable.
    EXPECT_EQ(base::As<EngineUnavailableError>(got.error()), nullptr);
  }
}

TEST(Connect, AnEngineThatDoesNotAnswerIsUnavailable) {
  Scripted s;
  s.On("context show", "desktop-linux\n");
  s.On("context inspect desktop-linux", ContextJson("desktop-linux", kSock));
  // The text is in the form a real client failure takes, because the flags checked below depend on
  // what the engine error can tell.
  base::Error failed = base::New("Docker command failed: exit status 1: Cannot connect to the Docker daemon at " +
                                 kSock + ". Is the docker daemon running?");
  s.Fail(kInfo, failed);
  base::Result<Client> got = Connect(Bg(), s.command());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "Docker is not available: " + failed.Text());
  const auto* e = base::As<EngineUnavailableError>(got.error());
  ASSERT_NE(e, nullptr);
  // The original error must survive inside the new one, not just its text.
  EXPECT_EQ(e->Cause(), failed);
  EXPECT_EQ(e->endpoint, kSock);
  // No "info" was read, so desktop can only come from what Connect hands to EngineUnavailable: the
  // context name, the endpoint and the failure.
  EXPECT_TRUE(e->desktop);
  EXPECT_TRUE(e->stopped);
  // The same error must also match the general ErrUnavailable, for callers that do not need the
  // details.
  EXPECT_TRUE(base::Is(got.error(), ErrUnavailable()));
}

// Clients before 28 exit 0 and report the failure inside the answer.
TEST(Connect, ServerErrorsInTheAnswerAreAFailedInfo) {
  Scripted s;
  // There is no OSType in this answer. Were ServerErrors checked after it, the user would be told
  // to switch to Linux containers instead.
  Engine(s,
         R"({"ServerErrors":["Cannot connect to the Docker daemon at unix:///x.sock. Is the docker daemon running?"],)"
         R"("ClientInfo":{"Debug":false}})");
  base::Result<Client> got = Connect(Bg(), s.command());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "Docker is not available: Cannot connect to the Docker daemon at unix:///x.sock. Is the docker daemon "
            "running?");
  const auto* e = base::As<EngineUnavailableError>(got.error());
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->stopped);
  EXPECT_FALSE(e->permission_denied);
}

// The first two commands do not reach the engine, so their failures must not be dressed up as an
// unavailable engine. The error has to be the same one, without added words.
TEST(Connect, ClientFailuresBeforeInfoComeBackUnchanged) {
  base::Error failed = base::New("Docker command failed: exit status 1: unknown command");
  Scripted show;
  show.Fail("context show", failed);
  base::Result<Client> got = Connect(Bg(), show.command());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), failed);

  Scripted inspect;
  inspect.On("context show", "gone\n");
  inspect.Fail("context inspect gone", failed);
  got = Connect(Bg(), inspect.command());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), failed);
}

// A connected client over a scripted engine.
class Queries : public ::testing::Test {
 protected:
  // Commands scripted on s_ after this call still reach the returned client, so a test connects
  // first and then adds the answers for its query.
  Client Connected() {
    Engine(s_, InfoJson("linux", "28.1.0", "Ubuntu", "x86_64"));
    base::Result<Client> c = Connect(Bg(), s_.command());
    // ASSERT_TRUE cannot stand here: it returns without a value, which a function returning a
    // Client does not allow.
    EXPECT_TRUE(c);
    return *c;
  }
  Scripted s_;
};

const std::string kName = "wintrope-launcher-headless";
// Pins both anchors of the name filter. Docker keeps container names with a leading slash, hence
// "^/". Without the "$" a longer name that begins with this one would be listed too.
const std::string kListing = kH + "container ls --all --filter name=^/" + kName + "$ --format {{.ID}}";
const std::string kInspect = kH + "container inspect " + kName;

// As the engine writes it for a created container of an image with a health
// check, with the nulls it really prints.
const char* kContainerJson = R"([{
  "Id": "3b2a0fd789f5", "Image": "sha256:3295ace8",
  "State": {"Status": "running", "Running": true, "StartedAt": "2026-12-15T10:16:10.1Z",
            "FinishedAt": "2026-12-15T09:02:41.502Z",
            "Health": {"Status": "healthy", "FailingStreak": 0, "Log": []}},
  "HostConfig": {"NetworkMode": "bridge", "PidMode": "", "Privileged": false, "PublishAllPorts": false,
                 "PortBindings": {"8080/tcp": [{"HostIp": "127.0.0.1", "HostPort": "8787"}]}},
  "Mounts": [{"Type": "volume", "Name": "wintrope-launcher-headless-home", "Source": "/var/lib/docker/volumes/x/_data",
              "Destination": "/home/wintrope", "Driver": "local", "Mode": "z", "RW": true},
             {"Type": "bind", "Source": "/root/.wintrope", "Destination": "/home/wintrope/.wintrope", "RW": false}],
  "Config": {"User": "0:0", "Env": ["A=1", "WINTROPE_CONTAINER=1"],
             "Labels": {"com.wintrope.launcher": "headless-v1"}},
  "NetworkSettings": {"Ports": {"8080/tcp": [{"HostIp": "127.0.0.1", "HostPort": "8787"}], "9000/tcp": null}}
}])";

// Checks one field or more from every part of the record, with the values as Docker writes them:
// times stay texts, and ports stay texts as well.
TEST_F(Queries, InspectReadsTheContainer) {
  Client c = Connected();
  s_.On(kListing, "3b2a0fd789f5\n");
  s_.On(kInspect, kContainerJson);
  base::Result<std::optional<Container>> got = c.Inspect(Bg(), kName);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  // The first star opens the Result, the second the optional; both were asserted above.
  const Container& k = **got;
  EXPECT_EQ(k.id, "3b2a0fd789f5");
  EXPECT_EQ(k.image, "sha256:3295ace8");
  EXPECT_EQ(k.state.status, "running");
  EXPECT_TRUE(k.state.running);
  EXPECT_EQ(k.state.started_at, "2026-12-15T10:16:10.1Z");
  EXPECT_EQ(k.state.finished_at, "2026-12-15T09:02:41.502Z");
  ASSERT_TRUE(k.state.health.has_value());
  EXPECT_EQ(k.state.health->status, "healthy");
  EXPECT_EQ(k.host_config.network_mode, "bridge");
  ASSERT_EQ(k.host_config.port_bindings.at("8080/tcp").size(), 1u);
  EXPECT_EQ(k.host_config.port_bindings.at("8080/tcp")[0].host_ip, "127.0.0.1");
  EXPECT_EQ(k.host_config.port_bindings.at("8080/tcp")[0].host_port, "8787");
  // Docker prints null for a port that is exposed but not published. It must become an empty list
  // under a key that still exists, since at() would throw for a missing one.
  EXPECT_TRUE(k.network_settings.ports.at("9000/tcp").empty());
  ASSERT_EQ(k.mounts.size(), 2u);
  EXPECT_EQ(k.mounts[0].name, "wintrope-launcher-headless-home");
  EXPECT_TRUE(k.mounts[0].rw);
  EXPECT_EQ(k.mounts[1].type, "bind");
  EXPECT_FALSE(k.mounts[1].rw);
  EXPECT_EQ(k.config.user, "0:0");
  EXPECT_EQ(k.config.env, (std::vector<std::string>{"A=1", "WINTROPE_CONTAINER=1"}));
  EXPECT_EQ(k.config.labels.at("com.wintrope.launcher"), "headless-v1");
}

TEST_F(Queries, InspectToleratesNullsAndAbsentParts) {
  Client c = Connected();
  s_.On(kListing, "abc\n");
  // Docker really prints null for these parts. Each must read as empty, and a null Health as no
  // health check at all.
  s_.On(kInspect, R"([{"Id":"abc","Config":{"Labels":null,"Env":null},"State":{"Status":"created",)"
                 R"("StartedAt":"0001-01-01T00:00:00Z","Health":null},"HostConfig":{"PortBindings":null},)"
                 R"("NetworkSettings":{"Ports":{}},"Mounts":null}])");
  base::Result<std::optional<Container>> got = c.Inspect(Bg(), kName);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  EXPECT_FALSE((*got)->state.health.has_value());
  EXPECT_TRUE((*got)->config.labels.empty());
  EXPECT_TRUE((*got)->mounts.empty());
  // The zero time of a container that never started is kept as text and not turned into an empty
  // one.
  EXPECT_EQ((*got)->state.started_at, "0001-01-01T00:00:00Z");
}

TEST_F(Queries, AnEmptyListingIsNoContainer) {
  Client c = Connected();
  // Whitespace alone counts as empty; a check of the raw text would go on to inspect a container
  // that does not exist.
  s_.On(kListing, " \n\t\n");
  base::Result<std::optional<Container>> got = c.Inspect(Bg(), kName);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(s_.calls().back(), kListing) << "no inspection without a listed container";
}

TEST_F(Queries, InspectRefusesWhatIsNotOneContainer) {
  struct Case {
    std::string inspected, error;
  };
  // The first three are readable lists of the wrong length and the others cannot be read. An empty
  // object is a valid container, so "[{},{}]" fails for its count and not its content. In the byte
  // case \xc3 opens a two-byte character that \x28 does not complete, which makes the text invalid
  // UTF-8.
  const Case cases[] = {
      {"[]", "Docker did not return one container"},
      {"null", "Docker did not return one container"},
      {"[{},{}]", "Docker did not return one container"},
      {std::string(kContainerJson).substr(0, 200), "read container: "},
      {"{\"Id\":\"abc\"}", "read container: cannot read the container list: an object is not a list"},
      {"[\"abc\"]", "read container: cannot read a container: a text is not an object"},
      {R"([{"State":{"Running":"yes"}}])", "read container: cannot read State.Running: a text is not a boolean"},
      {R"([{"Config":{"Labels":{"a":1}}}])", "read container: cannot read Config.Labels: a number is not a text"},
      {R"([{"HostConfig":{"PortBindings":{"8080/tcp":{}}}}])",
       "read container: cannot read HostConfig.PortBindings: an object is not a list"},
      {R"([{"Mounts":[{"RW":1}]}])", "read container: cannot read Mounts.RW: a number is not a boolean"},
      {"[{\"Id\":\"\xc3\x28\"}]", "read container: "},
      {"Error: No such container", "read container: "},
  };
  for (const Case& c : cases) {
    Scripted local;
    Engine(local, InfoJson("linux", "28.1.0", "Ubuntu", "x86_64"));
    base::Result<Client> client = Connect(Bg(), local.command());
    ASSERT_TRUE(client);
    // The listing must name a container, or Inspect would return "none" before it reads the answer
    // under test.
    local.On(kListing, "abc\n");
    local.On(kInspect, c.inspected);
    base::Result<std::optional<Container>> got = client->Inspect(Bg(), kName);
    ASSERT_FALSE(got) << c.inspected;
    EXPECT_TRUE(base::HasPrefix(got.error().Text(), c.error)) << c.inspected << ": " << got.error().Text();
  }
}

TEST_F(Queries, ImageIdentities) {
  Client c = Connected();
  s_.On(kH + "image inspect --format {{.Id}} repo@sha256:d", "sha256:abc\n");
  // An ID without "sha256:" must be refused even though the command itself succeeded.
  s_.On(kH + "image inspect --format {{.Id}} wintrope:latest", "abc\n");
  EXPECT_EQ(c.Image(Bg(), "repo@sha256:d").value(), "sha256:abc");
  base::Result<std::string> bad = c.Image(Bg(), "wintrope:latest");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "Docker did not return an immutable image ID");

  // Mixes leading spaces, a tab, a blank line and a missing final newline. The last ID has nothing
  // after it and must still be taken.
  s_.On(kH + "image ls --all --quiet --no-trunc", "sha256:a\n sha256:b\t\n\nsha256:c");
  EXPECT_EQ(c.ImageIDs(Bg()).value(), (std::vector<std::string>{"sha256:a", "sha256:b", "sha256:c"}));
}

TEST_F(Queries, ImageIDsOfAnEmptyEngine) {
  Client c = Connected();
  // With empty output the split ends before it takes a first ID, so the result is an empty list
  // and not one empty ID.
  s_.On(kH + "image ls --all --quiet --no-trunc", "");
  EXPECT_TRUE(c.ImageIDs(Bg()).value().empty());
}

TEST_F(Queries, ReleaseImageMustMatchTheVerifiedRelease) {
  // The registry has a port, so the reference holds colons besides the one in its digest.
  const std::string ref = "127.0.0.1:5000/wintrope/headless@sha256:d1";
  const std::string mismatch = "downloaded image does not match the verified Wintrope release or Docker platform";
  struct Case {
    // want serves both outcomes, because the loop below compares one text whether ReleaseImage
    // succeeds or fails.
    std::string json, want;  // want: the ID, or the error's text or its beginning
  };
  // In the first case the reference is second in the list, so its position does not matter. The
  // next five each change one thing: the system, the processor, no digests, a digest with an "x"
  // added, and an ID without "sha256:". The last three cannot be read as an image record and must
  // give the wrapped error, not the mismatch.
  const Case cases[] = {
      {R"({"Id":"sha256:i","Os":"linux","Architecture":"amd64","RepoDigests":["other@sha256:x",")" + ref + R"("]})",
       "sha256:i"},
      {R"({"Id":"sha256:i","Os":"windows","Architecture":"amd64","RepoDigests":[")" + ref + R"("]})", mismatch},
      {R"({"Id":"sha256:i","Os":"linux","Architecture":"arm64","RepoDigests":[")" + ref + R"("]})", mismatch},
      {R"({"Id":"sha256:i","Os":"linux","Architecture":"amd64","RepoDigests":null})", mismatch},
      {R"({"Id":"sha256:i","Os":"linux","Architecture":"amd64","RepoDigests":[")" + ref + R"(x"]})", mismatch},
      {R"({"Id":"i","Os":"linux","Architecture":"amd64","RepoDigests":[")" + ref + R"("]})", mismatch},
      {R"({"Id":"sha256:i","Os":"linux","Architecture":"amd64","RepoDigests":")" + ref + R"("})",
       "inspect downloaded image: cannot read RepoDigests: a text is not a list"},
      {"[]", "inspect downloaded image: cannot read the image: a list is not an object"},
      {"{\"Id\":", "inspect downloaded image: "},
  };
  for (const Case& k : cases) {
    Scripted local;
    Engine(local, InfoJson("linux", "28.1.0", "Ubuntu", "x86_64"));
    base::Result<Client> c = Connect(Bg(), local.command());
    ASSERT_TRUE(c);
    local.On(kH + "image inspect --format {{json .}} " + ref, k.json);
    base::Result<std::string> got = c->ReleaseImage(Bg(), ref, "amd64");
    // An image accepted by mistake shows its ID here, which does not begin with the expected
    // error, so the case still fails.
    std::string text = got ? *got : got.error().Text();
    EXPECT_TRUE(base::HasPrefix(text, k.want)) << k.json << ": " << text;
  }
}

TEST_F(Queries, DiskUsageReadsSizesAndMarksTheUnreadable) {
  Client c = Connected();
  // Containers, BuildCache, Tag and Links are in the answer but are not read.
  s_.On(kH + "system df --verbose --format {{json .}}",
       R"({"Images":[{"ID":"sha256:a","Size":"1.98MB","Tag":"<none>"},{"ID":"sha256:b","Size":"N/A"},)"
       R"({"ID":"c","Size":"12 kB"}],"Containers":null,)"
       R"("Volumes":[{"Name":"wintrope-launcher-headless-home","Size":"0B","Links":"1"},{"Name":"v2","Size":"N/A"}],)"
       R"("BuildCache":null})");
  base::Result<DiskUse> got = c.DiskUsage(Bg());
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->images.size(), 3u);
  EXPECT_EQ(got->images[0].id, "sha256:a");
  // Docker's units are decimal: 1.98 times 1,000,000 bytes.
  EXPECT_EQ(got->images[0].size, 1980000);
  // "N/A" is marked as unreadable with -1, and the image after it is still read.
  EXPECT_EQ(got->images[1].size, -1);
  EXPECT_EQ(got->images[2].size, 12000);
  // "0B" is a real size of 0 and must stay distinct from -1.
  EXPECT_EQ(got->volumes, (std::map<std::string, int64_t>{{"wintrope-launcher-headless-home", 0}, {"v2", -1}}));
}

TEST_F(Queries, DiskUsageOfNullListsIsEmptyAndTheUnreadableFails) {
  struct Case {
    std::string json, error;
  };
  // Null lists and missing ones are both empty. Size as a number is an error, unlike the text
  // "N/A", because the member then has the wrong kind. A warning printed before the JSON is not
  // skipped.
  const Case cases[] = {
      {R"({"Images":null,"Volumes":null})", ""},
      {"{}", ""},
      {R"({"Images":[{"ID":"a","Size":12}]})",
       "read Docker disk usage: cannot read Images.Size: a number is not a text"},
      {R"({"Volumes":{}})", "read Docker disk usage: cannot read Volumes: an object is not a list"},
      {R"({"Images":[)", "read Docker disk usage: "},
      {"WARNING: something\n{}", "read Docker disk usage: "},
  };
  for (const Case& k : cases) {
    Scripted local;
    Engine(local, InfoJson("linux", "28.1.0", "Ubuntu", "x86_64"));
    base::Result<Client> c = Connect(Bg(), local.command());
    ASSERT_TRUE(c);
    local.On(kH + "system df --verbose --format {{json .}}", k.json);
    base::Result<DiskUse> got = c->DiskUsage(Bg());
    if (k.error.empty()) {
      ASSERT_TRUE(got) << k.json << ": " << got.error().Text();
      EXPECT_TRUE(got->images.empty());
      EXPECT_TRUE(got->volumes.empty());
    } else {
      ASSERT_FALSE(got) << k.json;
      EXPECT_TRUE(base::HasPrefix(got.error().Text(), k.error)) << k.json << ": " << got.error().Text();
    }
  }
}

TEST_F(Queries, ContainerLogsKeepTheTextWithTheError) {
  Client c = Connected();
  // Pins the order of the arguments: --since, then --tail, then the container.
  const std::string args = kH + "container logs --since 2026-12-15T10:16:10.1Z --tail 80 abc";
  base::Error failed = base::New("Docker command failed: exit status 1: boom");
  // The last argument is what the command writes before it fails.
  s_.Fail(args, failed, "serving\nclaim Wintrope home: Wintrope home is already owned by another process\n");
  LogText got = c.ContainerLogs(Bg(), "abc", "2026-12-15T10:16:10.1Z");
  // The reason a container stopped is often in these lines, so a failure must not cost the text
  // that came before it.
  EXPECT_EQ(got.text, "serving\nclaim Wintrope home: Wintrope home is already owned by another process\n");
  EXPECT_EQ(got.err, failed);
}

// An engine that answers with an error is not an engine without the
// container or the image: every query hands the failure back unchanged, so
// that no caller creates a second container or reports a state it did not see.
TEST_F(Queries, AFailedQueryStaysAFailure) {
  const base::Error refused = base::New(
      "Docker command failed: exit status 1: Error response from daemon: error while inspecting: i/o timeout");
  struct Case {
    const char* what;
    std::vector<std::string> failing;  // the commands that fail, with the rest answered
    // Gives the query's error. An unexpected success is turned into an error that says what was
    // found, so that a failed comparison explains itself.
    std::function<base::Error(const Client&)> query;
  } cases[] = {
      {"the listing of Inspect", {kListing},
       [](const Client& c) {
         base::Result<std::optional<Container>> got = c.Inspect(Bg(), kName);
         return got ? base::New(got->has_value() ? "a container" : "no container") : got.error();
       }},
      {"the inspection of a listed container", {kInspect},
       [](const Client& c) {
         base::Result<std::optional<Container>> got = c.Inspect(Bg(), kName);
         return got ? base::New(got->has_value() ? "a container" : "no container") : got.error();
       }},
      {"Image", {kH + "image inspect --format {{.Id}} repo@sha256:d"},
       [](const Client& c) {
         base::Result<std::string> got = c.Image(Bg(), "repo@sha256:d");
         return got ? base::New("image " + *got) : got.error();
       }},
      {"ImageIDs", {kH + "image ls --all --quiet --no-trunc"},
       [](const Client& c) {
         base::Result<std::vector<std::string>> got = c.ImageIDs(Bg());
         return got ? base::New(std::to_string(got->size()) + " images") : got.error();
       }},
      {"ReleaseImage", {kH + "image inspect --format {{json .}} repo@sha256:d"},
       [](const Client& c) {
         base::Result<std::string> got = c.ReleaseImage(Bg(), "repo@sha256:d", "amd64");
         return got ? base::New("image " + *got) : got.error();
       }},
      {"DiskUsage", {kH + "system df --verbose --format {{json .}}"},
       [](const Client& c) {
         base::Result<DiskUse> got = c.DiskUsage(Bg());
         return got ? base::New(std::to_string(got->images.size()) + " images") : got.error();
       }},
      {"ContainerLogs", {kH + "container logs --since 2026-12-15T10:16:10.1Z --tail 80 abc"},
       [](const Client& c) { return c.ContainerLogs(Bg(), "abc", "2026-12-15T10:16:10.1Z").err; }},
      {"ContainerLogs of the whole log", {kH + "container logs --tail 80 abc"},
       [](const Client& c) { return c.ContainerLogs(Bg(), "abc", "").err; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Scripted local;
    Engine(local, InfoJson("linux", "28.1.0", "Ubuntu", "x86_64"));
    base::Result<Client> c = Connect(Bg(), local.command());
    ASSERT_TRUE(c);
    // Both steps of Inspect get good answers first, so that a case can make just one of them fail.
    local.On(kListing, "3b2a0fd789f5\n");
    local.On(kInspect, kContainerJson);
    // Comes after the answers above, because it has to replace the one for the same command.
    for (const std::string& failing : k.failing) local.Fail(failing, refused);
    // Compares with the error itself: a query that wrapped it or read it as "not found" would fail
    // here.
    EXPECT_EQ(k.query(*c), refused);
  }
}

TEST_F(Queries, ContainerLogsOfTheWholeLogHaveNoSince) {
  Client c = Connected();
  // The returned text is empty and the log goes to the writer, so the test passes only if
  // ContainerLogs takes what was written. The key has no --since, because an empty time must leave
  // the option out altogether.
  s_.OnWithProgress(kH + "container logs --tail 80 abc", "", "first line\n");
  LogText got = c.ContainerLogs(Bg(), "abc", "");
  EXPECT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.text, "first line\n");
}

TEST_F(Queries, RunPutsTheEndpointFirst) {
  Client c = Connected();
  // Run adds only the prefix: the arguments follow unchanged, and the answer keeps its newline.
  s_.On(kH + "container stop --time 45 abc", "abc\n");
  EXPECT_EQ(c.Run(Bg(), {"container", "stop", "--time", "45", "abc"}).value(), "abc\n");
}

// The templates, exactly as the support report needs them.
const std::string kVersionT =
    R"({"Client":{{json .Client.Version}},"Server":{{if .Server}}{{json .Server.Version}}{{else}}null{{end}}})";
// A Go template that builds a JSON object from named members, so this section holds these and not
// the whole "info" answer.
const std::string kEngineT =
    R"({"OperatingSystem":{{json .OperatingSystem}},"OSType":{{json .OSType}},"Architecture":{{json .Architecture}},"ServerVersion":{{json .ServerVersion}},"KernelVersion":{{json .KernelVersion}},"Driver":{{json .Driver}},"NCPU":{{json .NCPU}},"MemTotal":{{json .MemTotal}}})";
// Names each member it takes. Config.Env and Config.Labels are not among them, so a container's
// environment does not appear in this section.
const std::string kContainerT =
    R"({"ID":{{json .Id}},"Image":{{json .Image}},"State":{{json .State}},"RestartCount":{{json .RestartCount}},"User":{{json .Config.User}},"Mounts":{{json .Mounts}},"ConfiguredMounts":{{json .HostConfig.Mounts}},"PortBindings":{{json .HostConfig.PortBindings}},"NetworkMode":{{json .HostConfig.NetworkMode}},"Privileged":{{json .HostConfig.Privileged}},"PidMode":{{json .HostConfig.PidMode}}})";

// endpoint_json is the answer exactly as printed. Diagnostics asks for the host alone through a
// template, so this is a single JSON value with its quotes and not a context list as for Connect.
void DiagnosticsPrelude(Scripted& s, const std::string& endpoint_json) {
  s.On("context show", "default\n");
  s.On("context inspect default --format {{json .Endpoints.docker.Host}}", endpoint_json);
}

std::vector<std::string> Names(const std::vector<Diagnostic>& d) {
  std::vector<std::string> out;
  for (const Diagnostic& x : d) out.push_back(x.name);
  return out;
}

TEST(Diagnostics, RunsEverySectionWithItsExactCommand) {
  Scripted s;
  DiagnosticsPrelude(s, "\"" + kSock + "\"\n");
  s.On(kH + "version --format " + kVersionT, R"({"Client":"28.2.2","Server":"20.10.24+dfsg1"})");
  // Returns one text and writes another, to tell which of the two ends up in the section.
  s.OnWithProgress(kH + "info --format " + kEngineT, "ignored", "{\"OSType\":\"linux\"}\n");
  s.On(kH + "container inspect wl --format " + kContainerT, "{\"ID\":\"abc\"}");
  base::Error failed = base::New("Docker command failed: exit status 1: Error: No such container: wl");
  // Only the last command fails, and the sections before it must come through complete.
  s.Fail(kH + "container logs --timestamps --tail 300 wl", failed, "Error: No such container: wl\n");
  std::vector<Diagnostic> d = Diagnostics(Bg(), s.command(), "wl");
  ASSERT_EQ(Names(d), (std::vector<std::string>{"Docker context", "Docker endpoint", "Docker versions", "Docker engine",
                                                "Container inspection", "Container logs (last 300 lines)"}));
  // The output keeps its newline, while the name inside the following command is trimmed.
  EXPECT_EQ(d[0].output, "default\n");
  EXPECT_EQ(d[2].output, R"({"Client":"28.2.2","Server":"20.10.24+dfsg1"})");
  EXPECT_EQ(d[3].output, "{\"OSType\":\"linux\"}\n") << "what reached the writer is the section";
  EXPECT_FALSE(d[4].err);
  EXPECT_EQ(d[5].err, failed);
  // A failed section carries its error and the text that was printed.
  EXPECT_EQ(d[5].output, "Error: No such container: wl\n");
}

TEST(Diagnostics, StopsWhereTheContextCannotBeRead) {
  base::Error failed = base::New("Docker command failed: exit status 1: x");
  Scripted show;
  show.Fail("context show", failed);
  std::vector<Diagnostic> d = Diagnostics(Bg(), show.command(), "wl");
  // Without a context name there is nothing to inspect, so the failed section is the only one.
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].err, failed);

  Scripted endpoint;
  endpoint.On("context show", "default\n");
  endpoint.Fail("context inspect default --format {{json .Endpoints.docker.Host}}", failed);
  d = Diagnostics(Bg(), endpoint.command(), "wl");
  ASSERT_EQ(Names(d), (std::vector<std::string>{"Docker context", "Docker endpoint"}));
  EXPECT_EQ(d[1].err, failed);

  // An unquoted text, a text without its closing quote, a number and an object: none is a JSON
  // text, so no endpoint can be taken from it.
  for (const std::string bad : {"unix:///x", "\"unix:///x", "5", "{\"a\":1}"}) {
    Scripted s;
    DiagnosticsPrelude(s, bad);
    d = Diagnostics(Bg(), s.command(), "wl");
    // The two sections already gathered stay, and a third one says why the rest is missing.
    ASSERT_EQ(d.size(), 3u) << bad;
    EXPECT_EQ(d[2].name, "Docker diagnostics");
    EXPECT_TRUE(base::HasPrefix(d[2].err.Text(), "read endpoint: ")) << d[2].err.Text();
  }

  // A remote endpoint and a null one are both readable, so the engine sections are skipped with a
  // note and no error.
  for (const std::string remote : {"\"tcp://10.0.0.1:2376\"", "null"}) {
    Scripted s;
    DiagnosticsPrelude(s, remote);
    d = Diagnostics(Bg(), s.command(), "wl");
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[2].name, "Docker diagnostics");
    EXPECT_EQ(d[2].output, "Skipped: selected context is not a local Docker endpoint.");
    EXPECT_FALSE(d[2].err);
  }
}

TEST(DiagnosticOutput, KeepsTheMostRecent64KiB) {
  DiagnosticOutput out;
  EXPECT_EQ(out.Write(std::string(60000, 'a')).written, 60000u);
  EXPECT_FALSE(out.Dropped());
  // 60,000 and 5,536 make 65,536, which fills the buffer exactly.
  EXPECT_EQ(out.Write(std::string(5536, 'b')).written, 5536u);
  EXPECT_FALSE(out.Dropped()) << "exactly 65,536 bytes drop nothing";
  // Reports both bytes as written although older ones had to go; a smaller number would look like
  // a failed write to the caller.
  EXPECT_EQ(out.Write("cd").written, 2u);
  EXPECT_TRUE(out.Dropped());
  // The two new bytes push out the two oldest: 59,998 + 5,536 + 2 is 65,536 again.
  EXPECT_EQ(out.Bytes(), std::string(59998, 'a') + std::string(5536, 'b') + "cd");

  DiagnosticOutput big;
  // One write that is larger than the cap by itself: the 10 bytes at its start are dropped and its
  // end is kept.
  std::string large = std::string(10, 'x') + std::string(kDiagnosticOutputCap, 'y');
  EXPECT_EQ(big.Write(large).written, large.size());
  EXPECT_TRUE(big.Dropped());
  EXPECT_EQ(big.Bytes(), std::string(kDiagnosticOutputCap, 'y'));
}

TEST(Diagnostics, MarksASectionThatWasCut) {
  Scripted s;
  DiagnosticsPrelude(s, "\"" + kSock + "\"");
  s.On(kH + "version --format " + kVersionT, "v");
  s.On(kH + "info --format " + kEngineT, "i");
  s.On(kH + "container inspect wl --format " + kContainerT, "c");
  // The text is four bytes over the cap: 4 for "old\n", the cap less 4, and 4 for "new\n". So
  // exactly "old\n" has to go.
  s.OnWithProgress(kH + "container logs --timestamps --tail 300 wl", "",
                   "old\n" + std::string(kDiagnosticOutputCap - 4, 'n') + "new\n");
  std::vector<Diagnostic> d = Diagnostics(Bg(), s.command(), "wl");
  ASSERT_EQ(d.size(), 6u);
  // The mark stands in front of the kept bytes and does not count towards the cap, so no further
  // output is lost to it.
  EXPECT_EQ(d[5].output,
            "[truncated; most recent output follows]\n" + std::string(kDiagnosticOutputCap - 4, 'n') + "new\n");
}

}  // namespace
}  // namespace wl::docker
