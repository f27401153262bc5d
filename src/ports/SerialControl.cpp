// The exported serial control calls. They reach the port a host hands them, so they trust only
// what the slots promise: GetType 0 is a SerialPort (CreatePortInstance makes no other kind 0,
// and MySocket, the one other IPort of the library, cannot be passed as one).
#include <ovcomm/SerialControl.h>

#include "platform/errors.h"
#include "ports/SerialPort.h"

static_assert(OVCOMM_PURGE_TX == Orvanta::OvComm::platform::kSerialPurgeTx &&
                  OVCOMM_PURGE_RX == Orvanta::OvComm::platform::kSerialPurgeRx,
              "the purge bits are the platform's");

namespace {

using Orvanta::OvComm::IPort;
using Orvanta::OvComm::kErrInvalidParameter;
using Orvanta::OvComm::SerialPort;

// Returns null for a null port or a nonzero type, and each exported call turns that into
// kErrInvalidParameter. The static cast checks nothing at run time, so the type test must come
// first.
SerialPort* SerialOf(IPort* port) {
  if (port == nullptr || port->GetType() != 0) return nullptr;
  return static_cast<SerialPort*>(port);
}

}  // namespace

extern "C" OVCOMM_API int GetSerialQueued(IPort* port, unsigned int* count) {
  SerialPort* serial = SerialOf(port);
  if (serial == nullptr || count == nullptr) return kErrInvalidParameter;
  // The result goes through a local, so the caller's count is written only on success and keeps
  // its old value on an error.
  std::uint32_t queued = 0;
  const int error = serial->Queued(&queued);
  if (error == 0) *count = queued;
  return error;
}

extern "C" OVCOMM_API int SetSerialDtr(IPort* port, int on) {
  SerialPort* serial = SerialOf(port);
  if (serial == nullptr) return kErrInvalidParameter;
  return serial->SetControlLine(Orvanta::OvComm::platform::kSerialDtr, on != 0);
}

extern "C" OVCOMM_API int SetSerialRts(IPort* port, int on) {
  SerialPort* serial = SerialOf(port);
  if (serial == nullptr) return kErrInvalidParameter;
  return serial->SetControlLine(Orvanta::OvComm::platform::kSerialRts, on != 0);
}

extern "C" OVCOMM_API int SendSerialBreak(IPort* port, unsigned int milliseconds) {
  SerialPort* serial = SerialOf(port);
  if (serial == nullptr) return kErrInvalidParameter;
  // Blocks the caller: SendBreak sleeps between setting and clearing the break, so 250 holds this
  // call for at least 250 ms once the break is set.
  return serial->SendBreak(milliseconds);
}

extern "C" OVCOMM_API int GetSerialModemStatus(IPort* port, unsigned int* status) {
  SerialPort* serial = SerialOf(port);
  if (serial == nullptr || status == nullptr) return kErrInvalidParameter;
  std::uint32_t bits = 0;
  const int error = serial->ModemStatus(&bits);
  if (error == 0) *status = bits;
  return error;
}

extern "C" OVCOMM_API int SetSerialFlowControl(IPort* port, int flow) {
  SerialPort* serial = SerialOf(port);
  if (serial == nullptr) return kErrInvalidParameter;
  // SetFlowControl checks the range before its cast to SerialFlow: 0 to 2 pass, while -1 or 3
  // gives kErrInvalidParameter.
  return serial->SetFlowControl(flow);
}

extern "C" OVCOMM_API int SetSerialBaudRate(IPort* port, int baud) {
  SerialPort* serial = SerialOf(port);
  if (serial == nullptr) return kErrInvalidParameter;
  // SetRate returns an error number where SetBaud would throw, and it leaves the port's stored
  // baudRate_ unchanged.
  return serial->SetRate(baud);
}

extern "C" OVCOMM_API int SetSerialLowLatency(IPort* port, int on) {
  SerialPort* serial = SerialOf(port);
  if (serial == nullptr) return kErrInvalidParameter;
  // On Windows an open port always answers kErrRequestNotSupported here, whichever way on is set.
  return serial->SetLowLatency(on != 0);
}

extern "C" OVCOMM_API int SetSerialFraming(IPort* port, int dataBits, int parity, int stopBits) {
  SerialPort* serial = SerialOf(port);
  if (serial == nullptr) return kErrInvalidParameter;
  return serial->SetFraming(dataBits, parity, stopBits);
}

extern "C" OVCOMM_API int SetSerialBreak(IPort* port, int on) {
  SerialPort* serial = SerialOf(port);
  if (serial == nullptr) return kErrInvalidParameter;
  return serial->SetBreak(on != 0);
}

extern "C" OVCOMM_API int PurgeSerial(IPort* port, int which) {
  SerialPort* serial = SerialOf(port);
  if (serial == nullptr) return kErrInvalidParameter;
  return serial->Purge(which);
}
