/*
 * Holds one provider account's token, server records and catalog choice, and mirrors the last two
 * to a JSON file. New loads and checks that file, then starts the background work its records call
 * for; SaveToken checks a token with the provider and starts again the work that waits for one.
 * Both, like Choose, save through StoreLocked, which writes the file first and adopts the values
 * only once that succeeded. Go runs tasks on counted threads, so that Close can refuse new ones,
 * cancel, wait and join. ConfirmOwned and ConfirmKeyOwned compare a stored id with what the
 * provider reports.
 */
#include "launcher/cloudprovider/account.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/file_error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "common/formerrors/formerrors.h"

namespace wl::cloudprovider {

namespace {

// Also taken when the options give a negative number of polls.
constexpr int kDefaultPolls = 150;
constexpr auto kCatalogFresh = std::chrono::seconds(300);
// A records file holds a handful of records; a larger one is no file of ours.
constexpr size_t kMaxRecordsBytes = 16 << 20;
constexpr char kStagePrefix[] = ".provider-";

// Members are optional (null or absent reads as the zero value), but one of
// another type makes the whole file invalid.
struct RecordReader {
  // Borrowed, so the parsed document has to outlive the reader.
  const base::OrderedJson& j;
  // Cleared by a member of the wrong type and not set again, so one check after all the reads
  // covers every one of them.
  bool ok = true;

  const base::OrderedJson* Find(const char* key) {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
  }
  void Read(const char* key, std::string& out) {
    if (auto* v = Find(key)) v->is_string() ? void(out = v->get<std::string>()) : void(ok = false);
  }
  void Read(const char* key, int64_t& out) {
    // A number written as 4.0 is refused here, while the double overload below takes both 4 and
    // 4.0.
    if (auto* v = Find(key)) v->is_number_integer() ? void(out = v->get<int64_t>()) : void(ok = false);
  }
  void Read(const char* key, double& out) {
    if (auto* v = Find(key)) v->is_number() ? void(out = v->get<double>()) : void(ok = false);
  }
  void Read(const char* key, bool& out) {
    if (auto* v = Find(key)) v->is_boolean() ? void(out = v->get<bool>()) : void(ok = false);
  }
};

// On false, s may be partly filled, since reading goes on past a bad member; callers must not use
// it then. Unknown keys are ignored.
bool ReadServer(const base::OrderedJson& j, Server& s) {
  if (!j.is_object()) return false;
  RecordReader r{j};
  r.Read("cloudProvider", s.cloud_provider);
  r.Read("deployment", s.deployment);
  r.Read("id", s.id);
  r.Read("name", s.name);
  r.Read("keyID", s.key_id);
  r.Read("location", s.location);
  r.Read("serverType", s.server_type);
  r.Read("label", s.label);
  r.Read("ipv4", s.i_pv4);
  r.Read("hostKey", s.host_key);
  r.Read("city", s.city);
  r.Read("cores", s.cores);
  r.Read("memoryGB", s.memory_gb);
  r.Read("diskGB", s.disk_gb);
  r.Read("monthlyCents", s.monthly_cents);
  r.Read("currency", s.currency);
  r.Read("taxIncluded", s.tax_included);
  r.Read("ipv4Extra", s.i_pv4_extra);
  r.Read("starting", s.starting);
  r.Read("unconfirmed", s.unconfirmed);
  r.Read("deleted", s.deleted);
  // needsToken is never stored, so a file's is not taken either.
  return r.ok;
}

struct Records {
  std::string token;
  std::vector<Server> servers;
  servercatalog::Choice choice;
};

// All or nothing: one malformed server or choice rejects the whole file, so New fails instead of
// going on with part of the records and later writing that part back. The token is read only so
// that New can tell whether there is one to scrub.
std::optional<Records> ParseRecords(std::string_view text) {
  auto j = base::ParseOrdered(text);
  if (!j || !j->is_object()) return std::nullopt;
  Records out;
  RecordReader r{*j};
  r.Read("token", out.token);
  if (auto* servers = r.Find("servers")) {
    if (!servers->is_array()) return std::nullopt;
    for (const auto& item : *servers) {
      Server s;
      if (!ReadServer(item, s)) return std::nullopt;
      out.servers.push_back(std::move(s));
    }
  }
  if (auto* choice = r.Find("choice")) {
    if (!choice->is_object()) return std::nullopt;
    RecordReader c{*choice};
    c.Read("location", out.choice.location);
    c.Read("serverType", out.choice.server_type);
    if (!c.ok) return std::nullopt;
  }
  if (!r.ok) return std::nullopt;
  return out;
}

std::string Rfc3339(std::chrono::system_clock::time_point t) {
  // The floor drops the fraction of a second: 12:00:07.9 is written as 12:00:07Z.
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(t));
}

}  // namespace

// The keys must match those in ReadServer. A key renamed on one side only raises no error there:
// it counts as absent, and the field silently reads as its zero value.
void to_json(base::OrderedJson& j, const Server& s) {
  j = base::OrderedJson::object();
  j["cloudProvider"] = s.cloud_provider;
  j["deployment"] = s.deployment;
  j["id"] = s.id;
  j["name"] = s.name;
  j["keyID"] = s.key_id;
  j["location"] = s.location;
  j["serverType"] = s.server_type;
  j["label"] = s.label;
  j["ipv4"] = s.i_pv4;
  j["hostKey"] = s.host_key;
  j["city"] = s.city;
  j["cores"] = s.cores;
  j["memoryGB"] = s.memory_gb;
  j["diskGB"] = s.disk_gb;
  j["monthlyCents"] = s.monthly_cents;
  j["currency"] = s.currency;
  j["taxIncluded"] = s.tax_included;
  j["ipv4Extra"] = s.i_pv4_extra;
  j["starting"] = s.starting;
  j["unconfirmed"] = s.unconfirmed;
  j["deleted"] = s.deleted;
  if (!s.needs_token.empty()) j["needsToken"] = s.needs_token;
}

// Unlike the records file, this accepts needsToken, so a row written by to_json reads back
// complete. When it throws, s has already been reset and may be partly filled.
void from_json(const base::OrderedJson& j, Server& s) {
  s = Server{};
  if (!ReadServer(j, s)) throw base::OrderedJson::type_error::create(302, "not a cloud server record", &j);
  if (auto it = j.find("needsToken"); it != j.end() && it->is_string()) s.needs_token = it->get<std::string>();
}

void to_json(base::OrderedJson& j, const Status& s) { j = base::OrderedJson{{"connected", s.connected}}; }

base::Error WaitContext(const base::Context& ctx, base::Clock::duration d) { return ctx.SleepFor(d); }

// Members are initialized in the order the class declares them, so profile_ can read api_, which
// by then has taken over the pointer moved out of options.
Account::Account(AccountOptions options)
    : path_(std::move(options.path)),
      api_(std::move(options.api)),
      profile_(api_ ? api_->GetProfile() : Profile{}),
      deployments_(options.deployments),
      ctx_(base::WithCancel(base::Context::Background())),
      wait_(options.wait ? std::move(options.wait) : WaitFunc(WaitContext)),
      polls_(options.polls > 0 ? options.polls : kDefaultPolls),
      now_(options.now ? std::move(options.now) : [] { return std::chrono::system_clock::now(); }),
      logger_(options.logger ? std::move(options.logger) : Logger([](std::string_view line) { base::LogLine(line); })),
      settled_(std::move(options.settled)) {}

base::Result<std::shared_ptr<Account>> Account::New(AccountOptions options) {
  if (options.path.empty() || !options.api) return base::Fail("a Cloud provider's records path and API are required");
  // The constructor is private, which rules out make_shared; shared ownership is what
  // enable_shared_from_this needs.
  std::shared_ptr<Account> a(new Account(std::move(options)));
  const std::string& name = a->profile_.name;

  Records records;
  // A missing file means a first start with no records. Any other read failure ends New, because
  // going on with an empty list would let the next save replace records that still exist.
  if (auto text = base::ReadRegularFile(a->path_, kMaxRecordsBytes, base::Links::kRefuse); text) {
    auto parsed = ParseRecords(*text);
    if (!parsed) return base::Fail(base::InFile(base::New(fmt::format("{} records are invalid", name)), a->path_));
    records = std::move(*parsed);
  } else if (!base::IsNotExist(text.error())) {
    return base::Fail(base::InFile(base::Wrap(text.error(), fmt::format("read {} records", name)), a->path_));
  }

  {
    std::lock_guard<std::mutex> g(a->mu_);
    // Copied rather than moved, since the scrub below still needs the values in records.
    a->servers_ = records.servers;
    a->choice_ = records.choice;
    // The token is never kept on disk; one found there is scrubbed at once.
    if (!records.token.empty()) {
      // The empty token is adopted in memory too, so the account starts disconnected even if the
      // file held one.
      if (base::Error err = a->StoreLocked("", std::move(records.servers), std::move(records.choice)); err)
        return base::Fail(base::Wrap(err, fmt::format("remove the saved {} token", name)));
    }
  }
  // Has to come before the passes below, which choose by whether a record's deployment is set.
  if (base::Error err = a->Relink(); err) return base::Fail(err);

  std::vector<Server> servers;
  {
    std::lock_guard<std::mutex> g(a->mu_);
    for (Server& s : a->servers_) {
      // A record that was never handed over gets its sentence for the user at once. This changes
      // memory only; the file follows with the next StoreLocked.
      if (s.deployment.empty() && s.unconfirmed.empty()) s.unconfirmed = a->Unconfirmed(base::Error(), s);
    }
    // Recover and AwaitStart work from this copy after mu_ is released, so changes to servers_
    // cannot disturb the loop.
    servers = a->servers_;
  }
  for (const Server& s : servers) {
    if (s.deployment.empty()) {
      a->Recover(s);
    } else if (s.starting) {
      a->AwaitStart(false, s);
    }
  }
  return a;
}

Account::~Account() { Close(); }

// Must not run on a thread started by Go: that task is itself counted, so the wait would never
// end. A second call finds no waiters and no threads and returns.
void Account::Close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Set under the mutex Go checks it with, so no task can start once the count below has reached
    // zero.
    closing_ = true;
  }
  ctx_.Cancel();
  std::vector<std::thread> threads;
  {
    std::unique_lock<std::mutex> l(mu_);
    waiters_done_.wait(l, [&] { return waiters_ == 0; });
    // The count drops just before a thread ends, so each one must still be joined; destroying a
    // joinable std::thread terminates the program.
    threads = std::move(threads_);
    threads_.clear();
  }
  for (std::thread& t : threads) t.join();
}

Status Account::GetStatus() const {
  std::lock_guard<std::mutex> g(mu_);
  // Says only that a token is held; the provider is not asked again.
  return {.connected = !token_.empty()};
}

base::Error Account::SaveToken(const base::Context& ctx, std::string_view token) {
  std::string t(base::TrimUnicodeSpace(token));
  if (t.empty()) return formerrors::ForField("token", fmt::format("Paste the API token you created in {}.", profile_.console));
  // Refused here, before any request, so the page shows it at the field.
  for (unsigned char c : t) {
    // The unsigned type matters: as a signed char, the byte 0xC3 of a UTF-8 letter would be -61,
    // below 0x20, and pass for a control character.
    if (c < 0x20 || c == 0x7f) {
      return formerrors::ForField(
          "token", fmt::format("{} API tokens hold no line breaks or other control characters. Paste the token again.",
                               profile_.name));
    }
  }
  // Asked before mu_ is taken, so a slow provider does not block other callers. Only a refused
  // token becomes a field error; other failures are returned unchanged.
  if (base::Error err = api_->CheckToken(ctx, t); err) {
    if (base::Is(err, ErrTokenRefused())) {
      return formerrors::ForField(
          "token", fmt::format("{} didn’t accept this token. Check that you copied all of it and that it wasn’t deleted.",
                               profile_.name));
    }
    return err;
  }
  std::vector<Server> settle, resume;
  {
    std::lock_guard<std::mutex> g(mu_);
    // If the write fails, the previous token stays in use and nothing is restarted.
    if (base::Error err = StoreLocked(t, servers_, choice_); err)
      return base::Wrap(err, fmt::format("save {} token", profile_.name));
    // The cached catalog was fetched with the token just replaced.
    catalog_.reset();
    for (const Server& s : servers_) {
      if (s.deployment.empty()) {
        if (!s.unconfirmed.empty()) settle.push_back(s);
      } else if (s.starting && s.i_pv4.empty()) {
        resume.push_back(s);
      }
    }
  }
  for (const Server& s : settle) Recover(s);
  for (const Server& s : resume) AwaitStart(false, s);
  return base::Error();
}

base::Result<servercatalog::Catalog> Account::Catalog(const base::Context& ctx, bool refresh) {
  std::string token;
  {
    std::lock_guard<std::mutex> g(mu_);
    token = token_;
    if (token.empty())
      return base::Fail(formerrors::FormWide(fmt::format("Connect {} before choosing a server.", profile_.name)));
    // A catalog 299 seconds old is served from memory; at 300 seconds it is fetched again.
    if (catalog_ && !refresh && now_() - catalog_at_ < kCatalogFresh) return *catalog_;
  }
  auto catalog = api_->GetCatalog(ctx, token);
  if (!catalog) return base::Fail(catalog.error());
  auto at = now_();
  // Set before the copy is cached, so later answers from the cache carry the time of the fetch,
  // not of the call.
  catalog->checked_at = Rfc3339(at);
  std::lock_guard<std::mutex> g(mu_);
  // A catalog fetched with a token that has since been replaced is not kept.
  if (token_ == token) {
    catalog_ = *catalog;
    catalog_at_ = at;
  }
  // Returned even when it was not cached, as it is still a valid answer to this call.
  return catalog;
}

base::Error Account::Choose(const servercatalog::Choice& choice) {
  std::lock_guard<std::mutex> g(mu_);
  return base::Wrap(StoreLocked(token_, servers_, choice), "save the chosen server");
}

servercatalog::Choice Account::GetChoice() const {
  std::lock_guard<std::mutex> g(mu_);
  return choice_;
}

// The parameters are taken by value because callers pass servers_ and choice_ themselves; moving
// the copies back in cannot then overwrite its own source.
base::Error Account::StoreLocked(std::string token, std::vector<Server> servers, servercatalog::Choice choice) {
  // With no servers and no choice there is nothing to keep, so the file is removed, and one
  // already absent counts as success. The token does not matter here, as it is not written.
  if (servers.empty() && choice == servercatalog::Choice{}) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return base::SystemError("remove " + path_, errno);
  } else {
    base::OrderedJson j = base::OrderedJson::object();
    j["token"] = "";
    j["servers"] = base::OrderedJson::array();
    for (Server s : servers) {
      s.needs_token.clear();
      j["servers"].push_back(s);
    }
    j["choice"] = choice;
    // Returning before the assignments below keeps memory as it was when the save fails.
    if (base::Error err = base::WriteFileAtomic(path_, base::Dump(j), kStagePrefix); err) return err;
  }
  token_ = std::move(token);
  servers_ = std::move(servers);
  choice_ = std::move(choice);
  return base::Error();
}

// Takes mu_ itself, so it must not be called with mu_ held. The task runs without the lock and
// uses this account by plain pointer, which holds because the destructor's Close waits for it.
bool Account::Go(std::function<void()> task) {
  std::lock_guard<std::mutex> g(mu_);
  if (closing_) return false;
  // Counted before the thread exists, and mu_ stays held until its handle is stored. A task that
  // returns at once blocks on mu_ until then, so Close cannot see a count of zero while a handle
  // is still missing.
  ++waiters_;
  auto t = base::StartThread([this, task = std::move(task)] {
    task();
    std::lock_guard<std::mutex> g(mu_);
    if (--waiters_ == 0) waiters_done_.notify_all();
  });
  if (!t) {
    // Undoes the count, or Close would wait for a task that never ran.
    --waiters_;
    // Called with mu_ held, so a logger must not call back into the account.
    Log(fmt::format("launcher: cloudProvider={} background task not started: {}", base::Quote(profile_.key),
                    t.error().Text()));
    return false;
  }
  threads_.push_back(std::move(*t));
  return true;
}

void Account::Log(std::string_view line) const {
  if (logger_) logger_(base::EscapeForLog(line));
}

namespace {

// "wintrope-" and six lower-case letters or digits: a name of another form
// was not given by the launcher, so nothing is deleted by it.
bool IsLauncherName(std::string_view name) {
  constexpr std::string_view kPrefix = "wintrope-";
  // The prefix has 9 characters, so only names of 15 pass: "wintrope-ab12cd" does,
  // "wintrope-AB12cd" fails on its capitals.
  if (!name.starts_with(kPrefix) || name.size() != kPrefix.size() + 6) return false;
  for (char c : name.substr(kPrefix.size())) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

// The record's name is checked first, so a malformed record fails without a request.
base::Result<Observed> Account::ConfirmOwned(const base::Context& ctx, const std::string& token,
                                             const Server& record) const {
  if (!IsLauncherName(record.name))
    return base::Fail(fmt::format("{} is not a name Launcher gives its servers", base::Quote(record.name)));
  auto seen = api_->Observe(ctx, token, record.id);
  if (!seen) return base::Fail(seen.error());
  // If the record says "wintrope-ab12cd" but its id now leads to a server named "web-1", the id is
  // not trusted. The mark checked next is needed as well, since a name alone can be given by
  // anyone.
  if (seen->name != record.name) {
    return base::Fail(fmt::format("{} server {} is named {}, not {}", profile_.name, record.id,
                                  base::Quote(seen->name), base::Quote(record.name)));
  }
  if (!seen->launchers) {
    return base::Fail(fmt::format("{} server {} ({}) is not marked as Launcher’s", profile_.name, record.id,
                                  record.name));
  }
  return seen;
}

base::Result<bool> Account::ConfirmKeyOwned(const base::Context& ctx, const std::string& token,
                                            const Server& record) const {
  if (!IsLauncherName(record.name))
    return base::Fail(fmt::format("{} is not a name Launcher gives its keys", base::Quote(record.name)));
  auto seen = api_->ObserveKey(ctx, token, record.key_id);
  if (!seen) return base::Fail(seen.error());
  // Tested before the name, because a key that does not exist has none to compare. False is a
  // successful answer, distinct from the errors around it.
  if (!seen->exists) return false;
  if (seen->name != record.name) {
    return base::Fail(fmt::format("{} SSH key {} is named {}, not {}", profile_.name, record.key_id,
                                  base::Quote(seen->name), base::Quote(record.name)));
  }
  if (!seen->launchers) {
    return base::Fail(fmt::format("{} SSH key {} ({}) is not marked as Launcher’s", profile_.name, record.key_id,
                                  record.name));
  }
  return true;
}

namespace {

// An error chain has a single cause, so first_ is reached through Cause and second_ through
// Matches; without the latter, base::Is would miss whatever only second_ holds. Both must be set,
// which Joined ensures.
class JoinedError final : public base::ErrorNode {
 public:
  JoinedError(base::Error first, base::Error second) : first_(std::move(first)), second_(std::move(second)) {}
  std::string Text() const override { return first_.Text() + "\n" + second_.Text(); }
  base::Error Cause() const override { return first_; }
  bool Matches(const base::Error& target) const override { return base::Is(second_, target); }

 private:
  base::Error first_, second_;
};

}  // namespace

base::Error Account::Joined(const base::Error& first, const base::Error& second) {
  // With both empty this returns second, which is empty too, so the result is still no error.
  if (!first) return second;
  if (!second) return first;
  return base::Error(std::make_shared<JoinedError>(first, second));
}

}  // namespace wl::cloudprovider
