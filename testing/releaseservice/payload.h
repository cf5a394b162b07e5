// The payload document of a server-image release manifest, as the publisher
// writes it. Test-only: tests change one field at a time to make the faults
// a hostile or mistaken release service could serve.
#pragma once

#include <string>
#include <vector>

namespace wl::releaseservice {

struct ImageEntry {
  std::string os = "linux";
  std::string arch;
  std::string digest;  // "sha256:" and 64 lower-case hexadecimal digits
};

struct Payload {
  int schema_version = 1;
  std::string product = "wintrope-headless";
  std::string version;
  std::string channel;
  std::string repository;
  std::vector<ImageEntry> images;

  // The document's bytes, keys as written above.
  std::string Json() const;
};

// "sha256:" and the 64-digit hexadecimal text of one repeated digit.
std::string Digest(char digit);

}  // namespace wl::releaseservice
