// The second side of a bridge when it is not a device but a gateway to a message broker: it
// takes the first side's bytes, makes messages of them and hands back, in order, what the broker
// has for the device. A gateway runs its own thread; every call here is made from the bridge's
// main thread, which the gateway wakes through the hub.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "links.h"
#include "output.h"

namespace ovcat {

class Gateway {
 public:
  virtual ~Gateway() = default;

  // Starts connecting. Returns false once it said why it cannot run at all.
  virtual bool Start() = 0;
  // A chunk the device side received.
  virtual void Take(const unsigned char* data, std::size_t length) = 0;
  // Whether the device side may be read on: false only for a source that can wait (a replayed
  // file) while what it gave has not gone out.
  virtual bool Ready() = 0;
  // Hands to deliver what came for the device, in order, and says on out what happened; wake is
  // brought forward to the gateway's next deadline. Returns false once the gateway failed for
  // good (it said why).
  virtual bool Poll(Clock::time_point& wake,
                    const std::function<void(const unsigned char*, std::size_t)>& deliver) = 0;
  // The device side ended: what it gave goes out, and this waits until the broker has all of
  // it, or the run is stopped, or the gateway failed. Returns false when something was left.
  virtual bool Drain(std::uint64_t& seen) = 0;
  // Ends the gateway, saying what was lost or left. Returns false when messages it took were
  // never acknowledged (it said how many).
  virtual bool Finish() = 0;
};

// Makes the gateway of a bridge's second side.
using GatewayMaker = std::function<std::unique_ptr<Gateway>(Hub& hub, Output& out)>;

}  // namespace ovcat
