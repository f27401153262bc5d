#include "ports/entry.h"

#include <ovcomm/IPort.h>

#include <new>
#include <stdexcept>

#include "platform/errors.h"
#include "ports/SerialPort.h"
#include "ports/VirtualPort.h"

namespace Orvanta::OvComm {

namespace {

// Not owned: the host owns every port it receives. A plain word, like the entry points, meant
// for the host's own thread.
IPort* currentPort = nullptr;

// Why this thread's last CreatePortInstance failed, 0 after one that succeeded. Per thread:
// hosts that open ports from several threads each read their own.
thread_local int lastPortOpenError = 0;

// The reason a port's failed Open recorded, found from its kind as Destroy finds the object.
int OpenErrorOf(IPort* port, int result) {
  int error = 0;
  switch (port->GetType()) {
    case 0:
      error = static_cast<SerialPort*>(port)->OpenError();
      break;
    case 3:
      error = static_cast<VirtualPort*>(port)->OpenError();
      break;
    default:
      break;
  }
  // A configuration step is reported by its own number; a reason is never 0.
  if (error == 0) error = result > 4 ? result : kErrGenFailure;
  return error;
}

// IPort has no destructor slot, so the concrete object is found from its kind. SerialPort is
// destroyed through its own destructor and storage released separately: it is not final, and a
// delete expression on it draws the warning about a non-virtual destructor.
// Returns false for an object this library did not make, which is left alone.
bool Destroy(IPort* port) {
  switch (port->GetType()) {
    case 0: {
      SerialPort* serial = static_cast<SerialPort*>(port);
      serial->~SerialPort();
      ::operator delete(serial);
      return true;
    }
    case 3:
      delete static_cast<VirtualPort*>(port);
      return true;
    default:
      return false;
  }
}

IPort* Make(PortKind kind) {
  switch (kind) {
    case 0:
    case 1:
      return new (std::nothrow) SerialPort();
    case 3:
      return new (std::nothrow) VirtualPort();
    default:
      return nullptr;
  }
}

}  // namespace

IPort* CurrentPort() { return currentPort; }

}  // namespace Orvanta::OvComm

using Orvanta::OvComm::IPort;
using Orvanta::OvComm::PortKind;

// No exception may leave these functions but SetBaud's configuration error: a host built by
// another compiler cannot catch them.
extern "C" OVCOMM_API int CreatePortInstance(PortKind kind, void* parameter, IPort** out) {
  namespace oc = Orvanta::OvComm;
  if (kind != 0 && kind != 1 && kind != 3) {
    oc::lastPortOpenError = oc::kErrRequestNotSupported;
    return 2;
  }
  if (out == nullptr) {
    oc::lastPortOpenError = oc::kErrInvalidParameter;
    return 3;
  }
  IPort* port = nullptr;
  try {
    port = oc::Make(kind);
  } catch (...) {
    port = nullptr;
  }
  oc::currentPort = port;
  if (port == nullptr) {
    oc::lastPortOpenError = oc::kErrNotEnoughMemory;
    return 3;
  }
  int result;
  try {
    result = port->Open(parameter);
  } catch (...) {
    result = 3;
  }
  if (result != 0) {
    oc::lastPortOpenError = oc::OpenErrorOf(port, result);
    oc::Destroy(port);
    oc::currentPort = nullptr;
    return result;
  }
  oc::lastPortOpenError = 0;
  *out = port;
  return 0;
}

extern "C" OVCOMM_API void ExitPortInstance(IPort** port) {
  namespace oc = Orvanta::OvComm;
  if (port == nullptr || *port == nullptr) {
    return;
  }
  const bool current = *port == oc::currentPort;
  if (!oc::Destroy(*port)) {
    return;
  }
  // SetBaud must never reach a released object.
  if (current) {
    oc::currentPort = nullptr;
  }
  *port = nullptr;
}

extern "C" OVCOMM_API void SetBaud(int baud) {
  namespace oc = Orvanta::OvComm;
  IPort* port = oc::currentPort;
  if (port == nullptr || port->GetType() != 0) {
    return;
  }
  try {
    static_cast<oc::SerialPort*>(port)->SetBaud(baud);
  } catch (const std::runtime_error&) {
    throw;
  } catch (...) {
  }
}

extern "C" OVCOMM_API int GetLastPortOpenError(void) { return Orvanta::OvComm::lastPortOpenError; }

extern "C" OVCOMM_API const char* OvCommPortResultText(int result) {
  switch (result) {
    case 0:
      return "the port is open";
    case 1:
      return "the replay file cannot be opened (GetLastPortOpenError says why)";
    case 2:
      return "the port kind is not supported";
    case 3:
      return "the port cannot be made (out of memory, or nowhere to store it)";
    case 4:
      return "the serial device cannot be opened (GetLastPortOpenError says why)";
    default:
      return "the serial device refused its configuration (the result is the Windows error "
             "number: OvCommErrorText reads it)";
  }
}
