// The channel named on the command line: file:PATH, com:N|PATH[:BAUD[:FRAME[:FLOW]]],
// tcp:HOST:PORT, tcp-listen:[ADDR:]PORT, udp:HOST:PORT, udp-listen:[ADDR:]PORT (tcp://... and
// udp://... as well), and a broker's topic:
// mqtt://[USER@]HOST[:PORT]/TOPIC or mqtts://... (TLS), and pty:[PATH], a pseudo-terminal made
// here; rfc2217:HOST:PORT[:BAUD[:FRAME[:FLOW]]], a remote serial port.
#pragma once

#include <ovcomm/IPort.h>

#include <string>

namespace Orvanta::OvComm {
class MySocket;
}

namespace ovcat {

enum class ChannelKind {
  kFile,
  kSerial,
  kTcp,
  kTcpListen,
  kUdp,
  kUdpListen,
  kMqtt,
  kPty,            // a pseudo-terminal another program opens as a serial port
  kRfc2217Listen,  // a TCP server whose clients speak Telnet's com-port control
  kRfc2217,        // a client of such a server: a remote serial port
};

struct Channel {
  ChannelKind kind = ChannelKind::kFile;
  std::string text;  // as the user wrote it, for messages
  std::string path;  // file:PATH; pty:PATH, where the slave is linked (empty for none)
  std::string host;  // a listener's local address; empty for every one
  unsigned port = 0;
  Orvanta::OvComm::SerialConfig serial{1, 9600, 8, 0, 0, 4096, 4096};
  std::string device;        // com:PATH: the device path; empty for com:N
  std::int32_t baud = 9600;  // any rate above 0; serial.baudRate holds one Open takes
  int flow = -1;             // an OVCOMM_FLOW_* value, or -1 to keep the device's
                             // (com: and rfc2217: alike)
  // mqtt:// and mqtts://: the broker at host:port, the topic under which rx, tx and status
  // live, and the user to log in as (empty for none); never a password.
  bool tls = false;
  std::string user;
  std::string topic;
};

// Fills channel from text. Returns an empty string, or what is wrong with the text. channel.text
// is the text as it may be shown: a password written into an mqtt:// name is left out of it.
std::string ParseChannel(const std::string& text, Channel& channel);

// --bind ADDR: the listener channel's address said another way. Returns what is wrong, or an
// empty string.
std::string ApplyBind(const std::string& address, Channel& channel);

// Listens as channel says: on its address only when it names one (AcceptOn), else on every
// local address (Accept).
bool Listen(Orvanta::OvComm::MySocket& socket, const Channel& channel, int backlog);
// "listening", or "listening on ADDR".
std::string Listening(const Channel& channel);

bool IsListener(ChannelKind kind);
bool IsSocket(ChannelKind kind);

}  // namespace ovcat
