// Channel names as the command line gives them: what each good one fills in, and what is said
// about each bad one.
#include <gtest/gtest.h>
#include <ovcomm/SerialControl.h>

#include <string>
#include <utility>
#include <vector>

#include "channel.h"
#include "pty.h"

namespace {

using ovcat::Channel;
using ovcat::ChannelKind;
using ovcat::ParseChannel;

struct Good {
  const char* text;
  ChannelKind kind;
  const char* path;    // file:
  const char* host;    // sockets, mqtt
  unsigned port;       // sockets, mqtt
  const char* device;  // com:PATH
  int port_number;     // com:N (1 for com:PATH, the default)
  int baud;
  int open_baud;  // what serial.baudRate holds
  int data_bits, parity, stop_bits, flow;
};

const Good kGood[] = {
    {"file:/tmp/x", ChannelKind::kFile, "/tmp/x", "", 0, "", 1, 9600, 9600, 8, 0, 0, -1},
    {"file:a:b", ChannelKind::kFile, "a:b", "", 0, "", 1, 9600, 9600, 8, 0, 0, -1},
    {"com:3", ChannelKind::kSerial, "", "", 0, "", 3, 9600, 9600, 8, 0, 0, -1},
    {"com:255", ChannelKind::kSerial, "", "", 0, "", 255, 9600, 9600, 8, 0, 0, -1},
    {"com:1:115200:7E2:rtscts", ChannelKind::kSerial, "", "", 0, "", 1, 115200, 115200, 7, 2, 2,
     OVCOMM_FLOW_RTSCTS},
    {"com:2:9600:8n1.5:none", ChannelKind::kSerial, "", "", 0, "", 2, 9600, 9600, 8, 0, 1,
     OVCOMM_FLOW_NONE},
    {"com:2:300:5S1:xonxoff", ChannelKind::kSerial, "", "", 0, "", 2, 300, 300, 5, 4, 0,
     OVCOMM_FLOW_XONXOFF},
    // A rate no platform names opens at 9600 and is set afterwards.
    {"com:2:250000", ChannelKind::kSerial, "", "", 0, "", 2, 250000, 9600, 8, 0, 0, -1},
    {"com:2:100000000:8M1", ChannelKind::kSerial, "", "", 0, "", 2, 100000000, 9600, 8, 3, 0, -1},
    {"com:/dev/ttyUSB7-none:19200", ChannelKind::kSerial, "", "", 0, "/dev/ttyUSB7-none", 1, 19200,
     19200, 8, 0, 0, -1},
    {"com:ttyV0-none", ChannelKind::kSerial, "", "", 0, "ttyV0-none", 1, 9600, 9600, 8, 0, 0, -1},
    // A by-path name holds colons of its own; the settings come off its end.
    {"com:/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.0-port0:9600:8N1", ChannelKind::kSerial, "",
     "", 0, "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.0-port0", 1, 9600, 9600, 8, 0, 0, -1},
    {"com:/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.0-port0", ChannelKind::kSerial, "", "", 0,
     "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.0-port0", 1, 9600, 9600, 8, 0, 0, -1},
    {"tcp:127.0.0.1:4001", ChannelKind::kTcp, "", "127.0.0.1", 4001, "", 1, 9600, 9600, 8, 0, 0,
     -1},
    {"tcp://localhost:1", ChannelKind::kTcp, "", "localhost", 1, "", 1, 9600, 9600, 8, 0, 0, -1},
    {"udp:my-host_2.example:65535", ChannelKind::kUdp, "", "my-host_2.example", 65535, "", 1, 9600,
     9600, 8, 0, 0, -1},
    {"tcp-listen:4001", ChannelKind::kTcpListen, "", "", 4001, "", 1, 9600, 9600, 8, 0, 0, -1},
    {"tcp-listen://127.0.0.1:4002", ChannelKind::kTcpListen, "", "127.0.0.1", 4002, "", 1, 9600,
     9600, 8, 0, 0, -1},
    {"udp-listen:127.0.0.1:5000", ChannelKind::kUdpListen, "", "127.0.0.1", 5000, "", 1, 9600, 9600,
     8, 0, 0, -1},
    {"rfc2217-listen:2217", ChannelKind::kRfc2217Listen, "", "", 2217, "", 1, 9600, 9600, 8, 0, 0,
     -1},
    {"rfc2217-listen:127.0.0.1:2218", ChannelKind::kRfc2217Listen, "", "127.0.0.1", 2218, "", 1,
     9600, 9600, 8, 0, 0, -1},
    // A remote serial port: the host and port as tcp:'s, the settings as com:'s.
    {"rfc2217:127.0.0.1:2217", ChannelKind::kRfc2217, "", "127.0.0.1", 2217, "", 1, 9600, 9600, 8,
     0, 0, -1},
    {"rfc2217://dev-host:4000:115200:7E2:rtscts", ChannelKind::kRfc2217, "", "dev-host", 4000, "",
     1, 115200, 115200, 7, 2, 2, OVCOMM_FLOW_RTSCTS},
    {"rfc2217:h:1:250000:8N1.5:none", ChannelKind::kRfc2217, "", "h", 1, "", 1, 250000, 9600, 8, 0,
     1, OVCOMM_FLOW_NONE},
    {"mqtt://broker/dev/a", ChannelKind::kMqtt, "", "broker", 1883, "", 1, 9600, 9600, 8, 0, 0, -1},
    {"mqtts://broker/t", ChannelKind::kMqtt, "", "broker", 8883, "", 1, 9600, 9600, 8, 0, 0, -1},
    {"mqtt://me@broker:8884/t", ChannelKind::kMqtt, "", "broker", 8884, "", 1, 9600, 9600, 8, 0, 0,
     -1},
};

TEST(OvcatChannel, GoodTextsFillTheirFields) {
  for (const Good& g : kGood) {
    SCOPED_TRACE(g.text);
    Channel channel;
    channel.path = "left over";  // every parse starts from a fresh channel
    ASSERT_EQ(ParseChannel(g.text, channel), "");
    EXPECT_EQ(channel.kind, g.kind);
    EXPECT_EQ(channel.text, g.text);
    EXPECT_EQ(channel.path, g.path);
    EXPECT_EQ(channel.host, g.host);
    EXPECT_EQ(channel.port, g.port);
    EXPECT_EQ(channel.device, g.device);
    EXPECT_EQ(channel.serial.portNumber, g.port_number);
    EXPECT_EQ(channel.baud, g.baud);
    EXPECT_EQ(channel.serial.baudRate, g.open_baud);
    EXPECT_EQ(channel.serial.dataBits, g.data_bits);
    EXPECT_EQ(channel.serial.parity, g.parity);
    EXPECT_EQ(channel.serial.stopBits, g.stop_bits);
    EXPECT_EQ(channel.flow, g.flow);
  }
}

TEST(OvcatChannel, MqttFields) {
  Channel channel;
  ASSERT_EQ(ParseChannel("mqtts://me@10.0.0.2:9000/plant/line-1", channel), "");
  EXPECT_TRUE(channel.tls);
  EXPECT_EQ(channel.user, "me");
  EXPECT_EQ(channel.host, "10.0.0.2");
  EXPECT_EQ(channel.port, 9000u);
  EXPECT_EQ(channel.topic, "plant/line-1");
  ASSERT_EQ(ParseChannel("mqtt://broker/t", channel), "");
  EXPECT_FALSE(channel.tls);
  EXPECT_EQ(channel.user, "");
}

// A password in the name is refused, and the text that messages show leaves it out.
TEST(OvcatChannel, PasswordIsRefusedAndLeftOutOfTheText) {
  Channel channel;
  std::string error = ParseChannel("mqtt://me:secret@broker:1884/a/b", channel);
  EXPECT_NE(error.find("a password does not go in the channel's name"), std::string::npos) << error;
  EXPECT_EQ(channel.text, "mqtt://me@broker:1884/a/b");
  EXPECT_EQ(channel.text.find("secret"), std::string::npos);
}

struct Bad {
  const char* text;
  const char* message;
};

const char kStarts[] =
    "a channel starts with file:, com:, tcp:, tcp-listen:, udp:, udp-listen:, rfc2217-listen:, "
    "rfc2217:, pty: or mqtt://";
const char kComShape[] =
    "expected com:N[:BAUD[:8N1[:rtscts|xonxoff]]] or com:PATH[:BAUD[:8N1[:rtscts|xonxoff]]]";
const char kFrame[] =
    "the frame must look like 8N1: data bits 5 to 8, parity N, O, E, M or S, stop bits 1, 1.5 or 2";
const char kPort[] = "the port must be a number from 1 to 65535";
const char kIpv6[] =
    "IPv6 is not supported (the library's sockets are IPv4): give an IPv4 address or a host name";
const char kMqttShape[] = "expected mqtt://[USER@]HOST[:PORT]/TOPIC";
const char kRfc2217Shape[] = "expected rfc2217:HOST:PORT[:BAUD[:8N1[:rtscts|xonxoff|none]]]";

const Bad kBad[] = {
    {"", kStarts},
    {"nothing", kStarts},
    {"ftp:x",
     "unknown channel type 'ftp:' (file:, com:, tcp:, tcp-listen:, udp:, udp-listen:, "
     "rfc2217-listen:, rfc2217:, pty:, mqtt:// or mqtts://)"},
    {"mqtt:broker/t",
     "unknown channel type 'mqtt:' (file:, com:, tcp:, tcp-listen:, udp:, udp-listen:, "
     "rfc2217-listen:, rfc2217:, pty:, mqtt:// or mqtts://)"},
    {"file:", "expected a path after 'file:'"},
    {"com:", kComShape},
    {"com::9600", kComShape},
    {"com:0", "the COM number must be from 1 to 255"},
    {"com:256", "the COM number must be from 1 to 255"},
    {"com:1:0",
     "the baud rate must be a positive number, not '0' (the settings are "
     "BAUD[:8N1[:rtscts|xonxoff|none]])"},
    {"com:1:-9600",
     "the baud rate must be a positive number, not '-9600' (the settings are "
     "BAUD[:8N1[:rtscts|xonxoff|none]])"},
    {"com:1:100000001",
     "the baud rate must be a positive number, not '100000001' (the settings are "
     "BAUD[:8N1[:rtscts|xonxoff|none]])"},
    {"com:1:9600:9N1",
     "the frame must look like 8N1: data bits 5 to 8, parity N, O, E, M or S, "
     "stop bits 1, 1.5 or 2, not '9N1'"},
    {"com:1:9600:4N1",
     "the frame must look like 8N1: data bits 5 to 8, parity N, O, E, M or S, "
     "stop bits 1, 1.5 or 2, not '4N1'"},
    {"com:1:9600:8X1",
     "the frame must look like 8N1: data bits 5 to 8, parity N, O, E, M or S, "
     "stop bits 1, 1.5 or 2, not '8X1'"},
    {"com:1:9600:8N3",
     "the frame must look like 8N1: data bits 5 to 8, parity N, O, E, M or S, "
     "stop bits 1, 1.5 or 2, not '8N3'"},
    {"com:1:9600:8N",
     "the frame must look like 8N1: data bits 5 to 8, parity N, O, E, M or S, "
     "stop bits 1, 1.5 or 2, not '8N'"},
    {"com:1:9600:8N1:dtr",
     "the flow control after the frame must be rtscts, xonxoff or none, not 'dtr'"},
    {"com:1:9600:8N1:none:x", kComShape},
    {"tcp:4001", "expected HOST:PORT after 'tcp:'"},
    {"udp:host:1:2", "expected HOST:PORT after 'udp:'"},
    {"tcp:host:0", kPort},
    {"tcp:host:65536", kPort},
    {"tcp:host:", kPort},
    {"tcp:host:+80", kPort},
    {"tcp:[::1]:4001", kIpv6},
    {"tcp:::1:4001", kIpv6},
    {"udp:a:1:2", kIpv6},  // hex digits and colons: an address without brackets
    {"tcp:bad host:1",
     "'bad host' cannot be a host name or an IPv4 address; expected HOST:PORT after 'tcp:'"},
    {"tcp::80", "the host is empty; expected HOST:PORT after 'tcp:'"},
    {"tcp-listen:x:y:z", "expected tcp-listen:[ADDR:]PORT"},
    {"udp-listen:x", kPort},
    {"udp-listen:0", kPort},
    {"tcp-listen::4001", "the host is empty; expected tcp-listen:[ADDR:]PORT"},
    {"rfc2217:host", kRfc2217Shape},
    {"rfc2217:host:1:9600:8N1:none:x", kRfc2217Shape},
    {"rfc2217:host:0", kPort},
    {"rfc2217::2217", "the host is empty; expected HOST:PORT after 'rfc2217:'"},
    {"rfc2217:[::1]:2217", kIpv6},
    {"rfc2217:::1:2217:9600", kIpv6},
    {"rfc2217:host:2217:0",
     "the baud rate must be a positive number, not '0' (the settings are "
     "BAUD[:8N1[:rtscts|xonxoff|none]])"},
    {"rfc2217:host:2217:9600:8X1",
     "the frame must look like 8N1: data bits 5 to 8, parity N, O, E, M or S, "
     "stop bits 1, 1.5 or 2, not '8X1'"},
    {"rfc2217:host:2217:9600:8N1:dtr",
     "the flow control after the frame must be rtscts, xonxoff or none, not 'dtr'"},
    {"mqtt://broker", kMqttShape},
    {"mqtt://broker/", "the topic is empty; expected mqtt://[USER@]HOST[:PORT]/TOPIC"},
    {"mqtt:///t", "the host is empty; expected mqtt://[USER@]HOST[:PORT]/TOPIC"},
    {"mqtts://:8883/t", "the host is empty; expected mqtts://[USER@]HOST[:PORT]/TOPIC"},
    {"mqtt://broker/a/#", "the topic is where ovcat publishes: no wildcards (+ or #)"},
    {"mqtt://broker/a/+/b", "the topic is where ovcat publishes: no wildcards (+ or #)"},
    {"mqtt://broker/a/", "the topic must not end with '/'"},
    {"mqtt://@broker/t", "the user before '@' is empty"},
    {"mqtt://broker:0/t", kPort},
    {"mqtt://[::1]/t", "IPv6 is not supported: give an IPv4 address or a host name"},
};

TEST(OvcatChannel, BadTextsSayWhatIsWrong) {
  for (const Bad& b : kBad) {
    SCOPED_TRACE(b.text);
    Channel channel;
    EXPECT_EQ(ParseChannel(b.text, channel), b.message);
  }
}

TEST(OvcatChannel, TopicWithNulIsRefused) {
  Channel channel;
  EXPECT_EQ(ParseChannel(std::string("mqtt://broker/a\0b", 17), channel),
            "the topic must not hold a NUL");
}

TEST(OvcatChannel, BindGoesWithListenersOnly) {
  struct Case {
    const char* channel;
    const char* address;
    const char* error;
    const char* host;  // after a good bind
  };
  const Case cases[] = {
      {"tcp-listen:4001", "127.0.0.1", "", "127.0.0.1"},
      {"udp-listen:127.0.0.1:4001", "127.0.0.1", "", "127.0.0.1"},
      {"rfc2217-listen:4001", "127.0.0.1", "", "127.0.0.1"},
      {"tcp:127.0.0.1:4001", "127.0.0.1",
       "--bind goes with tcp-listen:, udp-listen: or rfc2217-listen:", ""},
      {"file:x", "127.0.0.1", "--bind goes with tcp-listen:, udp-listen: or rfc2217-listen:", ""},
      {"tcp-listen:4001", "", "--bind: the host is empty", ""},
      {"tcp-listen:4001", "a b", "--bind: 'a b' cannot be a host name or an IPv4 address", ""},
      {"tcp-listen:10.0.0.1:4001", "127.0.0.1",
       "--bind 127.0.0.1 and tcp-listen:10.0.0.1:4001 name two addresses", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.channel) + " --bind " + c.address);
    Channel channel;
    ASSERT_EQ(ParseChannel(c.channel, channel), "");
    EXPECT_EQ(ovcat::ApplyBind(c.address, channel), c.error);
    if (*c.error == '\0') {
      EXPECT_EQ(channel.host, c.host);
      EXPECT_EQ(ovcat::Listening(channel), std::string("listening on ") + c.host);
    }
  }
}

TEST(OvcatChannel, KindsAndListeningText) {
  struct Case {
    ChannelKind kind;
    bool listener, socket;
  };
  const Case cases[] = {
      {ChannelKind::kFile, false, false},        {ChannelKind::kSerial, false, false},
      {ChannelKind::kTcp, false, true},          {ChannelKind::kTcpListen, true, true},
      {ChannelKind::kUdp, false, true},          {ChannelKind::kUdpListen, true, true},
      {ChannelKind::kMqtt, false, false},        {ChannelKind::kPty, false, false},
      {ChannelKind::kRfc2217Listen, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(ovcat::IsListener(c.kind), c.listener);
    EXPECT_EQ(ovcat::IsSocket(c.kind), c.socket);
  }
  Channel channel;
  ASSERT_EQ(ParseChannel("tcp-listen:4001", channel), "");
  EXPECT_EQ(ovcat::Listening(channel), "listening");
}

// pty: and pty:PATH name where the slave is linked (nowhere for pty:); a platform without
// pseudo-terminals says so.
TEST(OvcatChannel, PtyTakesAPathOrNone) {
  const std::pair<const char*, const char*> cases[] = {
      {"pty:", ""}, {"pty:/tmp/ttyV", "/tmp/ttyV"}, {"pty:ttyV0", "ttyV0"}, {"pty:a:b", "a:b"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    Channel channel;
    const std::string problem = ParseChannel(c.first, channel);
    EXPECT_EQ(channel.kind, ChannelKind::kPty);
    if (!ovcat::PtySupported()) {
      EXPECT_EQ(problem, "pty: is for Linux; this ovcat has no pseudo-terminals");
      continue;
    }
    EXPECT_EQ(problem, "");
    EXPECT_EQ(channel.path, c.second);
    EXPECT_EQ(channel.text, c.first);
  }
}

}  // namespace
