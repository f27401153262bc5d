// The part of the test lines that is the same on both platforms.
#include "support/serial_line.h"

#include <ostream>

namespace ovtest {

// The casts to eight bits wrap without a check: COM 41 fits, but a byte size or parity of -1, as
// Settings() may report, would become 255. Pass settings to ask for, not ones read back.
Orvanta::OvComm::SerialConfig LineConfig(int com, LineSettings s) {
  return Orvanta::OvComm::SerialConfig{static_cast<std::uint8_t>(com),
                                       s.baudRate,
                                       static_cast<std::uint8_t>(s.byteSize),
                                       static_cast<std::uint8_t>(s.parity),
                                       static_cast<std::uint8_t>(s.stopBits),
                                       4096,
                                       4096};
}

std::uint32_t WriteText(Orvanta::OvComm::IPort& port, const std::string& bytes) {
  return port.WriteData(reinterpret_cast<const unsigned char*>(bytes.data()),
                        static_cast<std::uint32_t>(bytes.size()));
}

std::string ReadText(Orvanta::OvComm::IPort& port, std::uint32_t length) {
  // ReadData writes straight into the string, so it needs its full length first; the later resize
  // cuts it to what came. Asking for 10 bytes and getting 3 returns 3 characters, without the zero
  // padding.
  std::string buffer(length, '\0');
  const std::uint32_t got = port.ReadData(reinterpret_cast<unsigned char*>(&buffer[0]), length);
  buffer.resize(got);
  return buffer;
}

std::ostream& operator<<(std::ostream& out, const LineSettings& s) {
  return out << "{baud " << s.baudRate << ", bits " << s.byteSize << ", parity " << s.parity
             << ", stop " << s.stopBits << "}";
}

// A -1 field equals only another -1, so compare Settings() with Held(asked) where the line does
// not hold framing.
bool operator==(const LineSettings& a, const LineSettings& b) {
  return a.baudRate == b.baudRate && a.byteSize == b.byteSize && a.parity == b.parity &&
         a.stopBits == b.stopBits;
}

}  // namespace ovtest
