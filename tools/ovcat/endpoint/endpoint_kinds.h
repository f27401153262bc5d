// What the endpoints of each channel kind share, and the maker of each kind: OpenEndpoint's
// switch calls them, and nothing else does.
#pragma once

#include <memory>
#include <string>

#include "endpoint.h"
#include "errors.h"
#include "session.h"

namespace ovcat {

class EndpointBase : public Endpoint {
 protected:
  EndpointBase(const Channel& channel, const EndpointContext& context)
      : channel_(channel), c_(context) {}

  // "CHANNEL: text" on standard error, unless --quiet.
  void Status(const std::string& text) { c_.out.Status(channel_.text + ": " + text); }
  // "CHANNEL: text", always shown.
  void Error(const std::string& text) { c_.out.Error(channel_.text + ": " + text); }
  // "CHANNEL: WHAT failed: N words".
  void Failed(const std::string& what, int code) {
    Error(what + " failed: " + DescribeError(code));
  }
  bool Stopped() {
    return c_.hub.Locked([this] { return c_.hub.stop; });
  }
  // The name of a peer in messages: "connection N (address)" for a server's client, with the
  // bridge's side letter before it; the side letter alone, or nothing, for the only peer.
  std::string PeerName(int id, const std::string& address) const {
    std::string name = c_.side != 0 ? std::string(1, c_.side) : std::string();
    if (id > 0)
      name += (name.empty() ? "" : " ") + std::string("connection ") + std::to_string(id) + " (" +
              address + ")";
    return name;
  }

  Channel channel_;
  EndpointContext c_;
};

std::unique_ptr<Endpoint> MakeFileEndpoint(const Channel& channel, const EndpointContext& context);
std::unique_ptr<Endpoint> MakeSerialEndpoint(const Channel& channel,
                                             const EndpointContext& context);
// tcp: and udp:
std::unique_ptr<Endpoint> MakeClientEndpoint(const Channel& channel,
                                             const EndpointContext& context);
std::unique_ptr<Endpoint> MakeTcpServerEndpoint(const Channel& channel,
                                                const EndpointContext& context);
// rfc2217-listen:
std::unique_ptr<Endpoint> MakeRfc2217ServerEndpoint(const Channel& channel,
                                                    const EndpointContext& context);
std::unique_ptr<Endpoint> MakeUdpServerEndpoint(const Channel& channel,
                                                const EndpointContext& context);
// mqtt:// and mqtts://; in a build without MQTT, none.
std::unique_ptr<Endpoint> MakeBrokerEndpoint(const Channel& channel,
                                             const EndpointContext& context);
// pty:[PATH]
std::unique_ptr<Endpoint> MakePtyEndpoint(const Channel& channel, const EndpointContext& context);
// rfc2217:HOST:PORT[:BAUD[:FRAME[:FLOW]]]
std::unique_ptr<Endpoint> MakeRfc2217ClientEndpoint(const Channel& channel,
                                                    const EndpointContext& context);

}  // namespace ovcat
