/*
 * Runs bound methods for a page and keeps track of the threads they run on. CallAsync and Go both
 * pass through Start, which enforces the cap and records the thread; Call then resolves the name,
 * parses the arguments, enters the call id and runs the method under a context derived from root_.
 * One mutex, mu_, guards the run flags, the front end pointer, the call table and the thread
 * table, and it is released while methods, start hooks and joins run. Shutdown sets stopping_,
 * cancels root_ and joins what is left. The list of services is read without the lock, so it must
 * not change once calls can arrive.
 */
#include "shell/app.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "base/text.h"
#include "shell/arguments.h"

namespace wl::shell {
namespace {

// How many cancels without a call are remembered; call ids are random, so
// an old entry never matches a later call by accident.
constexpr size_t kEarlyCancels = 256;

constexpr std::string_view kStoppingMessage = "the launcher is stopping";

// A dot would make "Service.Method" ambiguous, since Call splits at the first one.
bool ValidServiceName(std::string_view name) {
  return !name.empty() && name.find_first_of("./") == std::string_view::npos;
}

// A call answered without being run, with the HTTP status of its answer.
class Refused final : public base::ErrorNode {
 public:
  Refused(int status, std::string text) : status_(status), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  int status() const { return status_; }

 private:
  int status_;
  std::string text_;
};

// Wraps the status in an error, so that Start can return a plain base::Error and Refusal can find
// the status again.
base::Error Refuse(int status, std::string text) { return base::Error(std::make_shared<Refused>(status, std::move(text))); }

}  // namespace

// The later initialisers read options_, not the parameter, which has been moved from by then. This
// relies on options_ being declared first.
App::App(AppOptions options) : options_(std::move(options)), logger_(options_.log), events_(options_.event_backlog) {}

App::~App() { Shutdown(); }

// Checks everything before the service is added, so a refused service leaves the application as it
// was.
base::Error App::Register(Service service) {
  std::lock_guard lock(mu_);
  if (ran_) return base::New(fmt::format("register {}: the application is running", service.name()));
  if (!ValidServiceName(service.name())) return base::New(fmt::format("register {}: invalid service name", base::Quote(service.name())));
  for (const Service& s : services_) {
    if (s.name() == service.name()) return base::New(fmt::format("register {}: registered twice", service.name()));
  }
  std::vector<std::string> problems = service.problems();
  RecordTable records;
  // Records of all services are merged with the new ones, because two services may each be fine
  // and still clash, for example by naming different records alike.
  for (const Service& s : services_) records.Merge(s.records());
  records.Merge(service.records());
  problems.insert(problems.end(), records.problems().begin(), records.problems().end());
  // Only the first problem is reported, those of the service itself ahead of those of the records.
  if (!problems.empty()) return base::New(fmt::format("register {}: {}", service.name(), problems.front()));
  const auto& methods = service.methods();
  for (size_t i = 0; i < methods.size(); ++i) {
    for (size_t j = i + 1; j < methods.size(); ++j) {
      if (methods[i].name == methods[j].name) {
        return base::New(fmt::format("register {}: method {} bound twice", service.name(), methods[i].name));
      }
    }
  }
  services_.push_back(std::move(service));
  return {};
}

base::Error App::Run(Frontend& frontend) {
  {
    std::lock_guard lock(mu_);
    if (ran_) return base::New("the application has run already");
    // Set before the hooks run and never reset: from here on Register is refused, so the loop
    // below can walk services_ without the lock, and a hook may call Quit, which takes it.
    ran_ = true;
  }
  for (const Service& s : services_) {
    if (!s.start_hook()) continue;
    base::Error err;
    try {
      err = s.start_hook()(root_.ctx());
    } catch (const std::exception& e) {
      err = base::New(fmt::format("start hook threw: {}", e.what()));
    }
    if (err) {
      // Earlier hooks may have started work with the context; it is cancelled and joined before
      // the error goes back.
      Shutdown();
      return base::Wrap(err, fmt::format("start service {}", s.name()));
    }
  }
  {
    std::lock_guard lock(mu_);
    frontend_ = &frontend;
    // A Quit from a start hook found no front end to stop and left just the flag, so the stop is
    // made up for here, before Serve.
    if (quit_) frontend.Stop();
  }
  base::Error err = frontend.Serve(*this);
  {
    std::lock_guard lock(mu_);
    // The caller owns the front end and may destroy it after Run, so a later Quit must not find
    // it.
    frontend_ = nullptr;
  }
  Shutdown();
  return err;
}

void App::Quit() {
  std::lock_guard lock(mu_);
  quit_ = true;
  // Under the lock, so that the front end cannot go away meanwhile; Stop
  // never calls back into the application.
  if (frontend_) frontend_->Stop();
}

// May run twice, at the end of Run and again from the destructor; the second time finds no
// threads. It must not be called on a tracked thread, which would then join itself.
void App::Shutdown() {
  std::map<uint64_t, std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Set before the cancel: a call that gets past the check in Call has a context under root_ and
    // is ended by the cancel, and a later one is refused.
    stopping_ = true;
  }
  root_.Cancel();
  // Threads may start more threads until they see stopping_; take them in
  // rounds until none is left.
  while (true) {
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
      finished_.clear();
    }
    if (threads.empty()) break;
    // Joined without the lock, because a thread needs mu_ to leave its place and to record its
    // end.
    for (auto& [id, t] : threads) t.join();
    threads.clear();
  }
}

base::Error App::Go(std::function<void(const base::Context& ctx)> work) { return Start(std::move(work), nullptr); }

// Joins threads that have ended, then either starts a new one or returns the refusal. On refusal
// neither work nor then is run.
base::Error App::Start(std::function<void(const base::Context& ctx)> work, std::function<void()> then) {
  std::vector<std::thread> done;
  base::Error refused;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Refuse(503, std::string(kStoppingMessage));
    for (uint64_t id : finished_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      done.push_back(std::move(it->second));
      threads_.erase(it);
    }
    finished_.clear();
    // in_flight_ counts running work, not threads: a thread still delivering its answer no longer
    // takes up a place.
    if (in_flight_ >= options_.max_in_flight) {
      refused = Refuse(429, fmt::format("the launcher is busy with {} calls at once; try again when one has answered",
                                        in_flight_));
    } else {
      uint64_t id = next_thread_++;
      try {
        // Started with mu_ held, so even work that ends at once cannot lower in_flight_ or list
        // its id before the table entry and the count below exist.
        std::thread t([this, id, work = std::move(work), then = std::move(then)] {
          work(root_.ctx());
          {
            std::lock_guard lock(mu_);
            --in_flight_;
          }
          // Runs without the lock, so the answer's receiver may call back into the application,
          // for example to start the next call.
          if (then) then();
          std::lock_guard lock(mu_);
          finished_.push_back(id);
        });
        threads_.emplace(id, std::move(t));
        ++in_flight_;
      } catch (const std::system_error& e) {
        refused = Refuse(503, fmt::format("start a thread for the call: {}", e.code().message()));
      }
    }
  }
  // A finished thread's last touch of this object is releasing the lock, so
  // joining it here is quick; it keeps the table small.
  for (std::thread& t : done) t.join();
  return refused;
}

CallReply App::Refusal(const base::Error& err) {
  const Refused* refused = base::As<Refused>(err);
  return Failure(refused ? refused->status() : 503, err, nullptr);
}

void App::CallAsync(std::string call_id, std::string name, std::string body, std::function<void(CallReply)> done) {
  // Shared between the thread's closure and this function: when Start refuses, the closure may
  // already have been moved away, and done is still needed for the refusal.
  auto shared_done = std::make_shared<std::function<void(CallReply)>>(std::move(done));
  // Written by the work and read by the step after it on the same thread, so it needs no lock.
  auto reply = std::make_shared<CallReply>();
  // The place among the calls in flight is left before the answer goes, so
  // that a page that waits for each answer never meets the cap.
  base::Error err = Start(
      [this, call_id = std::move(call_id), name = std::move(name), body = std::move(body), reply](const base::Context&) {
        *reply = Call(call_id, name, body);
      },
      [shared_done, reply] { (*shared_done)(std::move(*reply)); });
  if (err) (*shared_done)(Refusal(err));
}

void App::Cancel(std::string_view call_id) {
  if (call_id.empty()) return;
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    auto it = calls_.find(call_id);
    if (it != calls_.end()) {
      // The canceller is copied out and called after the lock is released; by then the call may
      // have ended and removed its entry.
      cancel = it->second;
    } else {
      // Also reached by a cancel that comes after its call has ended; such entries go when newer
      // ones push them out, the oldest first.
      early_cancels_.emplace_back(call_id);
      if (early_cancels_.size() > kEarlyCancels) early_cancels_.pop_front();
    }
  }
  if (cancel) cancel();
}

// The cause stays null without a marshaller, when the marshaller gives no form, or when its text
// is not valid JSON. The message is sent in any case.
CallReply App::Failure(int status, const base::Error& err, const Marshaller* marshal) {
  base::Json cause = nullptr;
  if (marshal && *marshal) {
    if (std::optional<std::string> form = (*marshal)(err)) {
      if (auto parsed = base::Parse(*form)) cause = std::move(*parsed);
    }
  }
  CallReply reply;
  reply.status = status;
  reply.body = base::Json{{"ok", false}, {"message", err.Text()}, {"cause", std::move(cause)}};
  return reply;
}

CallReply App::Call(std::string_view call_id, std::string_view name, std::string_view body) {
  size_t dot = name.find('.');
  const Service* service = nullptr;
  const Method* method = nullptr;
  if (dot != std::string_view::npos) {
    for (const Service& s : services_) {
      if (s.name() == name.substr(0, dot)) service = &s;
    }
    if (service) method = service->Find(name.substr(dot + 1));
  }
  if (!method) {
    base::Error err = base::New(fmt::format("no bound method {}", base::Quote(name)));
    logger_.Error("failed to call binding", {{"method", std::string(name)}, {"error", err.Text()}});
    return Failure(404, err, nullptr);
  }

  base::Result<base::Json> args = ParseArguments(body);
  if (!args) {
    base::Error err = base::Wrap(args.error(), fmt::format("call {}", name));
    logger_.Error("failed to call binding", {{"method", std::string(name)}, {"error", err.Text()}});
    return Failure(400, err, nullptr);
  }

  // Derived from root_, so it ends with the application as well as through Cancel.
  base::ScopedContext call = base::WithCancel(root_.ctx());
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Failure(503, base::New(std::string(kStoppingMessage)), nullptr);
    if (!call_id.empty()) {
      if (calls_.contains(call_id)) {
        return Failure(409, base::New(fmt::format("call id {} is in use", base::Quote(call_id))), nullptr);
      }
      calls_.emplace(std::string(call_id), call.Canceller());
      // Looked up under the same lock that enters the id, so a cancel is found either here or in
      // calls_ and cannot slip between the two.
      auto early = std::find(early_cancels_.begin(), early_cancels_.end(), call_id);
      if (early != early_cancels_.end()) {
        early_cancels_.erase(early);
        call.Cancel();
      }
    }
  }

  base::Result<base::Json> result;
  try {
    result = method->call(call.ctx(), *args);
  } catch (const std::exception& e) {
    result = std::unexpected(base::New(fmt::format("{} failed unexpectedly: {}", name, e.what())));
  }

  if (!call_id.empty()) {
    std::lock_guard lock(mu_);
    // The entry must exist: this call put it in, and nothing else takes it out. Removing it before
    // the reply is returned frees the id by the time the page sees the answer.
    calls_.erase(calls_.find(call_id));
  }

  if (!result) {
    const base::Error& err = result.error();
    // Arguments of the wrong type or number come to light only inside the method's wrapper. They
    // are the caller's mistake, so they get 400 and the shell's own log message, which the log
    // filter keeps.
    if (base::As<detail::BadArguments>(err)) {
      base::Error bad = base::Wrap(err, fmt::format("call {}", name));
      logger_.Error("failed to call binding", {{"method", std::string(name)}, {"error", bad.Text()}});
      return Failure(400, bad, nullptr);
    }
    logger_.Error(std::string(kCallFailedMessage), {{"method", std::string(name)}, {"error", err.Text()}});
    const Marshaller& own = service->marshaller();
    // A method's own failure is still a call that was answered, hence status 200 with ok false. A
    // service's marshaller takes precedence over the application's.
    return Failure(200, err, own ? &own : &options_.marshal);
  }
  CallReply reply;
  reply.body = base::Json{{"ok", true}, {"result", std::move(*result)}};
  return reply;
}

}  // namespace wl::shell
