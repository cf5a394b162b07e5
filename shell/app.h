// The window shell's application: the bound services, their calls, the
// events and the run.
//
// Calls arrive from a front end (the window's scheme handler, or the test
// door) as a name "Service.Method", a call id chosen by the page and a JSON
// array of arguments. Each runs on a thread of its own with a context that
// ends when the page cancels the call by its id or when the application
// shuts down. The calls in flight are capped, so that a page that loops on
// calls cannot exhaust the process: the excess is answered at once. Run
// starts the services' hooks in registration order, serves the front end
// until it ends, then stops taking calls, ends every context and returns
// only after every call thread has ended, so the closing work that follows
// never races a call.
//
// Thread-safe, except that Register is called before Run, from one thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json.h"
#include "base/log.h"
#include "shell/events.h"
#include "shell/service.h"

namespace wl::shell {

// The start of the record of a call whose method returned an error. The
// launcher's log filter drops these records, since each service logs its own
// failures in its own words.
inline constexpr std::string_view kCallFailedMessage = "Binding call failed: Bound method returned an error";

class App;

// What shows the page: the window, or the loopback door in tests.
class Frontend {
 public:
  virtual ~Frontend() = default;
  // Serves the page until it ends (the window closed, a quit signal, Stop).
  virtual base::Error Serve(App& app) = 0;
  // Ends Serve from any thread; a Stop before Serve makes Serve return at once.
  virtual void Stop() = 0;
};

struct AppOptions {
  // Application name, for the window system. Default: empty.
  std::string name;
  // One-line description. Default: empty.
  std::string description;
  // The application identifier ("com.wintrope.launcher"). Default: empty.
  std::string id;
  // Where the shell's own records go. Default: nowhere.
  std::shared_ptr<base::Handler> log;
  // The error form of services registered without their own. Default: none,
  // so failures carry no cause.
  Marshaller marshal;
  // Events kept for the page. Default: 256.
  size_t event_backlog = 256;
  // Calls and event polls in flight at once, each on a thread of its own;
  // more are refused at once until one has answered. Default: 64, far above
  // what the interface needs (a few terminal reads and polls at a time).
  size_t max_in_flight = 64;
};

// A call's answer on the wire: the HTTP status and the JSON body
// {"ok":true,"result":...} or {"ok":false,"message":"...","cause":...}.
struct CallReply {
  int status = 200;
  base::Json body;
};

class App {
 public:
  explicit App(AppOptions options);
  // Ends calls that are still running, as Run does at its end.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Adds a service; its start hook runs in this order. Names are unique,
  // non-empty and hold no "." or "/".
  base::Error Register(Service service);

  // Runs the start hooks, then serves the front end. A failing hook ends the
  // run with an error naming its service; the front end is not served then.
  base::Error Run(Frontend& frontend);
  // Asks the running front end to end; safe from any thread and any call.
  void Quit();

  // One call, on the caller's thread. A call id in use by a running call is
  // refused; an empty id makes a call that cannot be cancelled.
  CallReply Call(std::string_view call_id, std::string_view name, std::string_view body);
  // The same on a thread of its own; done gets the reply on that thread.
  // When the call cannot start (shutdown began, too many in flight, no
  // thread to be had), done gets the refusal at once instead.
  void CallAsync(std::string call_id, std::string name, std::string body, std::function<void(CallReply)> done);
  // Ends the context of the call with this id. A cancel that arrives before
  // its call (the two may travel on different connections) is kept for a
  // while and ends that call as soon as it starts.
  void Cancel(std::string_view call_id);

  // Runs work of the page (an event poll, a link to open) on a tracked
  // thread with the application's context; it counts among the calls in
  // flight while it runs. An error, and work not run, when shutdown began,
  // too many are in flight or the system gives no thread; Refusal turns the
  // error into an answer.
  base::Error Go(std::function<void(const base::Context& ctx)> work);
  // The answer to a call that Go refused.
  static CallReply Refusal(const base::Error& err);

  EventHub& events() { return events_; }
  const std::vector<Service>& services() const { return services_; }
  const AppOptions& options() const { return options_; }
  const base::Logger& logger() const { return logger_; }
  // Ends when the application shuts down.
  const base::Context& context() const { return root_.ctx(); }

 private:
  // Runs work, then leaves its place among the calls in flight, then runs
  // then (which may be empty), all on one tracked thread.
  base::Error Start(std::function<void(const base::Context& ctx)> work, std::function<void()> then);
  void Shutdown();
  static CallReply Failure(int status, const base::Error& err, const Marshaller* marshal);

  AppOptions options_;
  base::Logger logger_;
  EventHub events_;
  std::vector<Service> services_;
  base::ScopedContext root_ = base::WithCancel(base::Context::Background());

  std::mutex mu_;
  std::condition_variable changed_;
  bool ran_ = false;
  bool stopping_ = false;
  bool quit_ = false;
  Frontend* frontend_ = nullptr;
  std::map<std::string, base::CancelFunc, std::less<>> calls_;
  std::deque<std::string> early_cancels_;
  size_t in_flight_ = 0;
  uint64_t next_thread_ = 1;
  std::map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> finished_;
};

}  // namespace wl::shell
