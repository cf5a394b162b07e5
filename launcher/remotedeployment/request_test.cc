#include "launcher/remotedeployment/request.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>
#include <string>

#include "common/formerrors/formerrors.h"
#include "launcher/remotedeployment/key_opener_for_test.h"
#include "testing/support/field_errors.h"

namespace wl::remotedeployment {
namespace {

using namespace std::literals;

constexpr std::string_view kAddressMessage = "address|Enter an IP address or hostname, without a URL or port.";
constexpr std::string_view kPortMessage = "port|Enter a port between 1 and 65535.";
constexpr std::string_view kUserMessage = "user|Enter the user you sign in as over SSH.";

Request PasswordRequest() {
  return Request{.address = "192.0.2.10", .port = "22", .user = "admin", .method = "password", .password = "pw"};
}

using testing::PlainKey;
using testing::ProtectedKey;

struct Case {
  std::string name;
  std::function<void(Request&)> change;
  // The entries as "field|message" lines; empty when the request is valid.
  std::string errors;
  // What the normalised request holds, checked when it is valid.
  std::function<void(const Request&)> check = [](const Request&) {};
};

std::string Lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (std::string_view l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

TEST(Validate, Rules) {
  const std::string line_break_sudo = "sudoPassword|The sudo password must not contain a line break.";
  const Case cases[] = {
      {"empty request: four entries in the form's order", [](Request& r) { r = Request{}; },
       Lines({kAddressMessage, kPortMessage, kUserMessage, "method|Choose an SSH key or password."})},
      {"host with a port", [](Request& r) { r.address = "host.example:22"; }, std::string(kAddressMessage)},
      {"IPv6 loopback", [](Request& r) { r.address = " ::1 "; }, "",
       [](const Request& r) { EXPECT_EQ(Endpoint(r), "[::1]:22"); }},
      {"IPv4-mapped IPv6", [](Request& r) { r.address = "::ffff:192.0.2.1"; }, ""},
      {"IPv6 in brackets", [](Request& r) { r.address = "[::1]"; }, std::string(kAddressMessage)},
      {"IPv6 with a zone", [](Request& r) { r.address = "fe80::1%eth0"; }, std::string(kAddressMessage)},
      {"URL", [](Request& r) { r.address = "ssh://host"; }, std::string(kAddressMessage)},
      {"user in front", [](Request& r) { r.address = "root@host"; }, std::string(kAddressMessage)},
      {"backslash", [](Request& r) { r.address = "host\\x"; }, std::string(kAddressMessage)},
      {"blank inside", [](Request& r) { r.address = "my host"; }, std::string(kAddressMessage)},
      {"no-break space inside", [](Request& r) { r.address = "my\u00a0host"; }, std::string(kAddressMessage)},
      {"NUL inside", [](Request& r) { r.address = "host\0.evil"s; }, std::string(kAddressMessage)},
      {"escape character", [](Request& r) { r.address = "host\x1b"; }, std::string(kAddressMessage)},
      {"ideographic spaces around", [](Request& r) { r.address = "\u3000server.example\u2003"; }, "",
       [](const Request& r) { EXPECT_EQ(r.address, "server.example"); }},
      {"blank address", [](Request& r) { r.address = " \t"; }, std::string(kAddressMessage)},
      {"address of 253 bytes", [](Request& r) { r.address = std::string(253, 'a'); }, ""},
      {"address beyond 253 bytes", [](Request& r) { r.address = std::string(254, 'a'); }, std::string(kAddressMessage)},
      {"user of 255 bytes", [](Request& r) { r.user = std::string(255, 'u'); }, ""},
      {"user beyond 255 bytes", [](Request& r) { r.user = std::string(256, 'u'); }, std::string(kUserMessage)},
      {"port 0", [](Request& r) { r.port = "0"; }, std::string(kPortMessage)},
      {"port 65536", [](Request& r) { r.port = "65536"; }, std::string(kPortMessage)},
      {"port beyond any integer", [](Request& r) { r.port = "99999999999999999999999"; }, std::string(kPortMessage)},
      {"port with a letter", [](Request& r) { r.port = "22a"; }, std::string(kPortMessage)},
      {"negative port", [](Request& r) { r.port = "-22"; }, std::string(kPortMessage)},
      {"sign alone", [](Request& r) { r.port = "+"; }, std::string(kPortMessage)},
      {"empty port", [](Request& r) { r.port = ""; }, std::string(kPortMessage)},
      {"port 65535", [](Request& r) { r.port = "65535"; }, "",
       [](const Request& r) { EXPECT_EQ(r.port, "65535"); }},
      {"port 1 with blanks", [](Request& r) { r.port = " 1 "; }, "", [](const Request& r) { EXPECT_EQ(r.port, "1"); }},
      {"port 022", [](Request& r) { r.port = " 022 "; }, "", [](const Request& r) { EXPECT_EQ(r.port, "22"); }},
      {"port +22", [](Request& r) { r.port = "+22"; }, "", [](const Request& r) { EXPECT_EQ(r.port, "22"); }},
      {"user with a blank inside", [](Request& r) { r.user = "ad min"; }, std::string(kUserMessage)},
      {"user with a line break", [](Request& r) { r.user = "admin\nroot"; }, std::string(kUserMessage)},
      {"user with a NUL", [](Request& r) { r.user = "admin\0root"s; }, std::string(kUserMessage)},
      {"user with DEL", [](Request& r) { r.user = "admin\x7f"; }, std::string(kUserMessage)},
      {"empty user", [](Request& r) { r.user = ""; }, std::string(kUserMessage)},
      {"user that reads as an option", [](Request& r) { r.user = " -oProxyCommand=id"; }, std::string(kUserMessage)},
      {"user with a hyphen inside", [](Request& r) { r.user = "deploy-bot"; }, ""},
      // A quote is no white space: the name travels to SSH as data, never
      // through a shell.
      {"user with quotes", [](Request& r) { r.user = "o'brien\""; }, "",
       [](const Request& r) { EXPECT_EQ(r.user, "o'brien\""); }},
      {"user with blanks around", [](Request& r) { r.user = "  admin "; }, "",
       [](const Request& r) { EXPECT_EQ(r.user, "admin"); }},
      {"method with a capital letter, key rules not run",
       [](Request& r) {
         r.method = "Key";
         r.private_key = "";
       },
       "method|Choose an SSH key or password."},
      {"password method without a password", [](Request& r) { r.password = ""; }, "password|Enter your SSH password."},
      {"password of blanks counts as given", [](Request& r) { r.password = "   "; }, "",
       [](const Request& r) { EXPECT_EQ(r.password, "   "); }},
      {"password method drops the key",
       [](Request& r) {
         r.private_key = "key text";
         r.passphrase = "pp";
       },
       "",
       [](const Request& r) {
         EXPECT_EQ(r.private_key, "");
         EXPECT_EQ(r.passphrase, "");
       }},
      {"key method without a key",
       [](Request& r) {
         r.method = "key";
         r.private_key = " \n";
       },
       "privateKey|Choose or paste your private SSH key."},
      {"key method drops the password",
       [](Request& r) {
         r.method = "key";
         r.private_key = PlainKey();
       },
       "", [](const Request& r) { EXPECT_EQ(r.password, ""); }},
      {"protected key without its passphrase",
       [](Request& r) {
         r.method = "key";
         r.private_key = ProtectedKey();
       },
       "passphrase|The private key could not be opened. Check the key and its passphrase."},
      {"protected key with a wrong passphrase",
       [](Request& r) {
         r.method = "key";
         r.private_key = ProtectedKey();
         r.passphrase = "wrong";
       },
       "passphrase|The private key could not be opened. Check the key and its passphrase."},
      {"protected key with its passphrase",
       [](Request& r) {
         r.method = "key";
         r.private_key = ProtectedKey();
         r.passphrase = "open sesame";
       },
       "", [](const Request& r) { EXPECT_EQ(r.passphrase, "open sesame"); }},
      {"garbage key",
       [](Request& r) {
         r.method = "key";
         r.private_key = "-----BEGIN OPENSSH PRIVATE KEY-----\ngarbage\n-----END OPENSSH PRIVATE KEY-----\n";
       },
       "privateKey|The private key could not be opened. Check the key and its passphrase."},
      {"sudo password with a line feed", [](Request& r) { r.sudo_password = "pw\nrm -rf /"; }, line_break_sudo},
      {"sudo password with a carriage return", [](Request& r) { r.sudo_password = "pw\r"; }, line_break_sudo},
      {"sudo password with blanks around", [](Request& r) { r.sudo_password = " pw "; }, "",
       [](const Request& r) { EXPECT_EQ(r.sudo_password, " pw "); }},
      {"several rules at once",
       [](Request& r) {
         r.address = "a b";
         r.user = "";
         r.password = "";
         r.sudo_password = "\n";
       },
       Lines({kAddressMessage, kUserMessage, "password|Enter your SSH password.", line_break_sudo})},
  };
  const KeyOpener open_key = testing::SshKeygenOpener();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = PasswordRequest();
    c.change(r);
    base::Result<Request> got = Validate(r, open_key);
    if (c.errors.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      c.check(*got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(test::FieldMessages(got.error()), c.errors);
    }
  }
}

TEST(Validate, KeepsWhatItDoesNotJudge) {
  Request r = PasswordRequest();
  r.dedicated = true;
  r.sudo_password = "sudo pw";
  base::Result<Request> got = Validate(r, testing::SshKeygenOpener());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, r);
}

TEST(Request, Endpoint) {
  EXPECT_EQ(Endpoint({.address = "192.0.2.10", .port = "22"}), "192.0.2.10:22");
  EXPECT_EQ(Endpoint({.address = "2001:db8::5", .port = "2222"}), "[2001:db8::5]:2222");
  EXPECT_EQ(Endpoint({.address = "host.example", .port = "2200"}), "host.example:2200");
}

// Every spelling of one server is one endpoint, from the address and port
// alone; the numeric forms that the resolver reads but inet_pton does not
// are no endpoint at all (Validate refuses them on "address").
TEST(Request, CanonicalEndpointOfEverySpelling) {
  struct Case {
    std::string address, port;
    std::optional<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1", "23617", "127.0.0.1:23617"},
           {" 127.0.0.1 ", " 023617 ", "127.0.0.1:23617"},
           {"127.0.0.1", "+23617", "127.0.0.1:23617"},
           {"::ffff:127.0.0.1", "22", "127.0.0.1:22"},
           {"::FFFF:7f00:1", "22", "127.0.0.1:22"},
           {"127.0.0.1.", "22", "127.0.0.1:22"},
           {"LOCALHOST", "22", "localhost:22"},
           {"Host.Example.", "22", "host.example:22"},
           {"2001:DB8:0:0:0:0:0:5", "2222", "[2001:db8::5]:2222"},
           {"0:0:0:0:0:0:0:1", "22", "[::1]:22"},
           {"127.000.000.001", "22", std::nullopt},
           {"127.1", "22", std::nullopt},
           {"0x7f.1", "22", std::nullopt},
           {"0x7f000001", "22", std::nullopt},
           {"2130706433", "22", std::nullopt},
           {"017700000001", "22", std::nullopt},
           {"127.1.", "22", std::nullopt},
           {".", "22", std::nullopt},
           {"", "22", std::nullopt},
           {"127.0.0.1", "", std::nullopt},
           {"127.0.0.1", "65536", std::nullopt},
           {"[::1]", "22", std::nullopt},
       }) {
    SCOPED_TRACE(c.address + " " + c.port);
    EXPECT_EQ(CanonicalEndpoint(c.address, c.port), c.want);
    Request r = PasswordRequest();
    r.address = c.address;
    r.port = c.port;
    // Secrets and the other fields play no part.
    r.password.clear();
    EXPECT_EQ(CanonicalEndpoint(r), c.want);
    base::Result<Request> valid = Validate(r, testing::SshKeygenOpener());
    const std::string errors = valid ? "" : wl::test::FieldMessages(valid.error());
    EXPECT_EQ(errors.find("address|") == std::string::npos && errors.find("port|") == std::string::npos,
              c.want.has_value())
        << errors;
  }
  EXPECT_EQ(CanonicalEndpointText("[::FFFF:127.0.0.1]:022"), "127.0.0.1:22");
  EXPECT_EQ(CanonicalEndpointText("LocalHost:22"), "localhost:22");
  EXPECT_EQ(CanonicalEndpointText("::1:22"), std::nullopt);
  EXPECT_EQ(CanonicalEndpointText("127.1:22"), std::nullopt);
}

TEST(Request, JsonKeysInOrder) {
  Request r{.address = "h", .port = "22", .user = "u", .method = "key", .private_key = "k", .passphrase = "p",
            .password = "w", .sudo_password = "s", .dedicated = true};
  EXPECT_EQ(base::Dump(shell::ToJson<Request, base::OrderedJson>(r)),
            R"({"address":"h","port":"22","user":"u","method":"key","privateKey":"k","passphrase":"p",)"
            R"("password":"w","sudoPassword":"s","dedicated":true})");
  base::Result<Request> back = shell::FromJson<Request>(shell::ToJson(r), "request");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

TEST(Together, MergesByPriority) {
  auto list = [](std::initializer_list<formerrors::FieldError> entries) {
    formerrors::List l;
    for (const auto& e : entries) l.Add(e.field, e.message);
    return l.ToError();
  };
  EXPECT_EQ(test::FieldMessages(Together({list({{"passphrase", "A"}}), list({{"passphrase", "B"}, {"user", "C"}}),
                                          base::Error()})),
            "passphrase|A\nuser|C");
  EXPECT_EQ(test::FieldMessages(Together({list({{"", "one"}}), list({{"", "two"}})})), "|one\n|two");

  base::Error plain = base::New("disk full");
  base::Error wrapped = base::Wrap(list({{"user", "D"}}), "check");
  EXPECT_EQ(Together({list({{"user", "C"}}), plain}), plain);
  // A list found through wrapping still counts as a list.
  EXPECT_EQ(test::FieldMessages(Together({wrapped, list({{"user", "E"}, {"port", "F"}})})), "user|D\nport|F");
  EXPECT_FALSE(Together({base::Error(), base::Error()}));
  EXPECT_FALSE(Together({}));
}

}  // namespace
}  // namespace wl::remotedeployment
