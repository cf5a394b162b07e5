// The Windows form against the real registry (wine's, in CI). Each test
// works under a key of its own in the current user's hive and removes it.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "base/wide.h"
#include "system/registry/registry.h"

namespace wl::registry {
namespace {

// key_ carries the running test's name, so tests do not see each other's values. SetUp only builds
// the name and creates nothing: a test starts with its key absent, and the first Set creates it.
class RegistryWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = std::string("Software\\WintropeLauncherTests\\") +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  // Removes the key with all its values. The result is ignored, as a test that failed early may
  // have created no key.
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, base::Wide(key_).c_str()); }

  // The value's bytes and type as the system holds them.
  std::pair<DWORD, std::string> Raw(const std::string& name) {
    DWORD type = 0;
    DWORD size = 0;
    std::wstring wkey = base::Wide(key_), wname = base::Wide(name);
    // The first call has no buffer and only asks for the size. RRF_NOEXPAND matters: without it an
    // expandable string would come back expanded and typed REG_SZ, hiding the stored type that the
    // test checks.
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, wkey.c_str(), wname.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr,
                           &size),
              ERROR_SUCCESS);
    std::string buf(size, '\0');
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, wkey.c_str(), wname.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type,
                           buf.data(), &size),
              ERROR_SUCCESS);
    // The size asked for first may leave room for an extra NUL; the second call sets size to the
    // bytes really written, so the rest is cut off.
    buf.resize(size);
    return {type, buf};
  }

  std::string key_;
};

TEST_F(RegistryWindowsTest, ValuesOfEveryTypeReadBackAsWritten) {
  struct Case {
    std::string name;
    Value value;
    DWORD system_type;
  };
  // Data with NULs inside is built with an explicit length, or it would end at the first one. The
  // apostrophe's literal is split before "Brien", since B would otherwise be read as a further
  // digit of \x99. Number is the little-endian bytes of 0x0100002A. Lines is raw UTF-16: "a" and
  // "b", each with its two-byte NUL, then the NUL that ends the list, 10 bytes in all.
  const Case cases[] = {
      {"Text", {ValueType::kString, "C:\\Users\\O\xE2\x80\x99" "Brien\\AppData"}, REG_SZ},
      {"Empty", {ValueType::kString, ""}, REG_SZ},
      {"Expand", {ValueType::kExpandString, "%SystemRoot%\\system32"}, REG_EXPAND_SZ},
      {"Number", {ValueType::kDword, std::string("\x2a\x00\x00\x01", 4)}, REG_DWORD},
      {"Bytes", {ValueType::kBinary, std::string("\x00\xff\x10", 3)}, REG_BINARY},
      {"Lines", {ValueType::kMultiString, std::string("a\0\0\0b\0\0\0\0\0", 10)}, REG_MULTI_SZ},
      // Longer than the first guess of a buffer anyone would make.
      {"Long", {ValueType::kString, std::string(20000, 'x')}, REG_SZ},
  };
  Registry& reg = System();
  for (const Case& c : cases) {
    // Set returns an error that is true on failure, so ASSERT_FALSE means it worked.
    ASSERT_FALSE(reg.Set(Root::kCurrentUser, key_, c.name, c.value)) << c.name;
    auto got = reg.Query(Root::kCurrentUser, key_, c.name);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->type, c.value.type) << c.name;
    EXPECT_EQ(got->data, c.value.data) << c.name;
    EXPECT_EQ(Raw(c.name).first, c.system_type) << c.name;
  }
  // Strings are stored as UTF-16 with their closing NUL, as other programs
  // expect them.
  std::wstring text = base::Wide(cases[0].value.data);
  // One is added to the size to take in the NUL that c_str() guarantees, then the count is turned
  // into bytes.
  EXPECT_EQ(Raw("Text").second,
            std::string(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * sizeof(wchar_t)));
}

TEST_F(RegistryWindowsTest, NamesAreCaseInsensitive) {
  Registry& reg = System();
  ASSERT_FALSE(reg.Set(Root::kCurrentUser, key_, "Path", {ValueType::kString, "C:\\A"}));
  std::string upper = key_;
  // The cast to unsigned char is needed because toupper is undefined for negative values. Folder
  // and test names change together, so both the key and the value name are looked up in another
  // case than written.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto got = reg.Query(Root::kCurrentUser, upper, "PATH");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "C:\\A");
}

TEST_F(RegistryWindowsTest, MissingKeysAndValuesAreToldApart) {
  Registry& reg = System();
  // Nothing has been set yet, so the key itself is missing here.
  auto no_key = reg.Query(Root::kCurrentUser, key_, "Path");
  ASSERT_FALSE(no_key);
  EXPECT_TRUE(base::Is(no_key.error(), KeyNotFound())) << no_key.error().Text();

  // Writing a different value creates the key, which leaves only the value "Path" missing for the
  // second query.
  ASSERT_FALSE(reg.Set(Root::kCurrentUser, key_, "Other", {ValueType::kString, "x"}));
  auto no_value = reg.Query(Root::kCurrentUser, key_, "Path");
  ASSERT_FALSE(no_value);
  EXPECT_TRUE(base::Is(no_value.error(), ValueNotFound())) << no_value.error().Text();
}

TEST_F(RegistryWindowsTest, DeleteRemovesAndIgnoresWhatIsNotThere) {
  Registry& reg = System();
  EXPECT_FALSE(reg.Delete(Root::kCurrentUser, key_, "Path"));  // no key
  ASSERT_FALSE(reg.Set(Root::kCurrentUser, key_, "Path", {ValueType::kString, "C:\\A"}));
  EXPECT_FALSE(reg.Delete(Root::kCurrentUser, key_, "Path"));
  // Deleting the last value leaves the key in place, so the error is ValueNotFound and not
  // KeyNotFound.
  auto gone = reg.Query(Root::kCurrentUser, key_, "Path");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ValueNotFound()));
  EXPECT_FALSE(reg.Delete(Root::kCurrentUser, key_, "Path"));  // no value
}

// A string written by another program without its closing NUL reads the same.
TEST_F(RegistryWindowsTest, ReadsStringsWithoutTheirClosingNul) {
  HKEY h;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, base::Wide(key_).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h,
                            nullptr),
            ERROR_SUCCESS);
  const wchar_t text[] = L"C:\\Tools";
  // The text is 8 characters and the array holds 9 with its NUL. Passing 8 * sizeof(wchar_t)
  // stores the text alone; sizeof(text) would store the NUL too and the test would prove nothing.
  ASSERT_EQ(RegSetValueExW(h, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), 8 * sizeof(wchar_t)),
            ERROR_SUCCESS);
  RegCloseKey(h);
  auto got = System().Query(Root::kCurrentUser, key_, "Path");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "C:\\Tools");
}

}  // namespace
}  // namespace wl::registry
