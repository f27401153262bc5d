// Test lines under Wine: pairs of COM ports that the serial_com fixture (wine-com.sh) links to
// the two ends of a socat pty pair. The test holds the far port, and a second handle to the
// port the library opens, through which it reads that device's state: Wine does not enforce
// exclusive opens of COM ports.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>

#include "support/serial_line.h"

namespace ovtest {
namespace {

using Clock = std::chrono::steady_clock;

HANDLE OpenCom(int number) {
  wchar_t name[16];
  swprintf(name, 16, L"\\\\.\\COM%d", number);
  return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

class ComLine : public TestLine {
 public:
  ComLine(int com, HANDLE peer, HANDLE watch) : com_(com), peer_(peer), watch_(watch) {
    // Whatever an earlier test left unread on the far side goes.
    PurgeComm(peer_, PURGE_RXCLEAR | PURGE_TXCLEAR);
    while (!Receive(4096, std::chrono::milliseconds(100)).empty()) {
    }
  }
  ~ComLine() override {
    CloseHandle(peer_);
    CloseHandle(watch_);
  }

  int Com() const override { return com_; }

  void Send(const std::string& bytes) override {
    DWORD written = 0;
    WriteFile(peer_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  }

  std::string Receive(std::size_t count, std::chrono::milliseconds timeout) override {
    std::string got;
    const Clock::time_point deadline = Clock::now() + timeout;
    while (got.size() < count) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      // Returns as soon as any byte is there, or after the constant.
      COMMTIMEOUTS t{MAXDWORD, MAXDWORD, static_cast<DWORD>(left), 0, 0};
      SetCommTimeouts(peer_, &t);
      char buffer[4096];
      const DWORD want = static_cast<DWORD>(std::min(sizeof buffer, count - got.size()));
      DWORD read = 0;
      if (!ReadFile(peer_, buffer, want, &read, nullptr)) break;
      got.append(buffer, read);
    }
    return got;
  }

  bool WaitQueued(std::uint32_t count, std::chrono::milliseconds timeout) override {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
      DWORD errors = 0;
      COMSTAT status{};
      if (ClearCommError(watch_, &errors, &status) && status.cbInQue >= count) return true;
      if (Clock::now() >= deadline) return false;
      Sleep(1);
    }
  }

  LineSettings Settings() override {
    DCB block{};
    block.DCBlength = sizeof block;
    if (!GetCommState(watch_, &block)) return LineSettings{-1, -1, -1, -1};
    LineSettings s{static_cast<std::int32_t>(block.BaudRate), block.ByteSize, block.Parity,
                   block.StopBits};
    if (!HoldsFraming()) s.byteSize = s.parity = -1;
    return s;
  }

  // Asks the far end, which is a pty of the same kind, to take 7 bits with even parity.
  bool HoldsFraming() override {
    static const bool holds = [this] {
      DCB block{};
      block.DCBlength = sizeof block;
      if (!GetCommState(peer_, &block)) return false;
      DCB framed = block;
      framed.ByteSize = 7;
      framed.Parity = EVENPARITY;
      SetCommState(peer_, &framed);
      DCB held{};
      held.DCBlength = sizeof held;
      GetCommState(peer_, &held);
      SetCommState(peer_, &block);
      return held.ByteSize == 7 && held.Parity == EVENPARITY;
    }();
    return holds;
  }

  bool TakesAnyRate() override { return false; }

  void HangUp() override {
    wchar_t trigger[64];
    swprintf(trigger, 64, L"C:\\ovcomm-serial\\hangup-com%d", com_);
    const HANDLE file = CreateFileW(trigger, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      ADD_FAILURE() << "cannot make the hang-up trigger (error " << GetLastError() << ")";
      return;
    }
    CloseHandle(file);
    // The fixture's watcher looks for the trigger every 50 ms; socat then ends.
    DCB block{};
    block.DCBlength = sizeof block;
    for (int i = 0; i < 2000 && GetCommState(watch_, &block); ++i) Sleep(10);
  }

 private:
  int com_;
  HANDLE peer_;
  HANDLE watch_;
};

std::unique_ptr<TestLine> Make(int com, int peerCom, std::string* why) {
  const HANDLE peer = OpenCom(peerCom);
  const HANDLE watch = peer == INVALID_HANDLE_VALUE ? INVALID_HANDLE_VALUE : OpenCom(com);
  if (peer == INVALID_HANDLE_VALUE || watch == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (peer != INVALID_HANDLE_VALUE) CloseHandle(peer);
    *why = "COM" + std::to_string(com) + " or COM" + std::to_string(peerCom) +
           " cannot be opened (error " + std::to_string(error) +
           "): run the Windows tests through ctest, whose serial_com fixture makes them";
    ADD_FAILURE() << *why;
    return nullptr;
  }
  return std::unique_ptr<TestLine>(new ComLine(com, peer, watch));
}

}  // namespace

std::unique_ptr<TestLine> MakeTestLine(int slot, std::string* why) {
  return slot == 0 ? Make(7, 8, why) : Make(41, 42, why);
}

std::unique_ptr<TestLine> MakeHostTestLine(int slot, std::string* why) {
  const int com = 43 + 2 * slot;
  return Make(com, com + 1, why);
}

}  // namespace ovtest
