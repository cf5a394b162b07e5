// Docker Desktop's installer: where it is downloaded from, the rules the
// download must keep, and the signature it must carry before it runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http.h"
#include "base/log.h"

namespace wl::windowssetup {

// Docker's download server.
inline constexpr std::string_view kDockerDownloadServer = "desktop.docker.com";
// The largest installer accepted: 2 GiB.
inline constexpr uint64_t kMaxInstallerBytes = 2147483648ULL;
// The installer's file name in its temporary folder.
inline constexpr std::string_view kInstallerFileName = "Docker Desktop Installer.exe";

// The installer's address on server for the processor architecture ("amd64"
// or "arm64"); any other: "Docker installation is not supported on this
// processor".
base::Result<std::string> DockerInstallerURL(std::string_view architecture,
                                             std::string_view server = kDockerDownloadServer);

// A redirect is followed only while fewer than 10 requests were made, only to
// https and only to host (the host name, ports aside); any other is "Docker
// download redirected outside its official download server".
base::http::RedirectPolicy InstallerRedirects(std::string host);

// base with the download's rules: 20 minutes for the whole download, the
// redirect rule for address's host, and room for one byte over max_bytes so
// that a longer body is seen.
base::Result<base::http::Client> InstallerClient(base::http::Client base, std::string_view address,
                                                 uint64_t max_bytes = kMaxInstallerBytes);

// One GET of address through client (made by InstallerClient), the body
// written to out as it arrives. Failures, in the order they are checked:
// "download Docker: <reason>" when no answer came; "Docker download returned
// <status>; check your connection and try again" for a status other than 200
// ("404 Not Found") and "Docker download is larger than expected" for an
// announced length over max_bytes, both before any byte is written; "Docker
// download was interrupted: <reason>" when the body broke off or could not be
// written; "Docker download has an unexpected size" for an empty body or one
// over max_bytes (out then holds its first max_bytes + 1 bytes).
base::Error DownloadDockerInstaller(const base::Context& ctx, const base::http::Client& client,
                                    const std::string& address, base::Writer& out,
                                    uint64_t max_bytes = kMaxInstallerBytes);

// The environment variable that hands a path to a setup script: paths never
// enter a script's text, so no character of a user's folder name can end a
// quoted literal.
inline constexpr std::string_view kScriptPathVariable = "WINTROPE_SETUP_PATH";

// Prints {"status": <the Authenticode status>, "publisher": <the signer's
// simple name, or "">} for the file that kScriptPathVariable names.
std::string_view SignatureScript();

struct InstallerSignature {
  std::string status;
  std::string publisher;
};

// The signature script's answer; a document that does not decode is its
// decoder's error.
base::Result<InstallerSignature> ReadSignature(std::string_view output);

// A valid signature by Docker ("Docker Inc" or "Docker Inc.").
bool TrustedDockerSignature(const InstallerSignature& signature);

// The error of an untrusted signature: "the Docker download could not be
// verified; download it again".
base::Error UntrustedDownload();

// The installer's arguments: a quiet install for the current user on WSL 2.
std::vector<std::string> DockerInstallerArguments();

}  // namespace wl::windowssetup
