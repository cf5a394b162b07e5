// The payload document of a server-image release manifest, as the publisher
// writes it. Test-only: tests change one field at a time to make the faults
// a hostile or mistaken release service could serve.
#pragma once

#include <string>
#include <vector>

namespace wl::releaseservice {

struct ImageEntry {
  std::string OS = "linux";
  std::string Arch;
  std::string Digest;  // "sha256:" and 64 lower-case hexadecimal digits
};

struct Payload {
  int schemaVersion = 1;
  std::string Product = "wintrope-headless";
  std::string Version;
  std::string Channel;
  std::string Repository;
  std::vector<ImageEntry> Images;

  // The document's bytes, keys as written above.
  std::string Json() const;
};

// "sha256:" and the 64-digit hexadecimal text of one repeated digit.
std::string Digest(char digit);

}  // namespace wl::releaseservice
