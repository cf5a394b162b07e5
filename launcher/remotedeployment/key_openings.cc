#include "launcher/remotedeployment/key_openings.h"

#include <openssl/crypto.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace wl::remotedeployment {

base::Result<PrivateKey> KeyOpenings::Open(const base::Context& ctx, std::string_view text,
                                           std::string_view passphrase) {
  if (passphrase.empty()) return Signer(text, passphrase);
  if (base::Error err = ctx.Err()) return base::Fail(err);
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Result<PrivateKey>> result;  // guarded by mu
  };
  auto pending = std::make_shared<Pending>();
  base::Error started = pool_.Run([pending, key = std::string(text), secret = std::string(passphrase)]() mutable {
    base::Result<PrivateKey> opened = Signer(key, secret);
    OPENSSL_cleanse(secret.data(), secret.size());
    std::lock_guard lock(pending->mu);
    pending->result = std::move(opened);
    pending->cv.notify_all();
  });
  // No thread to spare: the caller's own, as before.
  if (started) return Signer(text, passphrase);
  std::unique_lock lock(pending->mu);
  if (!ctx.Wait(lock, pending->cv, [&] { return pending->result.has_value(); })) return base::Fail(ctx.Err());
  return std::move(*pending->result);
}

KeyOpener KeyOpenings::Check(const base::Context& ctx) {
  return [this, ctx](std::string_view text, std::string_view passphrase) {
    base::Result<PrivateKey> key = Open(ctx, text, passphrase);
    return key ? base::Error() : key.error();
  };
}

KeyOpener WithOpened(std::optional<OpenedKey> opened) {
  return [opened = std::move(opened)](std::string_view text, std::string_view passphrase) {
    if (opened && opened->text == text && opened->passphrase == passphrase) return opened->result;
    return CheckPrivateKey(text, passphrase);
  };
}

}  // namespace wl::remotedeployment
