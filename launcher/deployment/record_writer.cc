// Test helper: writes the settings record at argv[1] over and over, turn by
// turn with the two records of the crash test, until it is killed.
#include <cstdio>

#include "launcher/deployment/crashrecord.h"
#include "launcher/deployment/record.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: record_writer <settings>\n");
    return 2;
  }
  const std::string path = argv[1];
  const wl::deployment::Record records[2] = {wl::deployment::testutil::CrashRecord('a'),
                                         wl::deployment::testutil::CrashRecord('b')};
  for (unsigned turn = 0;; ++turn) {
    wl::base::Result<wl::deployment::RecordWrite> staged = wl::deployment::StageRecord(path, records[turn % 2]);
    if (!staged) {
      std::fprintf(stderr, "%s\n", staged.error().Text().c_str());
      return 1;
    }
    wl::base::Error err = wl::deployment::ReplaceRecord(*staged);
    if (err) {
      std::fprintf(stderr, "%s\n", err.Text().c_str());
      return 1;
    }
  }
}
