#include "ports/entry.h"

#include <ovcomm/IPort.h>

#include <new>
#include <stdexcept>

#include "ports/SerialPort.h"
#include "ports/VirtualPort.h"

namespace Orvanta::OvComm {

namespace {

// Not owned: the host owns every port it receives. A plain word, like the entry points, meant
// for the host's own thread.
IPort* currentPort = nullptr;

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
    return 2;
  }
  if (out == nullptr) {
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
    return 3;
  }
  int result;
  try {
    result = port->Open(parameter);
  } catch (...) {
    result = 3;
  }
  if (result != 0) {
    oc::Destroy(port);
    oc::currentPort = nullptr;
    return result;
  }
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
