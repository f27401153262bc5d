// The file-replay port: kind 3 of CreatePortInstance. It stands in for a device by delivering
// the bytes of a recorded file.
#pragma once

#include <ovcomm/IPort.h>

#include <cstdint>
#include <string>

namespace Orvanta::OvComm {

// Every replay port shares one process-wide stream and one 64-bit replay position. The position
// only grows, by the bytes each read delivers, and is never reset: a replay opened after another
// one starts reading its file at the offset where the previous one stopped.
class VirtualPort final : public IPort {
 public:
  VirtualPort() = default;
  ~VirtualPort() = default;
  VirtualPort(const VirtualPort&) = delete;
  VirtualPort& operator=(const VirtualPort&) = delete;

  // parameter is a NUL-terminated narrow path, opened for binary reading as the shared stream
  // (a stream an earlier replay port left open is closed first). Returns 0, or 1 when the path
  // is null or the file cannot be opened; the shared stream is then none.
  int Open(void* parameter) override;
  // Closes the shared stream if there is one. A later ReadData reopens this port's path.
  void Close() override;
  // Always true.
  bool IsOpen() override;
  // Delivers the next bytes of the file from the replay position. Returns 0 once the end of the
  // file has been met, and 0 (buffer untouched) when the path cannot be reopened.
  std::uint32_t ReadData(unsigned char* buffer, std::uint32_t length) override;
  // Takes nothing: returns 0.
  std::uint32_t WriteData(const unsigned char* data, std::uint32_t length) override;
  // 3.
  std::uint32_t GetType() const override;

  // Why the last Open failed, in the Windows numbering (2 not found, 5 access denied, 87 no
  // path, ...); 0 after an Open that succeeded.
  int OpenError() const { return openError_; }

 private:
  std::string path_;
  int openError_ = 0;
};

}  // namespace Orvanta::OvComm
