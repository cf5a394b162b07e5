// Reading a support report back in its sections, for this package's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wl::deployment::testutil {

struct Section {
  std::string title;
  std::string body;
  std::string error;  // the "Error: " line's text, "" without one
};

// The report's sections, read back by their title lines: each body is what
// lies between its title line and the next one, less the line end that the
// section writer adds and the "Error: " line.
inline std::vector<Section> Sections(const std::string& report) {
  std::vector<Section> out;
  size_t at = report.find("\n--- ");
  while (at != std::string::npos) {
    const size_t title_end = report.find(" ---\n", at + 5);
    if (title_end == std::string::npos) break;
    Section s{.title = report.substr(at + 5, title_end - at - 5)};
    const size_t body_at = title_end + 5;
    size_t next = report.find("\n\n--- ", body_at - 1);
    std::string rest = report.substr(body_at, next == std::string::npos ? std::string::npos : next + 1 - body_at);
    if (size_t e = rest.rfind("\nError: "); e != std::string::npos && rest.back() == '\n') {
      s.error = rest.substr(e + 8, rest.size() - e - 9);
      rest.erase(e + 1);
    }
    if (!rest.empty() && rest.back() == '\n') rest.pop_back();
    s.body = rest;
    out.push_back(std::move(s));
    at = next == std::string::npos ? next : next + 1;
  }
  return out;
}

inline std::vector<std::string> Titles(const std::vector<Section>& sections) {
  std::vector<std::string> out;
  for (const Section& s : sections) out.push_back(s.title);
  return out;
}

inline const Section* Find(const std::vector<Section>& sections, const std::string& title) {
  for (const Section& s : sections) {
    if (s.title == title) return &s;
  }
  return nullptr;
}

// The section of that title; a failure of the test, and an empty section,
// when there is none.
inline const Section& Get(const std::vector<Section>& sections, const std::string& title) {
  static const Section kNone{"(missing)", "", ""};
  const Section* s = Find(sections, title);
  if (!s) ADD_FAILURE() << "no section " << title;
  return s ? *s : kNone;
}

}  // namespace wl::deployment::testutil
