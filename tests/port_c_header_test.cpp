// <ovcomm/IPortC.h>, the C host's view of the port interface, against the C++ one: the same
// record layout and slot order, proved at compile time and by calling a port through the C
// table (the DLL's thiscall slots under Wine).
#include <gtest/gtest.h>
#include <ovcomm/IPort.h>
#include <ovcomm/IPortC.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <type_traits>

namespace {

using Orvanta::OvComm::IPort;
using Orvanta::OvComm::SerialConfig;

static_assert(std::is_same<OvCommPort, IPort>::value, "a C port is the C++ port");

static_assert(sizeof(OvCommSerialConfig) == sizeof(SerialConfig) &&
                  alignof(OvCommSerialConfig) == alignof(SerialConfig),
              "the serial record has one size and alignment");
#define OVCOMM_SAME_FIELD(field)                                                        \
  static_assert(offsetof(OvCommSerialConfig, field) == offsetof(SerialConfig, field) && \
                    sizeof(OvCommSerialConfig::field) == sizeof(SerialConfig::field) && \
                    std::is_signed<decltype(OvCommSerialConfig::field)>::value ==       \
                        std::is_signed<decltype(SerialConfig::field)>::value,           \
                "SerialConfig::" #field " is where the C record has it")
OVCOMM_SAME_FIELD(portNumber);
OVCOMM_SAME_FIELD(baudRate);
OVCOMM_SAME_FIELD(dataBits);
OVCOMM_SAME_FIELD(parity);
OVCOMM_SAME_FIELD(stopBits);
OVCOMM_SAME_FIELD(inputQueueSize);
OVCOMM_SAME_FIELD(outputQueueSize);
#undef OVCOMM_SAME_FIELD

// One pointer per slot, in the order of IPort's virtual functions.
constexpr std::size_t kSlot = sizeof(void (*)());
static_assert(sizeof(OvCommPortSlots) == 6 * kSlot, "six slots, nothing else");
static_assert(offsetof(OvCommPortSlots, Open) == 0 * kSlot &&
                  offsetof(OvCommPortSlots, Close) == 1 * kSlot &&
                  offsetof(OvCommPortSlots, IsOpen) == 2 * kSlot &&
                  offsetof(OvCommPortSlots, ReadData) == 3 * kSlot &&
                  offsetof(OvCommPortSlots, WriteData) == 4 * kSlot &&
                  offsetof(OvCommPortSlots, GetType) == 5 * kSlot,
              "the slots are in IPort's order");

static_assert(OVCOMM_PORT_SERIAL == 0 && OVCOMM_PORT_SERIAL_SECOND == 1 &&
                  OVCOMM_PORT_SOCKET == 2 && OVCOMM_PORT_REPLAY == 3,
              "the kinds are IPort.h's");

const OvCommPortSlots& SlotsOf(OvCommPort* port) {
  return **reinterpret_cast<const OvCommPortSlots* const*>(port);
}

bool Save(const std::string& path, const std::string& data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

TEST(PortCHeader, ReplayPortAnswersThroughTheCTable) {
  ASSERT_TRUE(Save("port_c_header_first.bin", "first\r\n\x1a"));
  ASSERT_TRUE(Save("port_c_header_second.bin", "first\r\n\x1asecond"));
  OvCommPort* port = nullptr;
  ASSERT_EQ(
      CreatePortInstance(OVCOMM_PORT_REPLAY, const_cast<char*>("port_c_header_first.bin"), &port),
      0);
  const OvCommPortSlots& slots = SlotsOf(port);
  EXPECT_EQ(slots.GetType(port), static_cast<std::uint32_t>(port->GetType()));
  EXPECT_EQ(slots.GetType(port), 3u);
  EXPECT_TRUE(slots.IsOpen(port));
  unsigned char buffer[16] = {};
  EXPECT_EQ(slots.ReadData(port, buffer, 5), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), "first");
  EXPECT_EQ(slots.WriteData(port, buffer, 5), 0u);
  // Through the C table and through C++ the port goes on from where the other left it.
  EXPECT_EQ(port->ReadData(buffer, 3), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "\r\n\x1a");
  slots.Close(port);
  EXPECT_EQ(slots.Open(port, const_cast<char*>("port_c_header_second.bin")), 0);
  EXPECT_EQ(slots.ReadData(port, buffer, sizeof buffer), 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6), "second");
  EXPECT_EQ(slots.Open(port, const_cast<char*>("port_c_header_missing.bin")), 1);
  slots.Close(port);
  ExitPortInstance(&port);
  EXPECT_EQ(port, nullptr);
  std::remove("port_c_header_first.bin");
  std::remove("port_c_header_second.bin");
}

}  // namespace
