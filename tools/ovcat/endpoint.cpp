/*
 * Picks an endpoint by the channel's kind: kTcpListen and kMqtt reach a maker, the other kinds
 * give null, so a caller must check the result.
 */
#include "endpoint.h"

#include "endpoint_kinds.h"

namespace ovcat {

std::unique_ptr<Endpoint> OpenEndpoint(const Channel& channel, const EndpointContext& context) {
  switch (channel.kind) {
    case ChannelKind::kFile:
      return nullptr;

    case ChannelKind::kSerial:
      return nullptr;

    case ChannelKind::kTcp:
      return nullptr;

    case ChannelKind::kUdp:
      return nullptr;

    case ChannelKind::kTcpListen:
      return MakeTcpServerEndpoint(channel, context);

    case ChannelKind::kUdpListen:
      return nullptr;

    case ChannelKind::kMqtt:
      return MakeBrokerEndpoint(channel, context);
  }
  (void)context;
  // kPty, kRfc2217 and kRfc2217Listen have no case and end here.
  return nullptr;
}

}  // namespace ovcat
