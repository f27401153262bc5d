#include "ports/SerialPort.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "platform/errors.h"

namespace Orvanta::OvComm {

namespace {

// ReadData asks only for what is already queued, so the read timeouts never make it wait; a
// write gets 10 ms per byte plus one second.
constexpr platform::SerialTimeouts kTimeouts{0xFFFF, 0, 0, 10, 1000};

// ERROR_INVALID_PARAMETER: what the control calls report for a port without a device or an
// argument out of range.
constexpr int kNotOpen = kErrInvalidParameter;

constexpr unsigned kPurgeBoth = platform::kSerialPurgeTx | platform::kSerialPurgeRx;

bool Usable(platform::SerialHandle device) {
  return device != platform::kSerialNull && device != platform::kSerialInvalid;
}

}  // namespace

SerialPort::SerialPort() { platform::SerialRenewEvents(); }

// Hosts are meant to Close before ExitPortInstance; one that does not still gets the device
// back, without the purge Close would do.
SerialPort::~SerialPort() {
  if (Usable(device_)) platform::SerialClose(device_);
}

int SerialPort::Open(void* parameter) {
  openError_ = kErrInvalidParameter;
  if (parameter == nullptr) return 4;
  // Opened without sharing, the device would refuse a second handle of this same port.
  if (Usable(device_)) Close();

  const SerialConfig& config = *static_cast<const SerialConfig*>(parameter);
  portNumber_ = config.portNumber;
  baudRate_ = config.baudRate;
  dataBits_ = config.dataBits;
  parity_ = config.parity;
  stopBits_ = config.stopBits;
  inputQueueSize_ = config.inputQueueSize;
  outputQueueSize_ = config.outputQueueSize;

  if (!OpenDevice()) return 4;

  const char* refused = nullptr;
  if (const int error = ApplySettings(&refused)) {
    Close();
    openError_ = error;
    return error;
  }
  openError_ = 0;
  return 0;
}

void SerialPort::Close() {
  if (device_ == platform::kSerialNull) return;
  platform::SerialSetEventMask(device_, 0);
  platform::SerialPurge(device_, kPurgeBoth);
  platform::SerialClose(device_);
  device_ = platform::kSerialInvalid;
}

bool SerialPort::IsOpen() { return device_ != platform::kSerialInvalid; }

// The two raises are the port's contract; everything else that can go wrong here reads as
// nothing received. A device that has hung up (or a closed port) fails the status query, and
// a host that calls through the slot may be unable to catch anything, so that failure must not
// leave as an exception.
std::uint32_t SerialPort::ReadData(unsigned char* buffer, std::uint32_t length) {
  if (device_ == platform::kSerialNull) throw std::runtime_error("error: port == NULL");
  std::uint32_t waiting = 0;
  if (platform::SerialWaiting(device_, &waiting) != 0 || waiting == 0) return 0;
  std::uint32_t got = 0;
  const int error = platform::SerialRead(device_, buffer, std::min(length, waiting), &got);
  if (error != 0) {
    char message[32];
    std::snprintf(message, sizeof message, "error is %d", error);
    throw std::runtime_error(message);
  }
  return got;
}

std::uint32_t SerialPort::WriteData(const unsigned char* data, std::uint32_t length) {
  if (device_ == platform::kSerialNull) return 0;
  std::uint32_t put = 0;
  if (platform::SerialWrite(device_, data, length, &put) != 0) return 0;
  return put;
}

std::uint32_t SerialPort::GetType() const { return 0; }

void SerialPort::SetBaud(int baud) {
  baudRate_ = baud;
  const char* refused = nullptr;
  if (ApplySettings(&refused) != 0) throw std::runtime_error(refused);
}

int SerialPort::Queued(std::uint32_t* count) {
  if (!Usable(device_)) return kNotOpen;
  return platform::SerialWaiting(device_, count);
}

int SerialPort::SetControlLine(unsigned line, bool on) {
  if (!Usable(device_)) return kNotOpen;
  return platform::SerialSetControlLine(device_, line, on);
}

int SerialPort::SendBreak(std::uint32_t milliseconds) {
  if (!Usable(device_)) return kNotOpen;
  if (const int error = platform::SerialSetBreak(device_, true)) return error;
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  return platform::SerialSetBreak(device_, false);
}

int SerialPort::ModemStatus(std::uint32_t* bits) {
  if (!Usable(device_)) return kNotOpen;
  return platform::SerialModemStatus(device_, bits);
}

int SerialPort::SetFlowControl(int flow) {
  if (!Usable(device_) || flow < 0 || flow > 2) return kNotOpen;
  return platform::SerialSetFlow(device_, static_cast<platform::SerialFlow>(flow));
}

int SerialPort::SetRate(std::int32_t rate) {
  if (!Usable(device_) || rate <= 0) return kNotOpen;
  return platform::SerialSetRate(device_, rate);
}

int SerialPort::SetLowLatency(bool on) {
  if (!Usable(device_)) return kNotOpen;
  return platform::SerialSetLowLatency(device_, on);
}

int SerialPort::SetFraming(int dataBits, int parity, int stopBits) {
  if (!Usable(device_)) return kNotOpen;
  if (dataBits < 5 || dataBits > 8 || parity < 0 || parity > 4 || stopBits < 0 || stopBits > 2)
    return kErrInvalidParameter;
  // SetCommState's rule: one and a half stop bits go with 5-bit characters only, two never do.
  if ((stopBits == 1 && dataBits != 5) || (stopBits == 2 && dataBits == 5))
    return kErrInvalidParameter;
  const int error = platform::SerialSetFraming(device_, static_cast<std::uint8_t>(dataBits),
                                               static_cast<std::uint8_t>(parity),
                                               static_cast<std::uint8_t>(stopBits));
  if (error != 0) return error;
  dataBits_ = dataBits;
  parity_ = parity;
  stopBits_ = stopBits;
  return 0;
}

int SerialPort::SetBreak(bool on) {
  if (!Usable(device_)) return kNotOpen;
  return platform::SerialSetBreak(device_, on);
}

int SerialPort::Purge(int which) {
  if (!Usable(device_)) return kNotOpen;
  if (which == 0 || (static_cast<unsigned>(which) & ~kPurgeBoth) != 0) return kErrInvalidParameter;
  return platform::SerialPurge(device_, static_cast<unsigned>(which));
}

bool SerialPort::OpenDevice() {
  int error = 0;
  device_ = platform::SerialOpen(portNumber_, &error);
  openError_ = error;
  return device_ != platform::kSerialInvalid;
}

int SerialPort::ApplySettings(const char** refused) {
  // Advisory: a driver that keeps its own queue sizes is no reason to fail.
  platform::SerialSetup(device_, inputQueueSize_, outputQueueSize_);

  const platform::SerialLine line{baudRate_, static_cast<std::uint8_t>(dataBits_),
                                  static_cast<std::uint8_t>(parity_),
                                  static_cast<std::uint8_t>(stopBits_)};
  if (const int error = platform::SerialSetLine(device_, line)) {
    *refused = "fail to set com state";
    return error;
  }
  if (const int error = platform::SerialSetTimeouts(device_, kTimeouts)) {
    *refused = "fail to set com timeouts";
    return error;
  }
  if (const int error = platform::SerialPurge(device_, kPurgeBoth)) {
    *refused = "fail to purge com";
    return error;
  }
  return 0;
}

}  // namespace Orvanta::OvComm
