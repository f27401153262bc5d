// ovcat built without libmosquitto: an mqtt:// channel is refused before anything starts.
#include "endpoint_kinds.h"
#include "mqtt.h"

namespace ovcat {

bool MqttBuiltIn() { return false; }

std::unique_ptr<Endpoint> MakeBrokerEndpoint(const Channel&, const EndpointContext&) {
  return nullptr;
}

}  // namespace ovcat
