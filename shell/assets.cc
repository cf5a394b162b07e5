/*
 * Looks up interface files by request path and picks a Content-Type from a file name. Both are
 * linear scans over short lists, and neither changes any state.
 */
#include "shell/assets.h"

#include <array>
#include <utility>

#include "base/text.h"

namespace wl::shell {

// Paths are compared exactly, with no decoding or folding of "..". The pointer returned points
// into the span's own array, so it is valid only as long as that array.
const Asset* Assets::Find(std::string_view path) const {
  if (path == "/") path = "/index.html";
  for (const Asset& a : files_) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

std::string_view MimeType(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".map", "application/json; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
  }};
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot counts only after the last slash: in "/a.dir/noext" the dot is at 2 and the slash at 6,
  // so the name has no extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view ext = path.substr(dot);
    for (const auto& [e, type] : kTypes) {
      if (base::EqualFold(ext, e)) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace wl::shell
