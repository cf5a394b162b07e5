#include "launcher/cloudprovider/account.h"

namespace wl::cloudprovider {

void to_json(base::OrderedJson& j, const Server& s) { j = base::OrderedJson::object(); (void)s; }
void from_json(const base::OrderedJson& j, Server& s) { (void)j; s = Server{}; }
void to_json(base::OrderedJson& j, const Status& s) { j = base::OrderedJson{{"connected", s.connected}}; }

base::Error WaitContext(const base::Context& ctx, base::Clock::duration d) {
  (void)ctx;
  (void)d;
  return base::New("not built yet");
}

Account::Account(AccountOptions options)
    : path_(std::move(options.path)),
      api_(std::move(options.api)),
      profile_(api_ ? api_->GetProfile() : Profile{}),
      deployments_(options.deployments),
      ctx_(base::WithCancel(base::Context::Background())),
      wait_(std::move(options.wait)),
      polls_(options.polls),
      now_(std::move(options.now)),
      logger_(std::move(options.logger)) {}

base::Result<std::shared_ptr<Account>> Account::New(AccountOptions options) {
  (void)options;
  return base::Fail("cloud accounts are not built yet");
}

Account::~Account() = default;
void Account::Close() {}
Status Account::GetStatus() const { return {}; }
base::Error Account::SaveToken(const base::Context& ctx, std::string_view token) {
  (void)ctx;
  (void)token;
  return base::New("not built yet");
}
base::Result<servercatalog::Catalog> Account::Catalog(const base::Context& ctx, bool refresh) {
  (void)ctx;
  (void)refresh;
  return base::Fail("not built yet");
}
base::Error Account::Choose(const servercatalog::Choice& choice) {
  (void)choice;
  return base::New("not built yet");
}
servercatalog::Choice Account::GetChoice() const { return {}; }
base::Error Account::StoreLocked(std::string token, std::vector<Server> servers, servercatalog::Choice choice) {
  (void)token;
  (void)servers;
  (void)choice;
  return base::New("not built yet");
}
bool Account::Go(std::function<void()> task) {
  (void)task;
  return false;
}
void Account::Log(std::string_view line) const {
  if (logger_) logger_(line);
}

}  // namespace wl::cloudprovider
