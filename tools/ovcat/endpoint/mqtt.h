// A device bridged to an MQTT broker: what the device says is published on TOPIC/rx, a message
// per unit (a line, a received chunk, or what came before a silence); what is published on
// TOPIC/tx is written to the device; TOPIC/status is a retained "online", and "offline" once
// ovcat ends or (the broker's last will) dies. While the broker cannot be reached, the units
// wait in a bounded spool and go out in order once it can. The broker's endpoint is
// MakeBrokerEndpoint's (endpoint_kinds.h).
#pragma once

#include <cstddef>
#include <string>

#include "channel.h"
#include "output.h"

namespace ovcat {

struct MqttOptions {
  Channel broker;                    // an mqtt:// or mqtts:// channel
  LineMode lines = LineMode::kNone;  // a message per line, its terminator left out
  double frame_gap = 0;  // without lines: seconds of silence that end a message; 0: a chunk
  int qos = 1;
  std::size_t spool = 16u << 20;  // bytes of messages held while they cannot go out
  bool hold_source = false;       // the device side can wait (a file): it is held, never dropped
  std::string cafile;             // mqtts://: the certificate authorities to trust
  std::string password;           // empty: none
  double connect_timeout = 0;     // seconds the first connection may take; 0: tried for ever
};

// Whether this ovcat was built with MQTT.
bool MqttBuiltIn();

}  // namespace ovcat
