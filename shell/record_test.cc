/*
 * Checks record descriptions from the key list to the TypeScript declaration, the JSON and back. A
 * few demo structs are described at the top, two of them so that declaring them reports problems,
 * and the tests pass them through RecordTable, ToJson, FromJson and nlohmann's own conversions.
 * Results are mostly compared as whole texts or lists, so a change in key order, in the rule for
 * an empty value or in the wording of an error shows up here.
 */
#include "shell/record.h"

#include <gtest/gtest.h>

namespace demo {

struct Release {
  std::string version;
  std::string reference;
};

// One key of each rule and of each kind of value.
struct Prepared {
  std::string channel;
  std::string bytes;
  std::string note;
  bool reused = false;
  // Three integer types, so that the range check meets a signed 32-bit, an unsigned 16-bit and a
  // signed 64-bit bound.
  int32_t columns = 0;
  uint16_t port = 0;
  int64_t size = 0;
  double share = 0;
  // Optional because a record has no empty value of its own, and OmitEmpty needs one.
  std::optional<Release> release;
  std::vector<Release> history;
  // Absent and empty differ here: an absent list is written as null, an empty one as [].
  std::optional<std::vector<std::string>> removed;
  std::map<std::string, int> counts;
  wl::base::Json extra;
};

// Described with mistakes.
struct Twice {
  int a = 0;
  // Described under the key "a" as well, which makes the duplicate.
  int b = 0;
  Release release;
};
struct OtherRelease {
  std::string name;
};

}  // namespace demo

// Both mistakes compile: the second "a", and OmitEmpty on a plain record. They are found only when
// a table declares the record, since Declare notes them as problems.
template <>
struct wl::shell::Record<demo::Twice> {
  static constexpr std::string_view kName = "Twice";
  static constexpr auto kKeys =
      std::tuple(Key("a", &demo::Twice::a), Key("a", &demo::Twice::b), Key("release", &demo::Twice::release).OmitEmpty());
};
// Takes the name of demo::Release on purpose. Only the type stored beside the name in the table
// tells the two apart.
template <>
struct wl::shell::Record<demo::OtherRelease> {
  static constexpr std::string_view kName = "Release";
  static constexpr auto kKeys = std::tuple(Key("name", &demo::OtherRelease::name));
};

// A specialisation must stand before the first use that instantiates it. The description of Twice
// can come earlier, as its key needs no more than a pointer to the member.
template <>
struct wl::shell::Record<demo::Release> {
  static constexpr std::string_view kName = "Release";
  static constexpr auto kKeys = std::tuple(Key("version", &demo::Release::version), Key("reference", &demo::Release::reference));
};

// The order of this list is the order of the encoded keys and of the declared fields, and the
// tests below spell it out. A key without a rule is written even when empty.
template <>
struct wl::shell::Record<demo::Prepared> {
  static constexpr std::string_view kName = "Prepared";
  static constexpr auto kKeys =
      std::tuple(Key("channel", &demo::Prepared::channel), Key("bytes", &demo::Prepared::bytes).Base64().NullWhenEmpty(),
                 Key("note", &demo::Prepared::note).OmitEmpty(), Key("reused", &demo::Prepared::reused).OmitEmpty(),
                 Key("columns", &demo::Prepared::columns), Key("port", &demo::Prepared::port),
                 Key("size", &demo::Prepared::size), Key("share", &demo::Prepared::share),
                 Key("release", &demo::Prepared::release).OmitEmpty(), Key("history", &demo::Prepared::history),
                 Key("removed", &demo::Prepared::removed), Key("counts", &demo::Prepared::counts),
                 Key("extra", &demo::Prepared::extra));
};

namespace wl::shell {
namespace {

using base::OrderedJson;

TEST(RecordTest, TheKeyListGivesTheDeclaration) {
  RecordTable table;
  EXPECT_EQ(Codec<demo::Prepared>::TsName(table), "Prepared");
  EXPECT_TRUE(table.problems().empty());
  // Prepared and Release. Release is entered through "release" and met again through "history",
  // where the same type under the same name just gives its name back.
  ASSERT_EQ(table.records().size(), 2u);
  std::vector<std::pair<std::string, std::string>> declared;
  for (const RecordField& f : table.records().at("Prepared").fields) declared.emplace_back(f.name + (f.optional ? "?" : ""), f.type);
  // "bytes" gets its null from the key's rule, "removed" from the optional itself. "release?"
  // shows both marks: the question mark comes from OmitEmpty, the null from the optional's type
  // name.
  EXPECT_EQ(declared, (std::vector<std::pair<std::string, std::string>>{{"channel", "string"},
                                                                        {"bytes", "string | null"},
                                                                        {"note?", "string"},
                                                                        {"reused?", "boolean"},
                                                                        {"columns", "number"},
                                                                        {"port", "number"},
                                                                        {"size", "number"},
                                                                        {"share", "number"},
                                                                        {"release?", "Release | null"},
                                                                        {"history", "Release[]"},
                                                                        {"removed", "string[] | null"},
                                                                        {"counts", "Record<string, number>"},
                                                                        {"extra", "unknown"}}));
  EXPECT_EQ(table.records().at("Release").fields.size(), 2u);
}

TEST(RecordTest, MistakesInTheDescriptionsAreProblems) {
  RecordTable table;
  (void)Codec<demo::Twice>::TsName(table);
  // Problems come in the order of the keys. Release, declared on the way, adds none.
  EXPECT_EQ(table.problems(), (std::vector<std::string>{
                                  "record Twice lists the key a twice",
                                  "record Twice: release has no empty value; make it a std::optional",
                              }));
  // One name for two types, in one table or across two.
  RecordTable one;
  (void)Codec<demo::Release>::TsName(one);
  (void)Codec<demo::OtherRelease>::TsName(one);
  // The second declaration finds the name taken by another type, notes it and leaves the first
  // entry as it was.
  EXPECT_EQ(one.problems(), std::vector<std::string>{"two records are named Release"});
  RecordTable a, b;
  (void)Codec<demo::Release>::TsName(a);
  (void)Codec<demo::Release>::TsName(b);
  // Both tables hold the same type under the name, so merging them is no conflict.
  a.Merge(b);
  EXPECT_TRUE(a.problems().empty());
  RecordTable c;
  (void)Codec<demo::OtherRelease>::TsName(c);
  // Here the name stands for another type, and Merge reports it in the same words as Declare.
  a.Merge(c);
  EXPECT_EQ(a.problems(), std::vector<std::string>{"two records are named Release"});
}

TEST(RecordTest, EncodesInTheListsOrderWithEachKeysRuleForEmptyValues) {
  demo::Prepared empty;
  // "note", "reused" and "release" are missing because their rule leaves empty values out, while
  // the zeros of "columns" and "port" are kept. Comparing the text checks the order too.
  EXPECT_EQ(base::Dump(ToJson<demo::Prepared, OrderedJson>(empty)),
            R"({"channel":"","bytes":null,"columns":0,"port":0,"size":0,"share":0.0,"history":[],"removed":null,)"
            R"("counts":{},"extra":null})");

  // The length 3 is given for the bytes because a plain literal would end at its zero byte. FF 00
  // 21 splits into the six-bit groups 63, 48, 0 and 33, which base64 writes as "/wAh". The size
  // 2^40 would not fit in 32 bits.
  demo::Prepared full{.channel = "beta",
                      .bytes = std::string("\xff\x00!", 3),
                      .note = "n",
                      .reused = true,
                      .columns = -3,
                      .port = 8080,
                      .size = int64_t{1} << 40,
                      .share = 0.5,
                      .release = demo::Release{"1.2.0", "r"},
                      .history = {{"1.1.0", ""}},
                      .removed = std::vector<std::string>{"a"},
                      .counts = {{"x", 1}},
                      .extra = base::Json{{"k", true}}};
  // Built through nlohmann's conversion rather than ToJson, so the serializer at the end of the
  // header is covered as well.
  EXPECT_EQ(base::Dump(OrderedJson(full)),
            R"({"channel":"beta","bytes":"/wAh","note":"n","reused":true,"columns":-3,"port":8080,"size":1099511627776,)"
            R"("share":0.5,"release":{"version":"1.2.0","reference":"r"},"history":[{"version":"1.1.0","reference":""}],)"
            R"("removed":["a"],"counts":{"x":1},"extra":{"k":true}})");
  // The unordered form holds the same, and decodes back to the same record.
  base::Json unordered(full);
  // Parsing the ordered text into base::Json drops the order, so only the contents are compared.
  EXPECT_EQ(unordered, base::Json::parse(base::Dump(OrderedJson(full))));
  base::Result<demo::Prepared> back = FromJson<demo::Prepared>(unordered, "prepared");
  ASSERT_TRUE(back) << back.error().Text();
  // Prepared has no equality operator, so the decoded record is encoded again and the two JSON
  // values are compared.
  EXPECT_EQ(base::Json(*back), unordered);
}

TEST(RecordTest, DecodingFillsWhatIsMissingAndRefusesWrongKinds) {
  // Missing keys and nulls read as empty values, unknown keys are ignored.
  base::Result<demo::Prepared> lenient =
      FromJson<demo::Prepared>(base::Json{{"channel", "stable"}, {"bytes", nullptr}, {"release", nullptr}, {"later", 1}}, "prepared");
  ASSERT_TRUE(lenient) << lenient.error().Text();
  EXPECT_EQ(lenient->channel, "stable");
  // The string codec alone would refuse null; DecodeKey returns before calling it and leaves the
  // member as it was initialised.
  EXPECT_EQ(lenient->bytes, "");
  EXPECT_FALSE(lenient->release);

  struct Case {
    std::string what;
    base::Json json;
    std::string error;
  };
  // Several numbers would turn into plausible values if they were merely cast: 4294967376 is 2^32
  // + 80 and would become 80, and 65536 would become 0 as a port. 9223372036854775808 is one above
  // the signed maximum and is read as an unsigned number, whereas 9.3e18 takes the path for
  // doubles. The nested cases check that the path names each step, down to "history[1].reference",
  // where item 0 decodes first.
  const std::vector<Case> cases = {
      {"not an object", base::Json::array(), "prepared is not an object"},
      {"number for text", {{"channel", 1}}, "prepared.channel is not a string"},
      {"text for a number", {{"columns", "80"}}, "prepared.columns is not an integer from -2,147,483,648 to 2,147,483,647"},
      {"fraction", {{"columns", 1.9}}, "prepared.columns is not an integer from -2,147,483,648 to 2,147,483,647"},
      {"beyond 32 bits", {{"columns", 4294967376LL}}, "prepared.columns is not an integer from -2,147,483,648 to 2,147,483,647"},
      {"below the minimum", {{"columns", -2147483649LL}}, "prepared.columns is not an integer from -2,147,483,648 to 2,147,483,647"},
      {"negative for unsigned", {{"port", -1}}, "prepared.port is not an integer from 0 to 65,535"},
      {"beyond unsigned", {{"port", 65536}}, "prepared.port is not an integer from 0 to 65,535"},
      {"beyond 64 bits", base::Json::parse(R"({"size": 9223372036854775808})"),
       "prepared.size is not an integer from -9,223,372,036,854,775,808 to 9,223,372,036,854,775,807"},
      {"double beyond 64 bits", {{"size", 9.3e18}},
       "prepared.size is not an integer from -9,223,372,036,854,775,808 to 9,223,372,036,854,775,807"},
      {"text for a number", {{"share", "half"}}, "prepared.share is not a number"},
      {"number for a flag", {{"reused", 1}}, "prepared.reused is not true or false"},
      {"not base64", {{"bytes", "%%%"}}, "prepared.bytes is not base64 text"},
      {"a nested key", {{"release", {{"version", false}}}}, "prepared.release.version is not a string"},
      {"a list item", {{"history", {{{"version", "1"}}, {{"reference", 2}}}}}, "prepared.history[1].reference is not a string"},
      {"not a list", {{"history", "1.0"}}, "prepared.history is not a list"},
      {"a map value", {{"counts", {{"x", "1"}}}}, "prepared.counts.x is not an integer from -2,147,483,648 to 2,147,483,647"},
  };
  for (const Case& c : cases) {
    base::Result<demo::Prepared> r = FromJson<demo::Prepared>(c.json, "prepared");
    ASSERT_FALSE(r) << c.what;
    // The whole text is compared, so the path, the wording and the grouping of digits are all
    // fixed.
    EXPECT_EQ(r.error().Text(), c.error) << c.what;
  }

  // The integers at the ends of a range, and doubles that are integers, are taken.
  struct Good {
    base::Json json;
    int64_t size;
    int32_t columns;
  };
  // Parsed from text because the lowest 64-bit integer has no direct C++ literal: the minus would
  // apply to a number already too large. 1e3 and -0.0 arrive as doubles without a fraction and
  // become 1000 and 0.
  const std::vector<Good> good = {
      {base::Json::parse(R"({"size": 9223372036854775807, "columns": -2147483648})"), INT64_MAX, INT32_MIN},
      {base::Json::parse(R"({"size": -9223372036854775808, "columns": 2147483647})"), INT64_MIN, INT32_MAX},
      {base::Json::parse(R"({"size": 1e3, "columns": -0.0})"), 1000, 0},
  };
  for (const Good& g : good) {
    base::Result<demo::Prepared> r = FromJson<demo::Prepared>(g.json, "prepared");
    ASSERT_TRUE(r) << g.json << ": " << r.error().Text();
    EXPECT_EQ(r->size, g.size);
    EXPECT_EQ(r->columns, g.columns);
  }
}

TEST(RecordTest, ASharedRecordIsNullWhenAbsentAndGetThrowsWhereDecodingFails) {
  using Shared = std::shared_ptr<const demo::Release>;
  RecordTable table;
  // A shared pointer is declared just like an optional, and the record it points to enters the
  // table too.
  EXPECT_EQ(Codec<Shared>::TsName(table), "Release | null");
  EXPECT_EQ(ToJson<Shared>(nullptr), base::Json(nullptr));
  EXPECT_EQ(ToJson<Shared>(std::make_shared<const demo::Release>(demo::Release{"1.0.0", "r"})),
            (base::Json{{"version", "1.0.0"}, {"reference", "r"}}));
  base::Result<Shared> read = FromJson<Shared>(base::Json{{"version", "2.0.0"}}, "release");
  // The result and the pointer in it are checked apart: a decoded null is a success that holds no
  // record.
  ASSERT_TRUE(read && *read) << (read ? "null" : read.error().Text());
  EXPECT_EQ((*read)->version, "2.0.0");
  // Null at the top reaches the codec directly, without DecodeKey, so this checks the pointer
  // codec's own handling of null.
  read = FromJson<Shared>(base::Json(nullptr), "release");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, nullptr);

  // nlohmann's own reading takes the same rules.
  const base::Json good = {{"version", "3.0.0"}};
  const base::Json bad = {{"version", 3}};
  EXPECT_EQ(good.get<demo::Release>().version, "3.0.0");
  try {
    (void)bad.get<demo::Release>();
    // Reached only when get returns instead of throwing.
    ADD_FAILURE() << "a number for a text was read";
  } catch (const base::Json::type_error& e) {
    // Searched for rather than compared, because nlohmann puts its own prefix before the message.
    // The path starts with "Release" since get has no root argument and the serializer uses the
    // record's name.
    EXPECT_NE(std::string(e.what()).find("Release.version is not a string"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace wl::shell
