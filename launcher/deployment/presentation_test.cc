/*
 * Checks Present row by row: each case edits a fresh Status, and the whole resulting View is
 * compared with the expected one, so a wrong flag fails as surely as a wrong word. Small helpers
 * build the errors, the recorded failures and the expected views. A second test fixes the JSON
 * that the interface receives. Statuses and errors are made in memory, so the outcome does not
 * depend on a Docker engine.
 */
#include "launcher/deployment/presentation.h"

#include <gtest/gtest.h>

#include <functional>

#include "launcher/deployment/status.h"
#include "launcher/deployment/words.h"
#include "launcher/docker/unavailable.h"

namespace wl::deployment {
namespace {

// The three flags keep the order of the error's constructor. They are plain bools side by side, so
// a swap would compile and quietly test another row.
base::Error Unavailable(bool desktop, bool stopped, bool denied) {
  return base::Error(std::make_shared<docker::EngineUnavailableError>(
      base::New("dial unix /var/run/docker.sock: connect: no such file"), "unix:///var/run/docker.sock", desktop,
      stopped, denied));
}

// Only the action, the words and the details matter to Present, so the time is fixed and the two
// fields after it stay empty.
std::shared_ptr<const ActionFailure> Failed(std::string action, std::string words, std::string details) {
  return std::make_shared<const ActionFailure>(
      ActionFailure{std::move(action), "2026-12-14T12:47:38Z", "", "", std::move(words), std::move(details)});
}

// Expected back unchanged in the details of the support row.
const std::string kForeign = "the container name \"wintrope-launcher-headless\" is already used by another application";
// Wrapped by Problem below, which marks it as words for the user; it must then come back as the
// description, with empty details.
const std::string kEngineWords =
    "Docker is using a different local engine. Switch back to the engine this Launcher uses, then check again.";
// Present only asks whether the image id is empty, so the digest is a filler of the usual length:
// 64 hex digits after the prefix.
const std::string kImage = "sha256:" + std::string(64, 'a');
// Present looks only at how many channels there are: one leaves out the sentence about choosing a
// version, three bring it in.
const std::vector<Channel> kOne = {{"latest", "Latest", "", true, false}};
const std::vector<Channel> kThree = {
    {"latest", "Latest", "", true, false}, {"alpha", "Alpha", "", true, false}, {"beta", "Beta", "", true, false}};

// Flags in the order of the view: repair, terminal, maintain, start, stop, waiting.
struct Flags {
  // All false by default, so a row names just the flags it expects. Designated initializers must
  // follow this order.
  bool repair = false, terminal = false, maintain = false, start = false, stop = false, waiting = false;
};

View Expect(bool start_failed, std::string title, std::string description, std::string details, std::string action,
            std::string label, Flags f = {}) {
  // Filled by position, so this list must follow the fields of View. The last six are all bools:
  // reordering them in View would still compile and mix up the flags here.
  return View{start_failed, std::move(title), std::move(description), std::move(details), std::move(action),
              std::move(label), f.repair, f.terminal, f.maintain, f.start, f.stop, f.waiting};
}

TEST(Presentation, EachRowOfTheTable) {
  // Kept in a variable because the row also needs its text for the expected details.
  const base::Error denied = Unavailable(false, false, true);
  // Desktop is set but neither stopped nor denied, which leads to the row of an engine that does
  // not answer; desktop plays no part there.
  const base::Error other = Unavailable(true, false, false);
  // Present does not read the text of this error or the next one. What sends one to support and
  // the other to repair is can_repair in the snapshot.
  const base::Error mounts = base::New("container \"wintrope-launcher-headless\": expected 3 data mounts, found 4");
  const base::Error ports =
      base::New("the managed container has an unexpected port mapping; inspect it in Docker before continuing");
  // Its text is "list containers: exit status 1". It carries no words for the user, so the general
  // sentence is expected, with this text as details.
  const base::Error plain = base::Wrap(base::New("exit status 1"), "list containers");
  // Shared by the four rows that end in the stopped view.
  const std::string kStopped =
      "Open Wintrope to start it and show it in your browser, or start it in the background. Your saved data is kept.";
  // A null edit leaves the status at its defaults, and base::Error() means the status check did
  // not fail.
  struct Case {
    const char* what;
    bool installed = false;
    bool recoverable = false;
    base::Error failure;
    std::function<void(Status&)> edit;
    View want;
  } cases[] = {
      {"no Docker client", false, false, base::Wrap(docker::ErrNotFound(), "find Docker"), nullptr,
       Expect(false, "Install Docker to get started",
              "Docker runs Wintrope in the background on this computer. Download Docker Desktop from its official "
              "website, install it, then open it.",
              "", "install_docker", "Download Docker", {.waiting = true})},
      {"access refused", true, false, denied, nullptr,
       Expect(false, "Docker needs attention",
              "Docker is installed, but this user does not have permission to access it. Check your Docker access "
              "permissions, then try again.",
              denied.Text(), "refresh", "Check again")},
      {"Docker Desktop stopped", true, false, Unavailable(true, true, false), nullptr,
       Expect(false, "Start Docker Desktop",
              "Docker Desktop is installed but is not running. Start it and finish any setup prompts. Wintrope will "
              "detect when it is ready.",
              "", "start_docker", "Start Docker Desktop", {.waiting = true})},
      {"another engine stopped", true, false, Unavailable(false, true, false), nullptr,
       Expect(false, "Start Docker",
              "Docker is installed but is not running. Start the app or Docker Engine service you use, then return "
              "here.",
              "", "refresh", "Check again", {.waiting = true})},
      {"engine not answering", true, false, base::Wrap(other, "connect"), nullptr,
       Expect(false, "Docker needs attention",
              "Docker is installed, but Wintrope could not reach it. Check that your Docker app or service is "
              "responding, then try again.",
              "connect: " + other.Text(), "refresh", "Check again")},
      {"a foreign container", false, false, base::New(kForeign),
       [](Status& s) { s.container_state = "unavailable"; },
       Expect(false, "Wintrope needs attention",
              "Wintrope couldn’t get ready to start. Copy the details and send them to support so we can help.",
              kForeign, "support", "Copy for support")},
      {"changed mounts of a running container", true, false, mounts,
       [](Status& s) {
         s.container_state = "unavailable";
         // The image id alone turns maintain on. can_repair keeps its default, so the support row
         // is expected and not the repair row.
         s.image_id = kImage;
       },
       Expect(false, "Wintrope needs attention",
              "Wintrope couldn’t get ready to start. Copy the details and send them to support so we can help.",
              mounts.Text(), "support", "Copy for support", {.maintain = true})},
      {"a changed port while running", true, false, ports,
       [](Status& s) {
         s.container_state = "unavailable";
         s.image_id = kImage;
         // These two are passed on as they are. The state is "unavailable", so stop could not be
         // worked out from it.
         s.can_repair = true;
         s.can_stop = true;
       },
       Expect(false, "Wintrope needs attention",
              "Wintrope’s container settings have changed. Repair restores them and keeps your saved data.",
              ports.Text(), "repair", "Repair Wintrope", {.repair = true, .maintain = true, .stop = true})},
      {"another engine than the recorded one", true, false, Problem(kEngineWords), nullptr,
       Expect(false, "Setup needs attention", kEngineWords, "", "refresh", "Try again")},
      {"a plain failure after a failed start", true, false, plain,
       [](Status& s) { s.last_failure = Failed("start", "", "boom"); },
       Expect(true, "Setup needs attention", "Launcher couldn’t check Docker for Wintrope. Try again.", plain.Text(),
              "refresh", "Try again")},
      {"installed image lost, downloadable", true, true, base::Error(), nullptr,
       Expect(false, "Wintrope needs repair",
              "Docker no longer has your installed version. Repair downloads it again and sets Wintrope up. Your "
              "saved data is kept.",
              "", "repair", "Repair Wintrope", {.repair = true, .maintain = true})},
      {"a failed start with words", true, false, base::Error(),
       [](Status& s) {
         // Not running but with an image: maintain, repair and start come on, terminal and stop
         // stay off.
         s.container_state = "exited";
         s.image_id = kImage;
         s.last_failure = Failed("apply", "Wintrope’s startup health check failed.", "container logs: boom");
       },
       Expect(true, "Wintrope couldn’t start", "Wintrope’s startup health check failed.", "container logs: boom",
              "start", "Try again", {.repair = true, .maintain = true, .start = true})},
      {"a failed start without words", true, false, base::Error(),
       [](Status& s) {
         // The failed start is tested before the running state, so its words win; terminal and
         // stop still follow the state.
         s.container_state = "running";
         s.image_id = kImage;
         s.last_failure = Failed("revert", "", "exit status 125");
       },
       Expect(true, "Wintrope couldn’t start",
              "Wintrope couldn’t finish starting. Try again, or use Repair if it keeps failing. Your data is kept.",
              "exit status 125", "start", "Try again",
              {.repair = true, .terminal = true, .maintain = true, .stop = true})},
      {"a failed start while the user retries", true, false, base::Error(),
       [](Status& s) {
         s.container_state = "exited";
         s.image_id = kImage;
         // A retry is under way, so the old failure no longer counts. Without this line the row
         // would say that Wintrope couldn’t start.
         s.busy = "Starting Wintrope…";
         s.last_failure = Failed("start", "words", "details");
       },
       Expect(false, "Wintrope is stopped", kStopped, "", "open", "Start and open",
              {.repair = true, .maintain = true, .start = true})},
      {"running and ready, after a failed start", true, false, base::Error(),
       [](Status& s) {
         s.container_state = "running";
         s.image_id = kImage;
         // An answering browser address outweighs the recorded failure, which stays in the status.
         s.browser_ready = true;
         s.last_failure = Failed("apply", "words", "details");
       },
       Expect(false, "Wintrope is running",
              "The app is running in the background. Open it here whenever you need it.", "", "open",
              "Open Wintrope", {.repair = true, .terminal = true, .maintain = true, .stop = true})},
      {"running, not answering", false, false, base::Error(),
       [](Status& s) {
         s.container_state = "running";
         s.image_id = kImage;
         // A failed download is not a failed start, so start_failed stays false and the running
         // state decides the words.
         s.last_failure = Failed("download", "words", "details");
       },
       Expect(false, "Wintrope isn’t responding yet",
              "Try opening it again, or find Repair under Troubleshooting if it stays unresponsive.", "", "open",
              "Open Wintrope", {.repair = true, .terminal = true, .maintain = true, .stop = true})},
      {"restarting", false, false, base::Error(),
       [](Status& s) {
         s.container_state = "restarting";
         s.image_id = kImage;
       },
       Expect(false, "Wintrope isn’t responding yet",
              "Try opening it again, or find Repair under Troubleshooting if it stays unresponsive.", "", "open",
              "Open Wintrope", {.repair = true, .terminal = true, .maintain = true, .stop = true})},
      {"downloaded, not installed", false, false, base::Error(),
       [](Status& s) {
         // The state keeps its default; this row and the two first-run rows are reached only when
         // that default is "absent".
         s.can_apply = true;
         // Several channels on purpose: the sentence about choosing a version belongs to the
         // install row and must not show here.
         s.channels = kThree;
       },
       Expect(false, "Wintrope is ready to start", "Wintrope is downloaded. Start it and it opens in your browser.",
              "", "start_and_open", "Start and open Wintrope")},
      {"first run, one channel", false, false, base::Error(), [](Status& s) { s.channels = kOne; },
       Expect(false, "Install Wintrope",
              "Wintrope opens in your web browser, and your data stays on this computer.", "", "install",
              "Download Wintrope")},
      {"first run, several channels", false, false, base::Error(), [](Status& s) { s.channels = kThree; },
       Expect(false, "Install Wintrope",
              "Choose which version to install. Wintrope opens in your web browser, and your data stays on this "
              "computer.",
              "", "install", "Download Wintrope")},
      {"a stopped container", true, false, base::Error(),
       [](Status& s) {
         s.container_state = "exited";
         s.image_id = kImage;
       },
       Expect(false, "Wintrope is stopped", kStopped, "", "open", "Start and open",
              {.repair = true, .maintain = true, .start = true})},
      {"a created container not recorded", false, false, base::Error(),
       [](Status& s) {
         // The settings record names no image, yet the container has one: maintain, repair and
         // start are on, and a state other than "absent" keeps the install row away.
         s.container_state = "created";
         s.image_id = kImage;
       },
       Expect(false, "Wintrope is stopped", kStopped, "", "open", "Start and open",
              {.repair = true, .maintain = true, .start = true})},
      {"installed, container gone", true, false, base::Error(), [](Status& s) { s.can_apply = true; },
       Expect(false, "Wintrope is stopped", kStopped, "", "open", "Start and open",
              {.repair = true, .maintain = true, .start = true})},
  };
  for (const Case& c : cases) {
    Status s;
    // Set before the edit, so that a case can replace it with three channels.
    s.channels = kOne;
    // Calling an empty std::function throws, and several rows pass nullptr.
    if (c.edit) c.edit(s);
    View got = Present(c.installed, c.recoverable, c.failure, s);
    // Both views are printed as JSON, so a mismatch shows which field differs, and the name tells
    // the row.
    EXPECT_EQ(got, c.want) << c.what << "\n got: " << base::Dump(base::OrderedJson(got))
                           << "\nwant: " << base::Dump(base::OrderedJson(c.want));
  }
}

TEST(Presentation, JsonKeysInOrderAndDetailsLeftOutWhenEmpty) {
  View v = Expect(true, "T", "D", "", "open", "Open Wintrope", {.repair = true, .waiting = true});
  // An exact match, which fixes the names and the order of the keys, shows that false flags are
  // written out, and shows that empty details are left out.
  EXPECT_EQ(base::Dump(base::OrderedJson(v)),
            R"({"startFailed":true,"title":"T","description":"D","primaryAction":"open",)"
            R"("primaryLabel":"Open Wintrope","canRepair":true,"canOpenTerminal":false,"canMaintain":false,)"
            R"("canStart":false,"canStop":false,"waitingForDocker":true})");
  v.details = "x";
  // Searched together with its neighbours, so the key must come back in its own place between the
  // description and the primary action.
  EXPECT_NE(base::Dump(base::OrderedJson(v)).find(R"("description":"D","details":"x","primaryAction")"),
            std::string::npos);
}

}  // namespace
}  // namespace wl::deployment
