/*
 * Turns a parsed channel into its endpoint by handing channel and context unchanged to the maker
 * for its kind; the caller owns the result.
 */
#include "endpoint.h"

#include "endpoint_kinds.h"

namespace ovcat {

std::unique_ptr<Endpoint> OpenEndpoint(const Channel& channel, const EndpointContext& context) {
  switch (channel.kind) {
    case ChannelKind::kFile:
      return MakeFileEndpoint(channel, context);

    case ChannelKind::kSerial:
      return MakeSerialEndpoint(channel, context);

    case ChannelKind::kTcp:
      return MakeClientEndpoint(channel, context);

    case ChannelKind::kUdp:
      return MakeClientEndpoint(channel, context);

    case ChannelKind::kTcpListen:
      return MakeTcpServerEndpoint(channel, context);

    case ChannelKind::kRfc2217Listen:
      return MakeRfc2217ServerEndpoint(channel, context);

    case ChannelKind::kUdpListen:
      return MakeUdpServerEndpoint(channel, context);

    case ChannelKind::kMqtt:
      return MakeBrokerEndpoint(channel, context);

    case ChannelKind::kPty:
      return MakePtyEndpoint(channel, context);

    case ChannelKind::kRfc2217:
      return MakeRfc2217ClientEndpoint(channel, context);
  }
  (void)context;
  // Every ChannelKind has a case that returns, so only a value outside the enum gets here; a kind
  // added without a case would give null.
  return nullptr;
}

}  // namespace ovcat
