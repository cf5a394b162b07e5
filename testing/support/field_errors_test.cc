/*
 * Runs both readers over one table of errors: lists built by ListOf, one of them wrapped, and
 * errors that carry no list.
 */
#include "testing/support/field_errors.h"

#include <gtest/gtest.h>

#include "common/formerrors/formerrors.h"

namespace wl::test {
namespace {

// Adds the entries in the order given, which the expected text relies on.
base::Error ListOf(std::vector<formerrors::FieldError> entries) {
  formerrors::List l;
  for (auto& e : entries) l.Add(e.field, e.message);
  return l.ToError();
}

TEST(FieldErrors, ReadThroughWrappingInOrder) {
  // The wrapped list does hold a form-wide entry, yet its form_message is empty, because
  // FormMessage wants that entry to be the only one.
  struct Case {
    const char* name;
    base::Error err;
    std::string field_messages, form_message;
  } cases[] = {
      {"form-wide", ListOf({{"", "Try again."}}), "|Try again.", "Try again."},
      {"one field", ListOf({{"channel", "Choose a channel."}}), "channel|Choose a channel.", ""},
      {"wrapped, two entries", base::Wrap(ListOf({{"host", "Enter a host."}, {"", "Try again."}}), "save"),
       "host|Enter a host.\n|Try again.", ""},
      {"no list", base::New("disk full"), "not a list: disk full", ""},
      {"no error", base::Error(), "not a list: ", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FieldMessages(c.err), c.field_messages) << c.name;
    EXPECT_EQ(FormMessage(c.err), c.form_message) << c.name;
  }
}

}  // namespace
}  // namespace wl::test
