// Test helper: writes the settings record at argv[1] over and over, turn by
// turn with the two records of the crash test, until it is killed.
#include <cstdio>

#include "launcher/internal/deployment/crashrecord.h"
#include "launcher/internal/deployment/record.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: record_writer <settings>\n");
    return 2;
  }
  const std::string path = argv[1];
  const deployment::record records[2] = {deployment::testutil::CrashRecord('a'),
                                         deployment::testutil::CrashRecord('b')};
  for (unsigned turn = 0;; ++turn) {
    base::Result<deployment::recordWrite> staged = deployment::stageRecord(path, records[turn % 2]);
    if (!staged) {
      std::fprintf(stderr, "%s\n", staged.error().Text().c_str());
      return 1;
    }
    base::Error err = deployment::replaceRecord(path, *staged);
    staged->discard();
    if (err) {
      std::fprintf(stderr, "%s\n", err.Text().c_str());
      return 1;
    }
  }
}
