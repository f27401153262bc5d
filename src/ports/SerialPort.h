// The serial (COM) port: kinds 0 and 1 of CreatePortInstance.
#pragma once

#include <ovcomm/IPort.h>

#include <cstdint>

#include "platform/serial.h"

namespace Orvanta::OvComm {

class SerialPort : public IPort {
 public:
  SerialPort();
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // parameter is a SerialConfig*. Returns 0, 4 (no record, or the device cannot be opened) or
  // the platform's error code when the device refused its configuration (the device is then
  // closed again).
  int Open(void* parameter) override;
  void Close() override;
  bool IsOpen() override;
  // Takes only what the driver has already received. Throws std::runtime_error "error: port ==
  // NULL" before the port was opened and "error is N" when the device refuses to hand out bytes
  // it reported waiting. When the device cannot even say what is waiting (it hung up, or the
  // port was closed) it returns 0.
  std::uint32_t ReadData(unsigned char* buffer, std::uint32_t length) override;
  std::uint32_t WriteData(const unsigned char* data, std::uint32_t length) override;
  std::uint32_t GetType() const override;

  // Why the last Open failed, in the Windows numbering (2 no such device, 5 access denied, 32 in
  // use, 1 not a serial device, 87 no record, or the error of the configuration step); 0 after
  // an Open that succeeded.
  int OpenError() const { return openError_; }

  // Sets the baud rate and applies every setting again, purging both directions. Throws
  // std::runtime_error ("fail to set com state", "fail to set com timeouts", "fail to purge
  // com") when the device refuses; the port stays open.
  void SetBaud(int baud);

  // The serial control calls (SerialControl.h). Each returns 0 or the error number; 87 when the
  // port has no device (never opened, or closed).
  int Queued(std::uint32_t* count);
  int SetControlLine(unsigned line, bool on);
  // Holds the break for milliseconds and ends it, returning after it.
  int SendBreak(std::uint32_t milliseconds);
  int ModemStatus(std::uint32_t* bits);
  // 0 none, 1 RTS/CTS, 2 XON/XOFF; anything else is 87.
  int SetFlowControl(int flow);
  // Any rate above 0 the device takes, read back. SetBaud's next reapply sets its own rate.
  int SetRate(std::int32_t rate);
  int SetLowLatency(bool on);
  // dataBits 5 to 8, parity and stopBits in SerialConfig's codes, read back. SetBaud's next
  // reapply keeps the framing the device took.
  int SetFraming(int dataBits, int parity, int stopBits);
  // Starts or ends a break, at once.
  int SetBreak(bool on);
  // which: platform::kSerialPurgeTx and kSerialPurgeRx, one of them at least and nothing else.
  int Purge(int which);

 private:
  bool OpenDevice();
  // Returns 0, or the error number of the step the device refused (read at the failing call,
  // before anything else can overwrite the platform's last-error code) with that step's message
  // in *refused. Open returns the number; SetBaud raises the message.
  int ApplySettings(const char** refused);

  platform::SerialHandle device_ = platform::kSerialNull;
  int openError_ = 0;
  std::int32_t portNumber_ = 1;
  std::int32_t baudRate_ = 9600;
  // Only the low byte of each of these three is used.
  std::int32_t parity_ = 0;
  std::int32_t dataBits_ = 0;
  std::int32_t stopBits_ = 0;
  std::int32_t inputQueueSize_ = 0;
  std::int32_t outputQueueSize_ = 0;
};

}  // namespace Orvanta::OvComm
