// The server test host of scripts/testbed/server.sh, as the tests see it: a
// Linux server with real systemd, Docker, sudo and sshd in a container of its
// own, reached over SSH through a relay on this machine's loopback. It reads
// the state the script wrote and drives the script's controls.
//
// Tests that use it carry the ctest label "server", need the fixture
// "server" and hold the resource lock "server"; each test program starts
// with Server::Reset() so that it does not depend on what ran before.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/remotedeployment/request.h"
#include "launcher/remotedeployment/ssh_connection.h"

namespace wl::remotedeployment::test {

// The server's users: root signs in with the client key; kServerSudoUser
// with its password, and sudo asks for that password; kServerNopwUser with
// the client key, and sudo asks for none.
inline constexpr std::string_view kServerRoot = "root";
inline constexpr std::string_view kServerSudoUser = "wts-sudo";
inline constexpr std::string_view kServerNopwUser = "wts-nopw";

// The server's own loopback port that the launcher's Wintrope container
// publishes.
inline constexpr std::string_view kServerWintropePort = "8787";

// A command's end inside the server.
struct ServerExec {
  std::string output;  // standard output
  std::string errors;  // standard error
  int status = -1;     // exit status; -1 when a signal ended it
};

// The launcher log, for waiting on a step of a setup on the server.
// Thread-safe.
class LogWatch {
 public:
  void Add(std::string_view line);
  // Waits until a line from offset on holds text; its index, or -1 after
  // limit (the test fails).
  int Await(size_t offset, std::string_view text, std::chrono::seconds limit = std::chrono::seconds(180));
  size_t Size();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A failure to read the fixture or to run a control fails the running test.
class Server {
 public:
  // The relay's port on this machine's 127.0.0.1.
  static std::string Port();
  static std::string ClientKey();
  static std::string Password(std::string_view user);
  // A request for user: the key for root and kServerNopwUser, the password
  // for kServerSudoUser (its sudo password is left empty).
  static Request RequestFor(std::string_view user);
  // The server's host key of that type ("ed25519", "rsa"); sshd offers both.
  static PublicKey HostKey(std::string_view type = "ed25519");
  // A host-key callback that accepts only the server's keys.
  static HostKeyCallback TrustServer();
  // A host-trust file's text that trusts the server's ed25519 key at the
  // relay's endpoint, as a confirmed server has it.
  static std::string TrustFileText();

  // A test image by name, as the server's registry serves it
  // ("127.0.0.1:5000/wintrope/headless@sha256:..."), and its image ID. The
  // names: "healthy" (serves HTTP on 8080, with a health check, and has
  // /bin/bash for terminals), "next" (the same under another image ID),
  // "unhealthy" (its health check never passes), "exits" (ends at once with
  // status 3). None of them is on the server's engine after Reset: a setup
  // pulls them by digest.
  static std::string Image(std::string_view name);
  static std::string ImageId(std::string_view name);
  // The machine id that Reset restores (32 lower-case hex digits).
  static std::string MachineId();

  // Runs command by sh as root inside the server, input on its standard
  // input.
  static ServerExec Exec(std::string_view command, std::string_view input = {});
  // Exec that must end with status 0; its standard output.
  static std::string MustExec(std::string_view command);
  // The log of the sshd that serves the relay's connections (all of them).
  static std::string SshdLog();

  // The relay: StopRelay refuses new connections (open ones stay),
  // StartRelay accepts again; Pause stops (SIGSTOP) every process that serves
  // a connection, so the server hangs with TCP open, and Resume continues
  // them; Cut kills them, so the connections drop.
  static void StopRelay();
  static void StartRelay();
  static void Pause();
  static void Resume();
  static void Cut();
  // How many connections the relay accepted since the server came up.
  static int Accepted();

  // The docker client in front on the server: the version shim (the engine
  // reads as 28.0.0) or the real client (the engine's own 20.10 version).
  static void Shim(bool on);
  // Writes /etc/os-release for id and version ("ubuntu", "24.04"); the
  // codename follows from them unless given.
  static void OsRelease(std::string_view id, std::string_view version, std::string_view codename = {});
  // Writes /etc/machine-id as given, valid or not.
  static void SetMachineId(std::string_view text);
  // What "cloud-init status --wait" answers: an exit status ("0", "1", "2"),
  // or "hold" to keep it waiting until the next call.
  static void CloudInit(std::string_view answer);

  // The server's sshd gets new host keys, or its own back; the connections
  // made after see them.
  static void ChangeHostKey();
  static void RestoreHostKey();
  // Makes the server one a cloud provider created: root signs in with the
  // public key line login_key alone, and the sshd's only host key is the
  // Ed25519 private key text, as the server's cloud-init makes it. Reset
  // puts the server's own keys back.
  static void MakeCreated(std::string_view login_key, std::string_view host_private_key);
  // The tunnel tests' service (testdata/tunnel_service.py) on the server's
  // own 127.0.0.1:8787, or nothing listening there.
  static void StartTunnelService();
  static void StopTunnelService();

  // Puts the server back as it came up: the relay's connections cut and the
  // relay accepting; its own host keys and no tunnel test service; every
  // setup unit stopped and its failure forgotten; every container, volume
  // and image of the engine removed; /var/lib/wintrope* removed; os-release
  // (Ubuntu 24.04), the machine id, the shim and cloud-init ("0") restored.
  static void Reset();

  // Runs server.sh with the arguments, input on its standard input.
  static void Control(const std::vector<std::string>& args, std::string_view input = {});
};

}  // namespace wl::remotedeployment::test
