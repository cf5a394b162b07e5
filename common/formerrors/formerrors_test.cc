/*
 * Checks how a List becomes an error, how that error reads as text and as JSON, and how it is
 * recognised again once wrapped. Most cases fill a List on the stack, call ToError and pass the
 * result to Marshal or compare its text. The others build the error through ForField or FormWide,
 * or wrap an empty List by hand, which ToError would turn into no error.
 */
#include "common/formerrors/formerrors.h"

#include <gtest/gtest.h>

namespace wl::formerrors {
namespace {

TEST(FormErrors, ErrOfEmptyListIsNoError) {
  List l;
  EXPECT_FALSE(l.ToError());
  // An empty error carries no List, so the answer is nullopt and not the {"errors":null} of a List
  // that exists but has no entries.
  EXPECT_EQ(Marshal(l.ToError()), std::nullopt);
}

TEST(FormErrors, TextForms) {
  struct Case {
    std::vector<FieldError> entries;
    std::string text;
  } cases[] = {
      {{{"channel", "This Launcher build doesn’t offer that release channel."}},
       "channel: This Launcher build doesn’t offer that release channel."},
      {{{"", "Finish setting up Wintrope first."}}, "Finish setting up Wintrope first."},
      {{{"host", "Enter a host."}, {"", "Try again."}, {"port", "Enter a port."}},
       "host: Enter a host.; Try again.; port: Enter a port."},
  };
  for (const auto& c : cases) {
    List l;
    for (const auto& e : c.entries) l.Add(e.field, e.message);
    base::Error err = l.ToError();
    EXPECT_EQ(l.Text(), c.text);
    // The error's text comes from the copy ToError made, so this also checks that the copy kept
    // every entry in order.
    EXPECT_EQ(err.Text(), c.text);
  }
}

TEST(FormErrors, JsonLeavesOutEmptyField) {
  List l;
  l.Add("token", "Paste an API token.");
  l.Add("", "Something went wrong…");
  EXPECT_EQ(Marshal(l.ToError()),
            R"({"errors":[{"field":"token","message":"Paste an API token."},{"message":"Something went wrong…"}]})");
}

TEST(FormErrors, ListWithoutEntriesWritesNull) {
  // Err never builds one, but a list made by hand still encodes.
  base::Error err(std::make_shared<List>());
  EXPECT_EQ(Marshal(err), R"({"errors":null})");
}

TEST(FormErrors, FoundThroughWrappingsByIdentity) {
  List l;
  l.Add("dedicated", "Confirm that this server is only for Wintrope.");
  base::Error list = l.ToError();
  base::Error outer = base::Wrap(base::Wrap(list, "save server setup"), "apply");
  EXPECT_EQ(outer.Text(), "apply: save server setup: dedicated: Confirm that this server is only for Wintrope.");
  EXPECT_TRUE(base::Is(outer, list));
  // The shared pointer found through two wrappings must be the very node ToError made; a copy with
  // equal entries would fail here.
  EXPECT_EQ(base::AsShared<List>(outer).get(), list.node());

  // Another list with the same entries is another error.
  base::Error twin = l.ToError();
  // ToError allocates a new List on each call, so the same source list gives two errors that do
  // not match.
  EXPECT_FALSE(base::Is(outer, twin));

  // Only the list is written, not the wrapping words.
  EXPECT_EQ(Marshal(outer), R"({"errors":[{"field":"dedicated","message":"Confirm that this server is only for Wintrope."}]})");
}

TEST(FormErrors, OneEntryLists) {
  struct Case {
    base::Error err;
    std::string field, message, json;
  } cases[] = {
      {FormWide("Try again."), "", "Try again.", R"({"errors":[{"message":"Try again."}]})"},
      {ForField("serverType", "Choose a server."), "serverType", "Choose a server.",
       R"({"errors":[{"field":"serverType","message":"Choose a server."}]})"},
      // An empty message is still an entry: the list is an error.
      {FormWide(""), "", "", R"({"errors":[{"message":""}]})"},
  };
  for (const Case& c : cases) {
    const List* list = base::As<List>(c.err);
    // Stops the test here, since the lines below dereference the pointer.
    ASSERT_NE(list, nullptr) << c.message;
    ASSERT_EQ(list->errors.size(), 1u);
    EXPECT_EQ(list->errors[0].field, c.field);
    EXPECT_EQ(list->errors[0].message, c.message);
    EXPECT_EQ(Marshal(c.err), c.json);
  }
  // Each call is a list of its own, told apart by identity.
  EXPECT_FALSE(base::Is(FormWide("Try again."), FormWide("Try again.")));
}

TEST(FormErrors, OtherErrorsAreNotMarshalled) {
  EXPECT_EQ(Marshal(base::Error()), std::nullopt);
  // The wrapped error has a chain to search, but no List anywhere in it.
  EXPECT_EQ(Marshal(base::Wrap(base::New("docker not found"), "connect")), std::nullopt);
}

TEST(FormErrors, AddAfterErrLeavesReturnedErrorUnchanged) {
  List l;
  l.Add("token", "first");
  base::Error err = l.ToError();
  l.Add("", "second");
  EXPECT_EQ(err.Text(), "token: first");
  EXPECT_EQ(base::As<List>(err)->errors.size(), 1u);
  EXPECT_EQ(l.Text(), "token: first; second");
}

TEST(FormErrors, InvalidUtf8IsReplacedNotThrown) {
  List l;
  l.Add("bad\xff", "docker said \xc3(");
  auto json = Marshal(l.ToError());
  ASSERT_TRUE(json);
  // The byte ff never occurs in UTF-8, and c3 needs a continuation byte, which "(" is not. Each
  // bad byte becomes U+FFFD, written ef bf bd, and the "(" after c3 is kept.
  EXPECT_EQ(*json, "{\"errors\":[{\"field\":\"bad\xef\xbf\xbd\",\"message\":\"docker said \xef\xbf\xbd(\"}]}");
}

}  // namespace
}  // namespace wl::formerrors
