#include "launcher/remotedeployment/key_file.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"
#include "common/formerrors/formerrors.h"

namespace wl::remotedeployment {
namespace {

constexpr int kLastCandidate = 100;

constexpr std::string_view kNamePrefix = "wintrope-";
// The longest file name the file systems take, and what the last
// candidate adds to the base name ("-100").
constexpr size_t kMaxFileNameBytes = 255;
constexpr size_t kMaxCandidateSuffixBytes = 4;
// The hexadecimal digits of the address's digest in a shortened name.
constexpr size_t kDigestDigits = 16;

bool AllowedInName(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

enum class Found { kAbsent, kSame, kOther };

// Whether path holds exactly content. The open does not wait, so a FIFO in
// the name's place cannot hold the save; anything but a regular file is an
// error.
base::Result<Found> Compare(const std::string& path, std::string_view content) {
  auto fd = base::OpenFile(path, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    if (base::IsNotExist(fd.error())) return Found::kAbsent;
    return base::Fail(base::Wrap(fd.error(), "read " + path));
  }
  struct stat st;
  if (::fstat(fd->Get(), &st) != 0) return base::Fail(base::Wrap(base::SystemError("stat", errno), "read " + path));
  if (!S_ISREG(st.st_mode)) return base::Fail("read " + path + ": not a regular file");
  if (static_cast<size_t>(st.st_size) != content.size()) return Found::kOther;
  // One byte more than expected tells a file that grew since the stat.
  std::string got(content.size() + 1, '\0');
  size_t have = 0;
  while (have < got.size()) {
    ssize_t n = ::read(fd->Get(), got.data() + have, got.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Wrap(base::SystemError("read", errno), "read " + path));
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  got.resize(have);
  return got == content ? Found::kSame : Found::kOther;
}

// Writes content into a file that this call created; on failure the partial
// file is removed.
base::Error Fill(base::Fd fd, const std::string& path, std::string_view content) {
  const int write_err = base::WriteAll(fd.Get(), content);
  const int close_err = fd.Close();
  if (write_err == 0 && close_err == 0) return {};
  ::unlink(path.c_str());
  base::Error cause;
  if (write_err != 0) cause = base::SystemError("write " + path, write_err);
  if (close_err != 0) {
    base::Error closing = base::SystemError("close " + path, close_err);
    cause = cause ? base::WithText(cause, cause.Text() + "; " + closing.Text()) : closing;
  }
  return base::Wrap(cause, "save SSH key");
}

std::string AddressDigest(std::string_view address) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(address.data()), address.size(), digest);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)).substr(0, kDigestDigits);
}

}  // namespace

std::string KeyFileBaseName(std::string_view address) {
  std::string name = KeyFileName(address);
  const size_t room = kMaxFileNameBytes - kNamePrefix.size() - kMaxCandidateSuffixBytes;
  if (name.size() > room) {
    // The address's start keeps the name recognisable; a digest of the
    // whole address keeps two long addresses with the same start apart.
    name.resize(room - 1 - kDigestDigits);
    name += "-" + AddressDigest(address);
  }
  return std::string(kNamePrefix) + name;
}

std::string KeyFileName(std::string_view s) {
  std::string out;
  bool in_run = false;
  for (char c : s) {
    if (AllowedInName(c)) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  return out;
}

base::Result<std::string> SaveSshKey(const std::string& key_directory, const std::optional<SavedSignIn>& server) {
  if (!server || server->method != "key" || base::TrimSpace(server->private_key).empty()) {
    return base::Fail(formerrors::FormWide(std::string(kNoKeyToSaveMessage)));
  }
  std::string_view key = server->private_key;
  while (key.ends_with('\n')) key.remove_suffix(1);
  const std::string content = std::string(key) + "\n";

  if (auto err = base::MakeDirs(key_directory, 0700)) return base::Fail(base::Wrap(err, "create SSH folder"));

  const std::string base_path = base::JoinPath(key_directory, KeyFileBaseName(server->address));
  for (int i = 1; i <= kLastCandidate; ++i) {
    const std::string candidate = i == 1 ? base_path : fmt::format("{}-{}", base_path, i);
    auto found = Compare(candidate, content);
    if (!found) return base::Fail(found.error());
    if (*found == Found::kSame) return candidate;
    if (*found == Found::kOther) continue;
    // O_EXCL also refuses a symbolic link planted in the name's place.
    auto fd = base::OpenFile(candidate, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) {
      if (base::Errno(fd.error()) == EEXIST) continue;
      return base::Fail(base::Wrap(fd.error(), "save SSH key"));
    }
    if (auto err = Fill(std::move(*fd), candidate, content)) return base::Fail(err);
    return candidate;
  }
  return base::Fail("save SSH key: no free file name next to " + base_path);
}

}  // namespace wl::remotedeployment
