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
  return "https://" + std::string(server) + "/win/main/" + std::string(architecture) +
         "/Docker%20Desktop%20Installer.exe";
}

base::http::RedirectPolicy InstallerRedirects(std::string host) {
  return [host = std::move(host)](int requests, const base::http::Url&, const base::http::Url& next) {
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
  base.max_body_bytes = static_cast<size_t>(max_bytes + 1);
  return base;
}

base::Error DownloadDockerInstaller(const base::Context& ctx, const base::http::Client& client,
                                    const std::string& address, base::Writer& out, uint64_t max_bytes) {
  auto answer = client.Get(ctx, address);
  if (!answer) {
    // The answer had begun: its body broke off.
    if (base::As<base::http::BodyReadError>(answer.error())) {
      return base::Wrap(answer.error(), "Docker download was interrupted");
    }
    return base::Wrap(answer.error(), "download Docker");
  }
  if (answer->status != 200) {
    return base::New("Docker download returned " + base::http::StatusText(answer->status) +
                     "; check your connection and try again");
  }
  if (std::string length = answer->headers.Get("Content-Length"); !length.empty()) {
    uint64_t announced = 0;
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), announced);
    // A length too large to hold is larger than expected too.
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && announced > max_bytes)) {
      return base::New("Docker download is larger than expected");
    }
  }
  const std::string& body = answer->body;
  if (body.empty() || answer->body_truncated || body.size() > max_bytes) {
    return base::New("Docker download has an unexpected size");
  }
  base::WriteResult w = out.Write(body);
  if (w.error) return base::Wrap(w.error, "Docker download was interrupted");
  if (w.written != body.size()) return base::New("Docker download was interrupted: short write");
  return base::Error();
}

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
  if (base::Error e = read.Err()) return base::Fail(e);
  return s;
}

bool TrustedDockerSignature(const InstallerSignature& s) {
  return s.status == "Valid" && (s.publisher == "Docker Inc" || s.publisher == "Docker Inc.");
}

base::Error UntrustedDownload() { return base::New("the Docker download could not be verified; download it again"); }

std::vector<std::string> DockerInstallerArguments() { return {"install", "--user", "--quiet", "--backend=wsl-2"}; }

}  // namespace wl::windowssetup
