// ovcat built without libmosquitto: an mqtt:// channel is refused before anything starts.
#include "mqtt.h"

namespace ovcat {

bool MqttBuiltIn() { return false; }

GatewayMaker MqttGateway(const MqttOptions&) { return nullptr; }

}  // namespace ovcat
