/*
 * Fetches the Docker Desktop installer and judges whether its signature is acceptable.
 * DockerInstallerURL gives the address, InstallerClient limits a client to that address's host,
 * and DownloadDockerInstaller streams the body through an InstallerSink into the caller's writer.
 * The signature check is separate: the output of SignatureScript goes through ReadSignature to
 * TrustedDockerSignature. The size limit given to InstallerClient and to DownloadDockerInstaller
 * must be the same for the oversize check to work.
 */
#include "launcher/windowssetup/installer.h"

#include <charconv>
#include <chrono>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/text.h"

namespace wl::windowssetup {
namespace {

constexpr auto kDownloadLimit = std::chrono::minutes(20);
constexpr int kMaxRequests = 10;

}  // namespace

base::Result<std::string> DockerInstallerURL(std::string_view architecture, std::string_view server) {
  if (architecture != "amd64" && architecture != "arm64") {
    return base::Fail("Docker installation is not supported on this processor");
  }
  // The spaces in the file name are already percent-encoded; "amd64" gives the path
  // /win/main/amd64/Docker%20Desktop%20Installer.exe.
  return "https://" + std::string(server) + "/win/main/" + std::string(architecture) +
         "/Docker%20Desktop%20Installer.exe";
}

base::http::RedirectPolicy InstallerRedirects(std::string host) {
  return [host = std::move(host)](int requests, const base::http::Url&, const base::http::Url& next) {
    // Both the scheme and the host must hold on every hop; hosts compare without regard to case.
    if (requests < kMaxRequests && next.scheme == "https" && base::EqualFold(next.host, host)) return base::Error();
    return base::New("Docker download redirected outside its official download server");
  };
}

base::Result<base::http::Client> InstallerClient(base::http::Client base, std::string_view address,
                                                 uint64_t max_bytes) {
  auto url = base::http::Url::Parse(address);
  if (!url) return base::Fail(base::Wrap(url.error(), "download Docker"));
  base.timeout = kDownloadLimit;
  base.redirect = InstallerRedirects(url->host);
  base.allow_http = false;
  // One byte of room above the limit lets an oversized body show itself: with a limit of 100, a
  // body of 100 bytes passes and the 101st makes written() exceed the limit.
  base.max_body_bytes = static_cast<size_t>(max_bytes + 1);
  return base;
}

namespace {

// Refuses the answer before its body when its status or announced length is
// wrong, and writes the body to the file as it arrives.
class InstallerSink final : public base::http::BodySink {
 public:
  InstallerSink(base::Writer& out, uint64_t max_bytes) : out_(out), max_bytes_(max_bytes) {}

  base::Error Begin(long status, const base::http::Headers& headers) override {
    if (status != 200) {
      return Refuse("Docker download returned " + base::http::StatusText(status) +
                    "; check your connection and try again");
    }
    // The header is only an early way out. A missing or unreadable length passes here, and the
    // bytes counted in Write decide after the transfer.
    if (std::string length = headers.Get("Content-Length"); !length.empty()) {
      uint64_t announced = 0;
      auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), announced);
      // A length too large to hold is larger than expected too.
      if (ec == std::errc::result_out_of_range || (ec == std::errc() && announced > max_bytes_)) {
        return Refuse("Docker download is larger than expected");
      }
    }
    return base::Error();
  }

  base::Error Write(std::string_view bytes) override {
    base::WriteResult w = out_.Write(bytes);
    if (!w.error && w.written != bytes.size()) w.error = base::New("short write");
    // Counted before the error check, so a partial write is included.
    written_ += w.written;
    if (w.error) return Refuse(base::Wrap(w.error, "Docker download was interrupted"));
    return base::Error();
  }

  // The sink's own refusal, which the call's error wraps.
  const base::Error& refusal() const { return refusal_; }
  uint64_t written() const { return written_; }

 private:
  base::Error Refuse(std::string text) { return Refuse(base::New(std::move(text))); }
  base::Error Refuse(base::Error e) {
    // Kept as well as returned, so DownloadDockerInstaller can report the plain text without the
    // client's wrapping.
    refusal_ = e;
    return e;
  }

  base::Writer& out_;
  const uint64_t max_bytes_;
  uint64_t written_ = 0;
  base::Error refusal_;
};

}  // namespace

base::Error DownloadDockerInstaller(const base::Context& ctx, const base::http::Client& client,
                                    const std::string& address, base::Writer& out, uint64_t max_bytes) {
  InstallerSink sink(out, max_bytes);
  base::http::Request request{.method = "GET", .url = address, .headers = {}, .body = {}, .body_sink = &sink};
  auto answer = client.Do(ctx, request);
  if (!answer) {
    // Checked first, because a refusal by the sink also makes the call fail and its message is the
    // more exact one.
    if (sink.refusal()) return sink.refusal();
    // The answer had begun: its body broke off.
    if (base::As<base::http::BodyReadError>(answer.error())) {
      return base::Wrap(answer.error(), "Docker download was interrupted");
    }
    return base::Wrap(answer.error(), "download Docker");
  }
  // Catches what Begin could not: an empty body, or one that outgrew the limit without announcing
  // it.
  if (answer->body_truncated || sink.written() == 0 || sink.written() > max_bytes) {
    return base::New("Docker download has an unexpected size");
  }
  return base::Error();
}

// The path comes from the environment variable WINTROPE_SETUP_PATH, so it needs no quoting within
// the script, and -LiteralPath keeps brackets in it from acting as wildcards. An unsigned file
// yields an empty publisher. ToString makes the status a name, where ConvertTo-Json would write
// the enum as a number.
std::string_view SignatureScript() {
  return "$ErrorActionPreference = 'Stop'; "
         "$s = Get-AuthenticodeSignature -LiteralPath $env:WINTROPE_SETUP_PATH; "
         "$p = ''; "
         "if ($null -ne $s.SignerCertificate) { $p = $s.SignerCertificate.GetNameInfo("
         "[System.Security.Cryptography.X509Certificates.X509NameType]::SimpleName, $false) }; "
         "[pscustomobject]@{ status = $s.Status.ToString(); publisher = [string]$p } | ConvertTo-Json -Compress";
}

base::Result<InstallerSignature> ReadSignature(std::string_view output) {
  auto doc = base::Parse(output);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Fail("the signature answer is no object");
  base::JsonReader read;
  InstallerSignature s{.status = read.Text(*doc, "status"), .publisher = read.Text(*doc, "publisher")};
  // The reader holds its error until asked, so this one check covers both fields.
  if (base::Error e = read.Err()) return base::Fail(e);
  return s;
}

bool TrustedDockerSignature(const InstallerSignature& s) {
  // Both parts are needed: "Valid" alone would accept a file properly signed by some other
  // publisher. The names match exactly, with or without the final period.
  return s.status == "Valid" && (s.publisher == "Docker Inc" || s.publisher == "Docker Inc.");
}

base::Error UntrustedDownload() { return base::New("the Docker download could not be verified; download it again"); }

std::vector<std::string> DockerInstallerArguments() { return {"install", "--user", "--quiet", "--backend=wsl-2"}; }

}  // namespace wl::windowssetup
