#include "ports/SerialPort.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace Orvanta::OvComm {

namespace {

// ReadData asks only for what is already queued, so the read timeouts never make it wait; a
// write gets 10 ms per byte plus one second.
constexpr platform::SerialTimeouts kTimeouts{0xFFFF, 0, 0, 10, 1000};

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

  int error = 0;
  try {
    ApplySettings(&error);
  } catch (const std::runtime_error&) {
    Close();
    return error;
  }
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

std::uint32_t SerialPort::ReadData(unsigned char* buffer, std::uint32_t length) {
  if (device_ == platform::kSerialNull) throw std::runtime_error("error: port == NULL");
  std::uint32_t waiting = 0;
  int error = platform::SerialWaiting(device_, &waiting);
  if (error != 0) throw std::runtime_error("error is " + std::to_string(error));
  if (waiting == 0) return 0;
  std::uint32_t got = 0;
  error = platform::SerialRead(device_, buffer, std::min(length, waiting), &got);
  if (error != 0) throw std::runtime_error("error is " + std::to_string(error));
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
  int error = 0;
  ApplySettings(&error);
}

bool SerialPort::OpenDevice() {
  int error = 0;
  device_ = platform::SerialOpen(portNumber_, &error);
  return device_ != platform::kSerialInvalid;
}

void SerialPort::ApplySettings(int* error) {
  // Advisory: a driver that keeps its own queue sizes is no reason to fail.
  platform::SerialSetup(device_, inputQueueSize_, outputQueueSize_);

  const platform::SerialLine line{baudRate_, static_cast<std::uint8_t>(dataBits_),
                                  static_cast<std::uint8_t>(parity_),
                                  static_cast<std::uint8_t>(stopBits_)};
  if ((*error = platform::SerialSetLine(device_, line)) != 0)
    throw std::runtime_error("fail to set com state");
  if ((*error = platform::SerialSetTimeouts(device_, kTimeouts)) != 0)
    throw std::runtime_error("fail to set com timeouts");
  if ((*error = platform::SerialPurge(device_, kPurgeBoth)) != 0)
    throw std::runtime_error("fail to purge com");
}

}  // namespace Orvanta::OvComm
