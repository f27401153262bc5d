// The exported serial control calls. They reach the port a host hands them, so they trust only
// what the slots promise: GetType 0 is a SerialPort (CreatePortInstance makes no other kind 0,
// and MySocket, the one other IPort of the library, cannot be passed as one).
#include <ovcomm/SerialControl.h>

#include "ports/SerialPort.h"

namespace {

using Orvanta::OvComm::IPort;
using Orvanta::OvComm::SerialPort;

constexpr int kInvalidParameter = 87;

SerialPort* SerialOf(IPort* port) {
  if (port == nullptr || port->GetType() != 0) return nullptr;
  return static_cast<SerialPort*>(port);
}

}  // namespace

extern "C" OVCOMM_API int GetSerialQueued(IPort* port, unsigned int* count) {
  SerialPort* serial = SerialOf(port);
  if (serial == nullptr || count == nullptr) return kInvalidParameter;
  std::uint32_t queued = 0;
  const int error = serial->Queued(&queued);
  if (error == 0) *count = queued;
  return error;
}
