#include "channel.h"

#include <ovcomm/MySocket.h>
#include <ovcomm/SerialControl.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "pty.h"

namespace ovcat {
namespace {

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (;;) {
    std::string::size_type end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// A decimal number in [low, high]; no sign, no spaces.
bool ParseNumber(const std::string& text, long low, long high, long& value) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  value = std::strtol(text.c_str(), nullptr, 10);
  return value >= low && value <= high;
}

std::string ParsePort(const std::string& text, unsigned& port) {
  long value = 0;
  if (!ParseNumber(text, 1, 65535, value)) return "the port must be a number from 1 to 65535";
  port = static_cast<unsigned>(value);
  return "";
}

// 8N1, 7E2, 8N1.5: data bits 5 to 8, parity N O E M S, stop bits 1, 1.5 or 2.
std::string ParseFrame(const std::string& text, Orvanta::OvComm::SerialConfig& config) {
  const std::string bad =
      "the frame must look like 8N1: data bits 5 to 8, parity N, O, E, M or "
      "S, stop bits 1, 1.5 or 2";
  if (text.size() < 3 || text[0] < '5' || text[0] > '8') return bad;
  static const std::string kParities = "NOEMS";
  std::string::size_type parity =
      kParities.find(static_cast<char>(std::toupper(static_cast<unsigned char>(text[1]))));
  if (parity == std::string::npos) return bad;
  std::string stop = text.substr(2);
  std::uint8_t stop_code = 0;
  if (stop == "1") {
    stop_code = 0;
  } else if (stop == "1.5") {
    stop_code = 1;
  } else if (stop == "2") {
    stop_code = 2;
  } else {
    return bad;
  }
  config.dataBits = static_cast<std::uint8_t>(text[0] - '0');
  config.parity = static_cast<std::uint8_t>(parity);
  config.stopBits = stop_code;
  return "";
}

// [::1]:4001, or ::1:4001 written without brackets.
bool LooksLikeIpv6(const std::string& rest) {
  if (!rest.empty() && rest[0] == '[') return true;
  std::string::size_type last = rest.rfind(':');
  if (last == std::string::npos || rest.find(':') == last) return false;
  for (std::string::size_type i = 0; i < last; ++i)
    if (rest[i] != ':' && !std::isxdigit(static_cast<unsigned char>(rest[i]))) return false;
  return true;
}

// The rates a serial port opens at everywhere; others are set after opening.
bool StandardRate(long rate) {
  static const long kRates[] = {
      50,     75,     110,     134,     150,     200,     300,     600,     1200,    1800,
      2400,   4800,   9600,    19200,   38400,   57600,   115200,  230400,  460800,  500000,
      576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
  for (long r : kRates)
    if (r == rate) return true;
  return false;
}

bool PathExists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

// Whether a part after a device path is meant as a setting: a number (with a sign, as a wrong
// rate), a frame (a digit, then a letter: 8N1, 9N1) or a word (a flow control, or a rate
// written as one). A by-path name's own parts ("00", "14.0-usb-0", "1.0-port0") hold a dot or
// a dash, or are the numbers of its middle, which a word or a frame follows only at its end.
bool LooksLikeSetting(const std::string& t) {
  if (t.empty()) return false;
  const std::string digits = t[0] == '-' || t[0] == '+' ? t.substr(1) : t;
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) return true;
  if (t.size() >= 3 && std::isdigit(static_cast<unsigned char>(t[0])) &&
      std::isalpha(static_cast<unsigned char>(t[1])) &&
      t.find_first_not_of("0123456789.", 2) == std::string::npos)
    return true;
  for (char c : t)
    if (!std::isalpha(static_cast<unsigned char>(c))) return false;
  return true;
}

// com:N or com:PATH, then [:BAUD[:FRAME[:FLOW]]]. A path is anything that is not a number: a
// relative one (ttyV0) opens from the working folder. A path may hold colons itself (the
// /dev/serial/by-path names do), so the settings are taken off its end: the last parts that
// are meant as settings, at most three, but never the path's first part. A path that exists
// as written is taken whole.
std::string ParseSerial(const std::string& rest, Channel& channel) {
  const std::string shape =
      "expected com:N[:BAUD[:8N1[:rtscts|xonxoff]]] or com:PATH[:BAUD[:8N1[:rtscts|xonxoff]]]";
  if (rest.empty() || rest[0] == ':') return shape;
  std::vector<std::string> parts = Split(rest, ':');
  std::vector<std::string> settings;
  if (parts[0].find_first_not_of("0123456789") == std::string::npos) {
    long value = 0;
    if (!ParseNumber(parts[0], 1, 255, value)) return "the COM number must be from 1 to 255";
    channel.serial.portNumber = static_cast<std::uint8_t>(value);
    settings.assign(parts.begin() + 1, parts.end());
  } else {
    std::size_t first_setting = parts.size();
    if (!PathExists(rest)) {
      while (first_setting > 1 && parts.size() - first_setting < 4 &&
             LooksLikeSetting(parts[first_setting - 1]))
        --first_setting;
    }
    std::string path;
    for (std::size_t i = 0; i < first_setting; ++i) path += (i ? ":" : "") + parts[i];
    channel.device = path;
    settings.assign(parts.begin() + static_cast<long>(first_setting), parts.end());
  }
  if (settings.size() > 3) return shape;
  if (!settings.empty()) {
    long value = 0;
    if (!ParseNumber(settings[0], 1, 100000000, value))
      return "the baud rate must be a positive number, not '" + settings[0] +
             "' (the settings are BAUD[:8N1[:rtscts|xonxoff|none]])";
    channel.baud = static_cast<std::int32_t>(value);
    // Open takes the rates every platform names; another one is set once the port is open.
    channel.serial.baudRate = StandardRate(value) ? channel.baud : 9600;
  }
  if (settings.size() >= 2) {
    std::string problem = ParseFrame(settings[1], channel.serial);
    if (!problem.empty()) return problem + ", not '" + settings[1] + "'";
  }
  if (settings.size() == 3) {
    const std::string& flow = settings[2];
    if (flow == "rtscts") {
      channel.flow = OVCOMM_FLOW_RTSCTS;
    } else if (flow == "xonxoff") {
      channel.flow = OVCOMM_FLOW_XONXOFF;
    } else if (flow == "none") {
      channel.flow = OVCOMM_FLOW_NONE;
    } else {
      return "the flow control after the frame must be rtscts, xonxoff or none, not '" + flow + "'";
    }
  }
  return "";
}

// What can be looked up as a host: letters, digits, dots, dashes and underscores, as a name or
// an IPv4 address is written. Anything else is never sent to a resolver.
std::string CheckHost(const std::string& host) {
  if (host.empty()) return "the host is empty";
  if (host.size() > 253 || host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRS"
                                                  "TUVWXYZ0123456789.-_") != std::string::npos)
    return "'" + host + "' cannot be a host name or an IPv4 address";
  return "";
}

// HOST:PORT after tcp: or udp:, and [ADDR:]PORT after tcp-listen: or udp-listen:, with or
// without the "//" of a URL (tcp://HOST:PORT).
std::string ParseHostPort(const std::string& scheme, std::string rest, bool listener,
                          Channel& channel) {
  if (rest.compare(0, 2, "//") == 0) rest = rest.substr(2);
  if (LooksLikeIpv6(rest))
    return "IPv6 is not supported (the library's sockets are IPv4): give an IPv4 address or a "
           "host name";
  std::vector<std::string> parts = Split(rest, ':');
  if (listener && parts.size() == 1) return ParsePort(parts[0], channel.port);
  const std::string shape = listener ? "expected " + scheme + ":[ADDR:]PORT"
                                     : "expected HOST:PORT after '" + scheme + ":'";
  if (parts.size() != 2) return shape;
  std::string problem = CheckHost(parts[0]);
  if (!problem.empty()) return problem + "; " + shape;
  channel.host = parts[0];
  return ParsePort(parts[1], channel.port);
}

// mqtt://[USER@]HOST[:PORT]/TOPIC after the scheme's "://". A password has no place in the
// name, where ps would show it; it is left out of channel.text before anything is said.
std::string ParseMqtt(const std::string& scheme, const std::string& rest, Channel& channel) {
  channel.kind = ChannelKind::kMqtt;
  channel.tls = scheme == "mqtts";
  channel.port = channel.tls ? 8883 : 1883;
  const std::string shape = "expected " + scheme + "://[USER@]HOST[:PORT]/TOPIC";
  std::string::size_type slash = rest.find('/');
  if (slash == std::string::npos) return shape;
  std::string authority = rest.substr(0, slash);
  channel.topic = rest.substr(slash + 1);
  std::string::size_type at = authority.rfind('@');
  if (at != std::string::npos) {
    channel.user = authority.substr(0, at);
    authority = authority.substr(at + 1);
    if (channel.user.find(':') != std::string::npos) {
      channel.text = scheme + "://" + channel.user.substr(0, channel.user.find(':')) + "@" +
                     authority + "/" + channel.topic;
      return "a password does not go in the channel's name (ps shows it to everyone); give it "
             "with --password-file FILE or the environment variable OVCAT_MQTT_PASSWORD";
    }
    if (channel.user.empty()) return "the user before '@' is empty";
  }
  if (LooksLikeIpv6(authority)) return "IPv6 is not supported: give an IPv4 address or a host name";
  std::string::size_type colon = authority.find(':');
  channel.host = authority.substr(0, colon);
  if (channel.host.empty()) return "the host is empty; " + shape;
  if (colon != std::string::npos) {
    std::string problem = ParsePort(authority.substr(colon + 1), channel.port);
    if (!problem.empty()) return problem;
  }
  // The topic names a subtree of its own: rx, tx and status go under it.
  if (channel.topic.empty()) return "the topic is empty; " + shape;
  if (channel.topic.find_first_of("+#") != std::string::npos)
    return "the topic is where ovcat publishes: no wildcards (+ or #)";
  if (channel.topic.back() == '/') return "the topic must not end with '/'";
  for (char c : channel.topic)
    if (c == '\0') return "the topic must not hold a NUL";
  return "";
}

// rfc2217:HOST:PORT[:BAUD[:FRAME[:FLOW]]]: the server as tcp:'s, the settings as com:'s (9600
// 8N1 unless given, the flow the server's).
std::string ParseRemoteSerial(const std::string& rest, Channel& channel) {
  const std::vector<std::string> parts = Split(rest, ':');
  if (parts.size() < 2 || parts.size() > 5)
    return "expected rfc2217:HOST:PORT[:BAUD[:8N1[:rtscts|xonxoff|none]]]";
  std::string host_port = parts[0] + ":" + parts[1];
  if (rest.find_first_of("[") != std::string::npos || rest.find("::") != std::string::npos)
    host_port = rest;  // an IPv6 address: said so
  std::string problem = ParseHostPort("rfc2217", host_port, false, channel);
  if (!problem.empty()) return problem;
  std::string settings = "1";  // read as the settings of com:1
  for (std::size_t i = 2; i < parts.size(); ++i) settings += ":" + parts[i];
  Channel serial;
  problem = ParseSerial(settings, serial);
  if (!problem.empty()) return problem;
  channel.baud = serial.baud;
  channel.serial = serial.serial;
  channel.flow = serial.flow;
  return "";
}

}  // namespace

std::string ParseChannel(const std::string& text, Channel& channel) {
  channel = Channel();
  channel.text = text;
  std::string::size_type colon = text.find(':');
  if (colon == std::string::npos)
    return "a channel starts with file:, com:, tcp:, tcp-listen:, udp:, udp-listen:, "
           "rfc2217-listen:, rfc2217:, pty: or mqtt://";
  std::string scheme = text.substr(0, colon);
  if ((scheme == "mqtt" || scheme == "mqtts") && text.compare(colon, 3, "://") == 0)
    return ParseMqtt(scheme, text.substr(colon + 3), channel);
  if (scheme == "file") {
    channel.kind = ChannelKind::kFile;
    channel.path = text.substr(colon + 1);
    if (channel.path.empty()) return "expected a path after 'file:'";
    return "";
  }
  if (scheme == "com") {
    channel.kind = ChannelKind::kSerial;
    return ParseSerial(text.substr(colon + 1), channel);
  }
  if (scheme == "tcp" || scheme == "udp") {
    channel.kind = scheme == "tcp" ? ChannelKind::kTcp : ChannelKind::kUdp;
    return ParseHostPort(scheme, text.substr(colon + 1), false, channel);
  }
  if (scheme == "pty") {
    channel.kind = ChannelKind::kPty;
    channel.path = text.substr(colon + 1);
    if (!PtySupported()) return "pty: is for Linux; this ovcat has no pseudo-terminals";
    return "";
  }
  if (scheme == "tcp-listen" || scheme == "udp-listen") {
    channel.kind = scheme == "tcp-listen" ? ChannelKind::kTcpListen : ChannelKind::kUdpListen;
    return ParseHostPort(scheme, text.substr(colon + 1), true, channel);
  }
  if (scheme == "rfc2217-listen") {
    channel.kind = ChannelKind::kRfc2217Listen;
    return ParseHostPort(scheme, text.substr(colon + 1), true, channel);
  }
  if (scheme == "rfc2217") {
    channel.kind = ChannelKind::kRfc2217;
    return ParseRemoteSerial(text.substr(colon + 1), channel);
  }
  return "unknown channel type '" + scheme +
         ":' (file:, com:, tcp:, tcp-listen:, udp:, udp-listen:, rfc2217-listen:, rfc2217:, pty:, "
         "mqtt:// "
         "or mqtts://)";
}

std::string ApplyBind(const std::string& address, Channel& channel) {
  if (!IsListener(channel.kind))
    return "--bind goes with tcp-listen:, udp-listen: or rfc2217-listen:";
  std::string problem = CheckHost(address);
  if (!problem.empty()) return "--bind: " + problem;
  if (!channel.host.empty() && channel.host != address)
    return "--bind " + address + " and " + channel.text + " name two addresses";
  channel.host = address;
  return "";
}

bool Listen(Orvanta::OvComm::MySocket& socket, const Channel& channel, int backlog) {
  return channel.host.empty() ? socket.Accept(channel.port, backlog)
                              : socket.AcceptOn(channel.host, channel.port, backlog);
}

std::string Listening(const Channel& channel) {
  return channel.host.empty() ? "listening" : "listening on " + channel.host;
}

bool IsListener(ChannelKind kind) {
  return kind == ChannelKind::kTcpListen || kind == ChannelKind::kUdpListen ||
         kind == ChannelKind::kRfc2217Listen;
}

bool IsSocket(ChannelKind kind) {
  return kind != ChannelKind::kFile && kind != ChannelKind::kSerial && kind != ChannelKind::kMqtt &&
         kind != ChannelKind::kPty;
}

}  // namespace ovcat
