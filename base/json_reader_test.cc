/*
 * Pins down how the reader finds keys, checks kinds, keeps its first mismatch and treats its
 * targets. Most tests walk a table of cases over one small document and compare both the value
 * read and the exact error text. Table rows get a reader of their own, since a mismatch is never
 * cleared and would show up in the rows after it. Where several reads share a reader, a single
 * check at the end covers them all for the same reason.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

namespace wl::base {
namespace {

TEST(JsonReader, FindsKeysExactlyFirstThenWithoutCase) {
  // Json sorts its keys by byte value, capitals first: ID, Name, gone, name. That is why "NAME"
  // below folds to "Name" and not to "name".
  const Json doc = Json::parse(R"({"Name":"folded","name":"exact","ID":"upper","gone":null})");
  struct Case {
    JsonKeys keys;
    const char* key;
    const char* want;  // nullptr: no member
  } cases[] = {
      {JsonKeys::kExactThenFolded, "name", "exact"},
      {JsonKeys::kExactThenFolded, "Name", "folded"},
      {JsonKeys::kExactThenFolded, "NAME", "folded"},  // the first folded match in the object's order
      {JsonKeys::kExactThenFolded, "id", "upper"},
      {JsonKeys::kExactThenFolded, "gone", nullptr},
      {JsonKeys::kExactThenFolded, "missing", nullptr},
      {JsonKeys::kExact, "name", "exact"},
      {JsonKeys::kExact, "id", nullptr},
      {JsonKeys::kExact, "NAME", nullptr},
  };
  for (const Case& c : cases) {
    JsonReader r(CannotReadWording, c.keys);
    const Json* m = r.Member(doc, c.key);
    if (!c.want) {
      EXPECT_EQ(m, nullptr) << c.key;
      // An absent or null member reads as the empty text, and the check of ok below shows that it
      // is not a mismatch.
      EXPECT_EQ(r.Text(doc, c.key), "") << c.key;
    } else {
      // Must stop the test on failure, because the next line dereferences m.
      ASSERT_NE(m, nullptr) << c.key;
      EXPECT_EQ(*m, c.want) << c.key;
      EXPECT_EQ(r.Text(doc, c.key), c.want) << c.key;
    }
    EXPECT_TRUE(r.ok()) << c.key;
  }
  JsonReader r;
  // A list, a text and a null have no members: the look-up gives nullptr instead of throwing, and
  // the wrong type of the parent is not recorded either.
  for (const Json& not_an_object : {Json::array({1}), Json("name"), Json()}) {
    EXPECT_EQ(r.Member(not_an_object, "name"), nullptr);
    EXPECT_EQ(r.Text(not_an_object, "name"), "");
  }
  EXPECT_TRUE(r.ok());
}

// Each kind against values of every kind: the right one is read, null is
// nothing, anything else is a mismatch that names what it found.
TEST(JsonReader, ReadsEachKindAndNamesTheMismatch) {
  // The numbers sit on the edges: "int" is the lowest signed 64-bit value, "big" is the highest
  // unsigned one and so too large for an integer read, and "whole" is held as floating point
  // because of its ".0".
  const Json doc = Json::parse(R"({"text":"x","int":-9223372036854775808,"big":18446744073709551615,
                                   "float":1.5,"whole":2.0,"yes":true,"obj":{"a":1},"list":[1],"none":null})");
  struct Case {
    JsonKind kind;
    const char* key;
    const char* mismatch;  // "" when the member reads
  } cases[] = {
      {JsonKind::kText, "text", ""},
      {JsonKind::kText, "int", "cannot read int: a number is not a text"},
      {JsonKind::kText, "list", "cannot read list: a list is not a text"},
      {JsonKind::kInteger, "int", ""},
      {JsonKind::kInteger, "big", "cannot read big: a number is not a 64-bit integer"},
      {JsonKind::kInteger, "float", "cannot read float: a number is not a 64-bit integer"},
      {JsonKind::kInteger, "whole", "cannot read whole: a number is not a 64-bit integer"},
      {JsonKind::kInteger, "text", "cannot read text: a text is not a 64-bit integer"},
      {JsonKind::kNumber, "float", ""},
      {JsonKind::kNumber, "int", ""},
      {JsonKind::kNumber, "big", ""},
      {JsonKind::kNumber, "yes", "cannot read yes: a boolean is not a number"},
      {JsonKind::kBool, "yes", ""},
      {JsonKind::kBool, "text", "cannot read text: a text is not a boolean"},
      {JsonKind::kObject, "obj", ""},
      {JsonKind::kObject, "list", "cannot read list: a list is not an object"},
      {JsonKind::kArray, "list", ""},
      {JsonKind::kArray, "obj", "cannot read obj: an object is not a list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    JsonReader r;
    // In each branch *c.mismatch is the first character of the expected error, so it is false for
    // "", the rows that should read. The other rows expect the zero value of their kind.
    switch (c.kind) {
      case JsonKind::kText:
        EXPECT_EQ(r.Text(doc, c.key), *c.mismatch ? "" : "x");
        break;
      case JsonKind::kInteger:
        EXPECT_EQ(r.Int(doc, c.key), *c.mismatch ? 0 : INT64_MIN);
        break;
      case JsonKind::kNumber:
        // The key must exist, since operator[] on a const document does not add one. "big" is too
        // large for an integer but passes here, both sides rounding to the same double.
        EXPECT_EQ(r.Number(doc, c.key), *c.mismatch ? 0 : doc[c.key].get<double>());
        break;
      case JsonKind::kBool:
        // The only boolean in the document is true, so a row that reads expects true and a
        // mismatch expects false.
        EXPECT_EQ(r.Bool(doc, c.key), !*c.mismatch);
        break;
      case JsonKind::kObject:
        EXPECT_EQ(r.Object(doc, c.key), *c.mismatch ? Json::object() : doc["obj"]);
        break;
      case JsonKind::kArray:
        EXPECT_EQ(r.Array(doc, c.key), *c.mismatch ? Json::array() : doc["list"]);
        break;
    }
    // Rows that read expect an empty error text, so this also catches a mismatch recorded by
    // mistake.
    EXPECT_EQ(r.Err().Text(), c.mismatch);
    EXPECT_EQ(r.ok(), !*c.mismatch);
  }

  // A required member must be there, and not null.
  for (auto [key, error] : {std::pair{"int", ""}, std::pair{"none", "cannot read none: it is missing"},
                            std::pair{"missing", "cannot read missing: it is missing"},
                            std::pair{"text", "cannot read text: a text is not a 64-bit integer"}}) {
    JsonReader required;
    // The "text" row is present but of the wrong kind, so it gets the ordinary mismatch and not
    // "it is missing".
    EXPECT_EQ(required.RequiredInt(doc, key), *error ? 0 : INT64_MIN) << key;
    EXPECT_EQ(required.Err().Text(), error) << key;
  }

  // The optional reads, by contrast, accept null and absent members; one reader serves them all,
  // so the final ok proves that none recorded a mismatch.
  JsonReader r;
  EXPECT_EQ(r.Text(doc, "none"), "");
  EXPECT_EQ(r.Int(doc, "none"), 0);
  EXPECT_FALSE(r.Bool(doc, "none"));
  EXPECT_EQ(r.Object(doc, "none"), Json::object());
  EXPECT_EQ(r.Array(doc, "missing"), Json::array());
  EXPECT_TRUE(r.ok());
}

TEST(JsonReader, KeepsTheFirstMismatchWithItsPath) {
  const Json doc = Json::parse(R"({"State":{"Running":"yes","Pid":"1"},"Name":7})");
  JsonReader r;
  // A reference into doc, not a copy, so doc has to outlive it.
  const Json& state = r.Object(doc, "State");
  // Three reads fail in a row. Each gives its zero value, but only this first one may appear in
  // the error, under the path passed here and not the bare key.
  EXPECT_FALSE(r.Bool(state, "Running", "State.Running"));
  EXPECT_EQ(r.Int(state, "Pid"), 0);
  EXPECT_EQ(r.Text(doc, "Name"), "");
  // Guards the dereferences of the optional that follow.
  ASSERT_TRUE(r.first());
  EXPECT_EQ(r.first()->path, "State.Running");
  EXPECT_EQ(r.first()->wanted, JsonKind::kBool);
  EXPECT_EQ(r.first()->found, Json::value_t::string);
  EXPECT_EQ(r.Err().Text(), "cannot read State.Running: a text is not a boolean");

  // The wording is a plain function pointer, so the lambda must not capture anything.
  JsonReader own(
      [](const JsonMismatch& m) { return "member " + m.path + " is not " + std::string(JsonKindName(m.wanted)); });
  EXPECT_EQ(own.Int(doc, "Name"), 7);
  // No path is given, so the error names the bare key "Pid", although the member sits inside
  // State.
  own.Int(state, "Pid");
  EXPECT_EQ(own.Err().Text(), "member Pid is not a 64-bit integer");
}

TEST(JsonReader, TargetsKeepTheirValueUnlessTheMemberReads) {
  const Json doc = Json::parse(R"({"s":"new","b":false,"n":3,"f":0.25,"bad":[],"none":null,
                                   "list":["a",null,"c"],"map":{"k":"v","z":null},"badlist":["a",1],"badmap":{"k":2}})");
  JsonReader r;
  // Each target starts with a value that differs from the document's, so a read that did nothing
  // cannot pass for one that worked.
  std::string s = "old", kept = "old", none = "old", bad = "old";
  bool b = true;
  int64_t n = 0;
  double f = 0;
  r.Read(doc, "s", &s);
  r.Read(doc, "missing", &kept);
  r.Read(doc, "none", &none);
  r.Read(doc, "b", &b);
  r.Read(doc, "n", &n);
  r.Read(doc, "f", &f);
  EXPECT_EQ(s, "new");
  EXPECT_EQ(kept, "old");
  EXPECT_EQ(none, "old");
  EXPECT_FALSE(b);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(f, 0.25);

  // The starting entries show the difference between a read that replaces the whole container and
  // an absent member that leaves it alone.
  std::vector<std::string> list = {"x"}, absent = {"x"};
  std::map<std::string, std::string> map = {{"x", "y"}};
  r.Read(doc, "list", &list);
  r.Read(doc, "missing", &absent);
  r.Read(doc, "map", &map);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(absent, (std::vector<std::string>{"x"}));
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"k", "v"}, {"z", ""}}));
  // The null entries inside the list and the map became "" without counting as mismatches.
  EXPECT_TRUE(r.ok());

  // A path can be any wording; it replaces the key in the error and plays no part in the look-up.
  r.Read(doc, "bad", &bad, "the bad one");
  EXPECT_EQ(bad, "old");
  EXPECT_EQ(r.Err().Text(), "cannot read the bad one: a list is not a text");

  struct Case {
    const char* key;
    const char* error;
  } items[] = {{"badlist", "cannot read badlist: a number is not a text"},
               {"badmap", "cannot read badmap: a number is not a text"}};
  for (const Case& c : items) {
    JsonReader each;
    std::vector<std::string> l;
    std::map<std::string, std::string> m;
    // The member's own type picks the overload, so the error comes from an entry and not from the
    // container.
    if (doc[c.key].is_array()) {
      each.Read(doc, c.key, &l);
      // "a" was stored before the number stopped the read. The map below is empty because its only
      // entry is the bad one.
      EXPECT_EQ(l, (std::vector<std::string>{"a"}));
    } else {
      each.Read(doc, c.key, &m);
      EXPECT_TRUE(m.empty());
    }
    EXPECT_EQ(each.Err().Text(), c.error);
  }
}

TEST(JsonReader, ReadsLoneValuesOfAnOrderedDocument) {
  // The keys are deliberately out of alphabetical order, so the list compared below also proves
  // that document order is kept.
  const OrderedJson doc = OrderedJson::parse(R"({"b":"2","a":null,"c":3})");
  OrderedJsonReader r;
  std::vector<std::string> seen;
  for (const auto& [key, value] : doc.items()) {
    // Reset for each value: "a=kept" then means that null succeeded without writing, and "c=kept!"
    // that the number was refused without writing.
    std::string text = "kept";
    bool read = r.ReadValue(value, &text, key);
    seen.push_back(key + "=" + text + (read ? "" : "!"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"b=2", "a=kept", "c=kept!"}));
  EXPECT_EQ(r.Err().Text(), "cannot read c: a number is not a text");
  // The reader goes on working after its mismatch, and "B" finds "b" by folding in an ordered
  // document too.
  EXPECT_EQ(r.Text(doc, "B"), "2");

  OrderedJsonReader own;
  // Mismatch records what it is told without checking the value, and the second call is dropped
  // just as a later failed read would be.
  own.Mismatch(doc["c"], JsonKind::kObject, "the root");
  own.Mismatch(doc["b"], JsonKind::kArray, "later");
  EXPECT_EQ(own.Err().Text(), "cannot read the root: a number is not an object");
}

}  // namespace
}  // namespace wl::base
