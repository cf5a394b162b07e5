#include "launcher/remotedeployment/tunnel.h"

namespace wl::remotedeployment {

base::Result<base::Fd> ListenLoopback() { return base::Fail("tunnel: not built yet"); }
bool Answers(Connection&, std::chrono::milliseconds) { return true; }
std::shared_ptr<SshTunnel> SshTunnel::New(base::Fd, std::unique_ptr<Connection>, TunnelOptions) { return nullptr; }
SshTunnel::~SshTunnel() = default;
void SshTunnel::Serve() {}
std::string SshTunnel::Address() const { return ""; }
std::shared_ptr<Connection> SshTunnel::Current() const { return nullptr; }
void SshTunnel::Drop(const Connection*) {}
void SshTunnel::Close() {}

}  // namespace wl::remotedeployment
