/*
 * Computes file digests with OpenSSL and checks a release's signature against its publisher key. A
 * Hasher is made by New, fed through Update and ended once with Finish, whose raw bytes Hex can
 * turn into text. FileDigest runs that sequence over ReadPieces, which also feeds Botan's verifier
 * for ed25519ph, so a large file is not held in memory whole.
 */
#include "shell/updater/digest.h"

#include <botan/ed25519.h>
#include <botan/pubkey.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "base/ed25519.h"
#include "base/files.h"

namespace wl::shell::updater {
namespace {

// Hands each piece of the file at path to take, in order. The file must be
// a regular one: a FIFO in its place cannot hold the reader.
base::Error ReadPieces(const std::string& path, const std::function<void(std::string_view)>& take) {
  base::Result<base::Fd> fd = base::OpenRegularFile(path, O_RDONLY);
  if (!fd) return fd.error();
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd->Get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::SystemError("read " + path, errno);
    if (n == 0) return base::Error();
    // The view points into buf, which the next read overwrites, so take must use or copy the bytes
    // before it returns.
    take(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
}

}  // namespace

struct Hasher::State {
  ~State() { EVP_MD_CTX_free(ctx); }
  EVP_MD_CTX* ctx = nullptr;
};

base::Result<Hasher> Hasher::New(std::string_view algo) {
  const EVP_MD* md = algo == "sha256" ? EVP_sha256() : algo == "sha512" ? EVP_sha512() : nullptr;
  if (!md) return base::Fail("unsupported digest algorithm " + std::string(algo));
  auto state = std::make_shared<State>();
  // state owns the context before the check below, so its destructor frees it when the digest
  // cannot be started; EVP_MD_CTX_free accepts null.
  state->ctx = EVP_MD_CTX_new();
  if (!state->ctx || EVP_DigestInit_ex(state->ctx, md, nullptr) != 1) return base::Fail("start a digest");
  return Hasher(std::move(state));
}

void Hasher::Update(std::string_view bytes) { EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()); }

std::string Hasher::Finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(state_->ctx, out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

base::Result<std::string> FileDigest(const std::string& path, std::string_view algo) {
  auto hasher = Hasher::New(algo);
  if (!hasher) return base::Fail(hasher.error());
  if (base::Error e = ReadPieces(path, [&](std::string_view piece) { hasher->Update(piece); })) return base::Fail(e);
  return hasher->Finish();
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Bytes are read as unsigned so that the shift gives an index from 0 to 15: 0xaf gives 10 and
  // 15, hence "af". As a signed char, a byte from 0x80 up would give a negative index.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

namespace {

// Ed25519ph (RFC 8032, phflag 1, empty context) of the file under a raw key.
base::Result<bool> VerifyEd25519ph(const std::string& file, std::string_view signature,
                                   std::string_view public_key) {
  // A wrong length is an answer, false, and not an error: the caller then reports a signature that
  // does not match, while errors are kept for a file that cannot be read or an exception from
  // Botan.
  if (public_key.size() != base::kEd25519PublicKeyBytes || signature.size() != base::kEd25519SignatureBytes) {
    return false;
  }
  try {
    std::vector<uint8_t> key(public_key.begin(), public_key.end());
    Botan::Ed25519_PublicKey pub(key);
    Botan::PK_Verifier verifier(pub, "Ed25519ph");
    if (base::Error e = ReadPieces(file, [&](std::string_view piece) {
          verifier.update(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
        })) {
      return base::Fail(e);
    }
    return verifier.check_signature(reinterpret_cast<const uint8_t*>(signature.data()), signature.size());
  } catch (const std::exception& e) {
    return base::Fail(std::string("check an ed25519ph signature: ") + e.what());
  }
}

}  // namespace

// An empty Error means the signature holds. For ed25519 the signed message is the digest exactly
// as passed in, and the file is not opened. For ed25519ph the verifier does its own hashing over
// the bytes of the file, which are read here, so the file must still be in place under that path.
base::Error VerifyDigestSignature(std::string_view signature_algo, std::string_view digest_algo,
                                  std::string_view digest, std::string_view signature, std::string_view public_key,
                                  const std::string& file) {
  if (signature_algo == "ed25519") {
    if (!base::VerifyEd25519(digest, signature, public_key)) {
      return base::New("the release's signature does not match its publisher key");
    }
    return base::Error();
  }
  if (signature_algo == "ed25519ph") {
    if (digest_algo != "sha512" || digest.size() != 64) {
      return base::New("an ed25519ph signature needs a sha512 digest");
    }
    auto valid = VerifyEd25519ph(file, signature, public_key);
    if (!valid) return valid.error();
    if (!*valid) return base::New("the release's signature does not match its publisher key");
    return base::Error();
  }
  return base::New("unsupported signature algorithm " + std::string(signature_algo));
}

}  // namespace wl::shell::updater
