#include "platform/serial.h"

#include <windows.h>

#include <atomic>
#include <cwchar>

#include "platform/errors.h"

namespace Orvanta::OvComm::platform {
namespace {

// The platform's own numbers are the ones the error list names.
static_assert(ERROR_GEN_FAILURE == kErrGenFailure);
static_assert(ERROR_IO_PENDING == kErrIoPending);
static_assert(ERROR_INVALID_PARAMETER == kErrInvalidParameter);
static_assert(ERROR_NOT_SUPPORTED == kErrRequestNotSupported);
static_assert(PURGE_TXCLEAR == kSerialPurgeTx && PURGE_RXCLEAR == kSerialPurgeRx);
static_assert(NOPARITY == 0 && ODDPARITY == 1 && EVENPARITY == 2 && MARKPARITY == 3 &&
              SPACEPARITY == 4);
static_assert(ONESTOPBIT == 0 && ONE5STOPBITS == 1 && TWOSTOPBITS == 2);

// Shared by every serial port. The devices are not opened for overlapped I/O, so a read or
// write passing these finishes before it returns and the events are only waited on if a
// driver reports the I/O pending anyway.
OVERLAPPED readOverlap;
OVERLAPPED writeOverlap;

constexpr DWORD kPendingWait = 2000;  // ms

std::atomic<int> injected[static_cast<int>(SerialStep::kCount)];

int Injected(SerialStep step) {
  const int error = injected[static_cast<int>(step)].load(std::memory_order_relaxed);
  if (error != 0) SetLastError(static_cast<DWORD>(error));
  return error;
}

HANDLE ToNative(SerialHandle device) { return reinterpret_cast<HANDLE>(device); }

// Read right after the failing call. A failure that leaves no code still fails.
int LastError() {
  const DWORD error = GetLastError();
  return error != 0 ? static_cast<int>(error) : kErrGenFailure;
}

void Renew(OVERLAPPED& record) {
  const HANDLE earlier = record.hEvent;
  record = OVERLAPPED{};
  record.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (earlier != nullptr) CloseHandle(earlier);
}

}  // namespace

void SerialRenewEvents() {
  Renew(readOverlap);
  Renew(writeOverlap);
}

SerialHandle SerialOpen(int number, int* error) {
  // Windows resolves only COM1 to COM9 in the plain form; the device namespace form reaches
  // every number. "COM255:" with its terminator fills the 8 characters exactly.
  wchar_t name[16];
  if (number < 10)
    std::swprintf(name, 8, L"COM%d:", number);
  else
    std::swprintf(name, 16, L"\\\\.\\COM%d", number);
  const HANDLE device = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_RANDOM_ACCESS, nullptr);
  if (device == INVALID_HANDLE_VALUE) {
    *error = LastError();
    return kSerialInvalid;
  }
  // A name can lead elsewhere than to a serial device (Wine maps COMn to whatever its link names,
  // a regular file included), and the serial calls would then fail one by one with whatever the
  // handle's driver says. A serial device is a character device.
  if (GetFileType(device) != FILE_TYPE_CHAR) {
    CloseHandle(device);
    *error = kErrInvalidFunction;
    return kSerialInvalid;
  }
  // Software flow control goes, as on POSIX: it would take XON and XOFF bytes out of binary data
  // both ways. A device keeps it from whoever set it last (Wine: a pty's IXON, on when it is
  // made). The rest of the block stays as the device has it until the port sets it.
  DCB block{};
  block.DCBlength = sizeof block;
  if (GetCommState(device, &block) && (block.fOutX || block.fInX)) {
    block.fOutX = block.fInX = FALSE;
    if (!SetCommState(device, &block)) {
      *error = LastError();
      CloseHandle(device);
      return kSerialInvalid;
    }
  }
  return reinterpret_cast<SerialHandle>(device);
}

void SerialClose(SerialHandle device) {
  if (device == kSerialNull || device == kSerialInvalid) return;
  CloseHandle(ToNative(device));
}

int SerialSetup(SerialHandle device, std::int32_t inputQueue, std::int32_t outputQueue) {
  if (!SetupComm(ToNative(device), static_cast<DWORD>(inputQueue), static_cast<DWORD>(outputQueue)))
    return LastError();
  return 0;
}

int SerialSetLine(SerialHandle device, const SerialLine& line) {
  if (int error = Injected(SerialStep::kSetLine)) return error;
  DCB block{};
  block.DCBlength = sizeof block;
  // A block the device would not report is written with only the four settings in it; the
  // device then decides whether it takes that.
  if (!GetCommState(ToNative(device), &block)) {
    block = DCB{};
    block.DCBlength = sizeof block;
  }
  block.BaudRate = static_cast<DWORD>(line.baudRate);
  block.ByteSize = line.byteSize;
  block.Parity = line.parity;
  block.StopBits = line.stopBits;
  if (!SetCommState(ToNative(device), &block)) return LastError();
  return 0;
}

int SerialSetTimeouts(SerialHandle device, const SerialTimeouts& timeouts) {
  if (int error = Injected(SerialStep::kSetTimeouts)) return error;
  COMMTIMEOUTS native{};
  native.ReadIntervalTimeout = timeouts.readInterval;
  native.ReadTotalTimeoutMultiplier = timeouts.readMultiplier;
  native.ReadTotalTimeoutConstant = timeouts.readConstant;
  native.WriteTotalTimeoutMultiplier = timeouts.writeMultiplier;
  native.WriteTotalTimeoutConstant = timeouts.writeConstant;
  if (!SetCommTimeouts(ToNative(device), &native)) return LastError();
  return 0;
}

int SerialPurge(SerialHandle device, unsigned flags) {
  if (int error = Injected(SerialStep::kPurge)) return error;
  if (!PurgeComm(ToNative(device), flags)) return LastError();
  return 0;
}

int SerialSetEventMask(SerialHandle device, std::uint32_t mask) {
  if (!SetCommMask(ToNative(device), mask)) return LastError();
  return 0;
}

int SerialWaiting(SerialHandle device, std::uint32_t* count) {
  if (int error = Injected(SerialStep::kWaiting)) return error;
  DWORD errors = 0;
  COMSTAT status{};
  if (!ClearCommError(ToNative(device), &errors, &status)) return LastError();
  *count = status.cbInQue;
  return 0;
}

int SerialRead(SerialHandle device, void* buffer, std::uint32_t length, std::uint32_t* got) {
  *got = 0;
  if (int error = Injected(SerialStep::kRead)) return error;
  DWORD read = 0;
  if (!ReadFile(ToNative(device), buffer, length, &read, &readOverlap)) {
    const int error = LastError();
    if (error != kErrIoPending) return error;
    WaitForSingleObject(readOverlap.hEvent, kPendingWait);
  }
  *got = read;
  return 0;
}

int SerialWrite(SerialHandle device, const void* data, std::uint32_t length, std::uint32_t* put) {
  *put = 0;
  DWORD written = 0;
  if (!WriteFile(ToNative(device), data, length, &written, &writeOverlap)) {
    const int error = LastError();
    if (error != kErrIoPending) return error;
    WaitForSingleObject(writeOverlap.hEvent, kPendingWait);
  }
  *put = written;
  return 0;
}

int SerialSetControlLine(SerialHandle device, unsigned line, bool on) {
  if ((line & kSerialDtr) && !EscapeCommFunction(ToNative(device), on ? SETDTR : CLRDTR))
    return LastError();
  if ((line & kSerialRts) && !EscapeCommFunction(ToNative(device), on ? SETRTS : CLRRTS))
    return LastError();
  return 0;
}

int SerialSetBreak(SerialHandle device, bool on) {
  if (!(on ? SetCommBreak(ToNative(device)) : ClearCommBreak(ToNative(device)))) return LastError();
  return 0;
}

int SerialSetFraming(SerialHandle device, std::uint8_t byteSize, std::uint8_t parity,
                     std::uint8_t stopBits) {
  DCB block{};
  block.DCBlength = sizeof block;
  if (!GetCommState(ToNative(device), &block)) return LastError();
  block.ByteSize = byteSize;
  block.Parity = parity;
  block.StopBits = stopBits;
  if (!SetCommState(ToNative(device), &block)) return LastError();
  // Wine writes the block to termios without looking back, and a pty keeps 8 bits without
  // parity whatever it was given.
  DCB applied{};
  applied.DCBlength = sizeof applied;
  if (!GetCommState(ToNative(device), &applied)) return LastError();
  if (applied.ByteSize != byteSize || applied.Parity != parity || applied.StopBits != stopBits)
    return kErrInvalidParameter;
  return 0;
}

int SerialModemStatus(SerialHandle device, std::uint32_t* bits) {
  DWORD status = 0;
  if (!GetCommModemStatus(ToNative(device), &status)) return LastError();
  *bits = status & (MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON);
  return 0;
}

int SerialSetFlow(SerialHandle device, SerialFlow flow) {
  DCB block{};
  block.DCBlength = sizeof block;
  if (!GetCommState(ToNative(device), &block)) return LastError();
  block.fOutxCtsFlow = flow == SerialFlow::kRtsCts;
  if (flow == SerialFlow::kRtsCts)
    block.fRtsControl = RTS_CONTROL_HANDSHAKE;
  else if (block.fRtsControl == RTS_CONTROL_HANDSHAKE)
    block.fRtsControl = RTS_CONTROL_ENABLE;
  block.fOutX = block.fInX = flow == SerialFlow::kXonXoff;
  if (flow == SerialFlow::kXonXoff) {
    block.XonChar = 0x11;
    block.XoffChar = 0x13;
  }
  if (!SetCommState(ToNative(device), &block)) return LastError();
  DCB applied{};
  applied.DCBlength = sizeof applied;
  if (!GetCommState(ToNative(device), &applied)) return LastError();
  if (applied.fOutxCtsFlow != block.fOutxCtsFlow || applied.fOutX != block.fOutX ||
      applied.fInX != block.fInX)
    return kErrInvalidParameter;
  return 0;
}

int SerialSetRate(SerialHandle device, std::int32_t rate) {
  if (rate <= 0) return kErrInvalidParameter;
  DCB block{};
  block.DCBlength = sizeof block;
  if (!GetCommState(ToNative(device), &block)) return LastError();
  block.BaudRate = static_cast<DWORD>(rate);
  if (!SetCommState(ToNative(device), &block)) return LastError();
  DCB applied{};
  applied.DCBlength = sizeof applied;
  if (!GetCommState(ToNative(device), &applied)) return LastError();
  if (applied.BaudRate != static_cast<DWORD>(rate)) return kErrInvalidParameter;
  return 0;
}

// Windows has no such request; a driver's latency is its own setting.
int SerialSetLowLatency(SerialHandle, bool) { return kErrRequestNotSupported; }

void SerialFailStep(SerialStep step, int error) {
  injected[static_cast<int>(step)].store(error, std::memory_order_relaxed);
}

}  // namespace Orvanta::OvComm::platform
