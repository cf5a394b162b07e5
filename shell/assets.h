// The built interface files, embedded into the program at build time.
#pragma once

#include <span>
#include <string_view>

namespace wl::shell {

struct Asset {
  std::string_view path;  // "/index.html", "/assets/index-3f2a.js"
  std::string_view bytes;
};

class Assets {
 public:
  explicit Assets(std::span<const Asset> files) : files_(files) {}
  // The file at a request path; "/" is "/index.html". Nothing when absent.
  const Asset* Find(std::string_view path) const;
  std::span<const Asset> files() const { return files_; }

 private:
  std::span<const Asset> files_;
};

// The interface that the build embedded: frontend/dist.
const Assets& EmbeddedAssets();

// The Content-Type for a file name; text types carry "; charset=utf-8", since
// without it a page's non-ASCII text is read as Latin-1.
std::string_view MimeType(std::string_view path);

// Sent with every answer of the page's origin. No inline or evaluated
// script: the theme script that runs before the first paint is a file.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

}  // namespace wl::shell
