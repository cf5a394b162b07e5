/*
 * Tests channel offers, key parsing, the embedded configuration, the preference file and the
 * prepared refusals. Keys are generated with OpenSSL and written out raw, as DER or as PEM, so the
 * parser meets real encodings as well as spoilt ones. The preference tests work on real files in a
 * temporary folder, and one of them watches that folder through inotify to see a staged file that
 * is gone again when the write returns. Where a function returns base::Error, a false value means
 * success.
 */
#include "launcher/launcherupdates/channels.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>

#include "base/encoding.h"
#include "base/files.h"
#include "launcher/launcherupdates/publickey.h"
#include "testing/support/field_errors.h"
#include "testing/support/temp_dir.h"

namespace wl::launcherupdates {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Gives null when generation fails, so callers assert on the key before using it.
Key generate(const char* type) { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, type), &EVP_PKEY_free); }
// The bit count is read as a size_t from variable arguments; a plain int there would have the
// wrong type.
Key GenerateRsa() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}), &EVP_PKEY_free); }

std::string PublicPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), key);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own buffer, so the text is copied out before the BIO is freed.
  return std::string(data, static_cast<size_t>(n));
}

// A PEM block of any bytes.
std::string Pem(const char* type, const std::string& bytes) {
  // Needed for blocks that PEM_write_bio_PUBKEY can't produce, such as a key with extra bytes
  // behind it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio(bio.get(), type, "", reinterpret_cast<const unsigned char*>(bytes.data()),
                static_cast<long>(bytes.size()));
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string PublicDer(EVP_PKEY* key) {
  // Starting from null makes i2d_PUBKEY allocate the buffer, which then has to be released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// One pre-release version opens all three channels, whichever channel it belongs to itself. "dev"
// and "" are no versions and get stable alone, and names are matched by exact case.
TEST(Channels, OfferedByBuild) {
  struct Case {
    const char* version;
    std::vector<Channel> offered;
  } cases[] = {
      {"0.2.2", {"stable"}},
      {"0.3.0-alpha.1", {"stable", "beta", "alpha"}},
      {"1.0.0-beta.2", {"stable", "beta", "alpha"}},
      {"dev", {"stable"}},
      {"", {"stable"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OfferedChannels(c.version), c.offered) << c.version;
    EXPECT_FALSE(ChannelOffered(c.version, "Beta")) << c.version;
    EXPECT_FALSE(ChannelOffered(c.version, "nightly")) << c.version;
  }
}

TEST(PublicKey, AcceptsRawDerAndPemEd25519Only) {
  Key ed = generate("ED25519");
  ASSERT_TRUE(ed);
  std::string raw(32, '\0');
  size_t n = raw.size();
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(ed.get(), reinterpret_cast<unsigned char*>(raw.data()), &n), 1);

  // The three forms of one key must all come down to the same 32 bytes.
  for (const std::string& form : {raw, PublicDer(ed.get()), PublicPem(ed.get())}) {
    auto got = ParseEd25519PublicKey(form);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, raw);
  }
  // An X25519 public key is 32 bytes long as well, so its length can't give it away: the key type
  // stated in the encoding has to be checked.
  Key ec = generate("X25519");
  Key rsa = GenerateRsa();
  ASSERT_TRUE(ec && rsa);
  EXPECT_FALSE(ValidEd25519PublicKey(PublicPem(ec.get())));
  EXPECT_FALSE(ValidEd25519PublicKey(PublicPem(rsa.get())));
  EXPECT_FALSE(ValidEd25519PublicKey(std::string(31, 'k')));
  EXPECT_FALSE(ValidEd25519PublicKey("-----BEGIN PUBLIC KEY-----\nnot base64\n-----END PUBLIC KEY-----\n"));
  EXPECT_FALSE(ValidEd25519PublicKey(""));
  // A whole key followed by anything else is not a key file.
  const std::string der = PublicDer(ed.get());
  // The tail is tried as text, as a single zero byte and as a second complete key, both bare and
  // inside a PEM block.
  for (const std::string& trailing : {std::string("junk"), std::string(1, '\0'), der}) {
    EXPECT_FALSE(ValidEd25519PublicKey(der + trailing)) << trailing.size();
    EXPECT_FALSE(ValidEd25519PublicKey(Pem("PUBLIC KEY", der + trailing))) << trailing.size();
  }
}

// Spoils one value at a time, so each text points at the value that was refused. The base64 must
// be strict: a missing padding character or a leading newline is enough to fail.
TEST(EmbeddedConfig, ValidatesBothValues) {
  Key ed = generate("ED25519");
  ASSERT_TRUE(ed);
  const std::string pem = PublicPem(ed.get());
  const std::string key = base::Base64Encode(pem);
  const std::string url = "https://updates.example.test/api/launcher/v1/updates/stable";
  constexpr const char* kEmpty = "production Launcher update manifest and public key are not embedded";
  constexpr const char* kUrl = "embedded Launcher update manifest URL must be public HTTPS";
  constexpr const char* kKey =
      "embedded Launcher update public key must be standard base64 encoding of an Ed25519 public-key file";
  Key rsa = GenerateRsa();
  struct Case {
    std::string url, key;
    const char* want;  // nullptr: accepted
  } cases[] = {
      {url, key, nullptr},
      {"", key, kEmpty},
      {url, "", kEmpty},
      {"http://updates.example.test/api/launcher/v1/updates/stable", key, kUrl},
      {"https:///api/launcher/v1/updates/stable", key, kUrl},
      {"https://user@updates.example.test/api/launcher/v1/updates/stable", key, kUrl},
      {"not a url", key, kUrl},
      {url, key.substr(0, key.size() - 1), kKey},  // padding cut
      {url, base::Base64Encode(PublicPem(rsa.get())), kKey},
      {url, "\n" + key, kKey},
      {url, base::Base64Encode(PublicDer(ed.get()) + "junk"), kKey},
  };
  for (const auto& c : cases) {
    auto got = ConfiguredUpdates(c.url, c.key);
    if (!c.want) {
      ASSERT_TRUE(got) << got.error().Text();
      // What comes back is the PEM text that was encoded, not the raw key inside it.
      EXPECT_EQ(*got, pem);
    } else {
      ASSERT_FALSE(got) << c.url << " " << c.key;
      EXPECT_EQ(got.error().Text(), c.want) << c.url;
    }
  }
  // This build embeds nothing.
  auto embedded = EmbeddedConfig("1.0.0");
  ASSERT_FALSE(embedded);
  EXPECT_EQ(embedded.error().Text(), kEmpty);
}

TEST(StoredChannels, WritesCompactFileAtomically) {
  test::TempDir dir;
  // This folder does not exist yet: reading must treat that as nothing stored, and writing must
  // create it.
  const std::string folder = dir.path() + "/settings";
  const std::string path = folder + "/updates.json";
  auto prefs = StoredChannels(path);

  auto missing = prefs.read();
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_EQ(*missing, "");

  ASSERT_FALSE(prefs.write("beta"));
  auto bytes = base::ReadFile(path);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, R"({"channel":"beta"})");
  // Nothing but the finished file is left, so the staged file has been renamed or removed.
  EXPECT_EQ(test::FolderNames(folder), std::vector<std::string>{"updates.json"});
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  // The folder made by the write is open to its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto read = prefs.read();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "beta");
}

// Covers cut-off JSON, a channel that is a number, an array in place of the object, and text after
// a complete document.
TEST(StoredChannels, ReadErrors) {
  test::TempDir dir;
  const std::string path = dir.path() + "/updates.json";
  auto prefs = StoredChannels(path);
  for (const char* bad : {"{\"channel\":", "{\"channel\":7}", "[\"beta\"]", "{\"channel\":\"beta\"} x"}) {
    ASSERT_FALSE(base::WriteFileAtomic(path, bad));
    EXPECT_FALSE(prefs.read()) << bad;
  }
  // A folder in the file's place is an error for the read, unlike a missing file, and the write
  // can't replace it.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_FALSE(prefs.read());
  // The old content stays when the write fails.
  EXPECT_TRUE(prefs.write("beta"));
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

// The names of the files created in dir while fn runs, as the kernel saw
// them: a staged file exists only for the moment of the write.
std::vector<std::string> CreatedDuring(const std::string& dir, const std::function<void()>& fn) {
  // Non-blocking, so the loop below ends when the queue is empty instead of waiting for another
  // event.
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  // The watch is set before fn runs. IN_CREATE does not report a file renamed into place, so the
  // final name stays out of the result.
  EXPECT_GE(inotify_add_watch(fd, dir.c_str(), IN_CREATE), 0);
  fn();
  std::vector<std::string> names;
  // The buffer is read as inotify_event records, so it needs their alignment.
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      if (ev->len > 0) names.emplace_back(ev->name);
      // Records vary in size: len counts the name with its padding and is added to the fixed part
      // to reach the next one.
      p += sizeof(inotify_event) + ev->len;
    }
  }
  close(fd);
  return names;
}

TEST(StoredChannels, StagesHiddenAndRemovesStaleStagedFiles) {
  test::TempDir dir;
  const std::string path = dir.path() + "/updates.json";
  // What crashed writes left, beside files that are not the writer's own.
  for (const char* name : {".updates-AAAAAAAAAA", ".updates-BBBBBBBBBB", "updates.json.bak", ".other"}) {
    ASSERT_FALSE(base::WriteFileAtomic(dir.path() + "/" + name, "{}"));
  }
  auto prefs = StoredChannels(path);
  // The write is the first use of these preferences, so it triggers the cleanup as well as staging
  // its own file.
  std::vector<std::string> created = CreatedDuring(dir.path(), [&] { ASSERT_FALSE(prefs.write("beta")); });
  ASSERT_EQ(created.size(), 1u);
  EXPECT_TRUE(created[0].starts_with(".updates-")) << created[0];
  // The prefix has 9 characters and the random part 10, so the whole name is 19 long.
  EXPECT_EQ(created[0].size(), std::string(".updates-").size() + 10) << created[0];

  // Both stale files are gone, while ".other" and "updates.json.bak" stay because they lack the
  // prefix.
  EXPECT_EQ(test::FolderNames(dir.path()), (std::vector<std::string>{".other", "updates.json", "updates.json.bak"}));
}

// Puts something unusual at the path each time. The 5000 spaces exceed the 4096-byte limit, and a
// link is judged by its target: one to a regular file is read, one to a device is refused.
TEST(StoredChannels, ReadsOnlyASmallRegularFile) {
  test::TempDir dir;
  const std::string path = dir.path() + "/updates.json";
  const std::string elsewhere = dir.path() + "/elsewhere.json";
  ASSERT_FALSE(base::WriteFileAtomic(elsewhere, R"({"channel":"alpha"})"));
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;  // a part of the error's text; "" for success
  };
  const Case cases[] = {
      // A FIFO would block the open until a writer came.
      {"fifo", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
      {"device", [&] { std::filesystem::create_symlink("/dev/zero", path); }, "not a regular file"},
      {"folder", [&] { std::filesystem::create_directory(path); }, "not a regular file"},
      {"larger than a preference", [&] { ASSERT_FALSE(base::WriteFileAtomic(path, std::string(5000, ' '))); },
       "file too large"},
      {"link to a regular file", [&] { std::filesystem::create_symlink(elsewhere, path); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a link itself and not its target, so elsewhere.json is still there for the last
    // case.
    std::filesystem::remove_all(path);
    c.make();
    // Runs on a thread of its own so that a blocked open shows up as a timeout. The future's
    // destructor waits for that thread, so a stuck reader has to be released before the test can
    // end.
    auto read = std::async(std::launch::async, [&] { return StoredChannels(path).read(); });
    if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // Release a reader stuck in the open, so the test can end.
      close(open(path.c_str(), O_WRONLY | O_NONBLOCK));
      FAIL() << "the read waits";
    }
    auto got = read.get();
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, "alpha");
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Text().find(c.error), std::string::npos) << got.error().Text();
    }
  }
}

TEST(Refusals, PreparedOnceWithTheirTexts) {
  struct Case {
    const base::Error& err;
    const char* field;
    const char* message;
  } cases[] = {
      {ChannelRefusal(), "channel", "This Launcher build doesn’t offer that release channel."},
      {BusyRefusal(), "", "Another Launcher update action is still running. Try again when it finishes."},
      {NothingToDownloadRefusal(), "", "There’s no Launcher update to download. Check for updates again."},
      {NotDownloadedRefusal(), "", "The Launcher update isn’t downloaded yet. Download it first."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::FieldMessages(c.err), std::string(c.field) + "|" + c.message);
    // Wrapping adds context but must not hide which refusal it was, since callers tell them apart
    // with base::Is.
    EXPECT_TRUE(base::Is(base::Wrap(c.err, "set channel"), c.err));
  }
  // Two refusals must not pass for each other just because they are built alike.
  EXPECT_FALSE(base::Is(ChannelRefusal(), BusyRefusal()));
}

}  // namespace
}  // namespace wl::launcherupdates
