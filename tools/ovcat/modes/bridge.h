// Two channels joined both ways: what side A receives goes to every client of side B, and
// what B's clients send goes to A. A listening side has a bounded queue and a sending thread
// for each client, so that a client that does not read loses its oldest data (or is dropped)
// instead of holding back A or the other clients; a side with one peer (tcp:, udp:,
// udp-listen:, com:) is written as fast as it takes the data, and holds the other side back
// through the library's receive bound when it cannot. The second side may instead be a broker's
// topic, and then the first may be a file: replay too.
#pragma once

#include <cstddef>
#include <string>

#include "channel.h"
#include "endpoint.h"
#include "faults.h"
#include "mqtt.h"
#include "session.h"

namespace ovcat {

enum class Writers { kAll, kFirst, kNone };    // which of B's clients may write to A
enum class SlowClient { kDropOldest, kDrop };  // what a full client queue costs

struct BridgeSettings {
  // base.channel is side A; --record keeps what A sent; base.faults go into what A sends
  // towards B.
  Settings base;
  Channel b;
  Writers writers = Writers::kAll;
  SlowClient slow_client = SlowClient::kDropOldest;
  std::size_t queue = 1 << 20;  // bytes a client's queue holds
  MqttOptions mqtt;             // B when it is a broker's topic (mqtt://)
};

int RunBridge(const BridgeSettings& settings);

// A change to a serial line as the monitor and the conversation show it: each setting asked
// for, with what is in force after when that differs (and is known); empty for a change that asks
// nothing (a client asking what is in force).
std::string DescribeLine(const LineControl& change, const LineState& state, bool known);

}  // namespace ovcat
