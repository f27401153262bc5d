// The monitor's HTTP server, on civetweb (its own threads): the page's files, the event stream
// of a browser (Server-Sent Events: the rows twice a second, the traffic as it comes) and the
// commands (POST). Every request is checked first: its Host names this server by address (no
// name a DNS rebinding could point here), it carries the token when there is one, and a POST
// carries it in a header (which no cross-site form or plain request can set).
#include <civetweb.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "conversation.h"
#include "monitor.h"
#include "monitor_page.h"
#include "monitor_state.h"

namespace ovcat {

namespace {

// Browsers that follow the run at once, at most: each holds one of the server's threads.
constexpr int kStreams = 6;
constexpr const char* kThreads = "10";
// A line sent from the page, at most.
constexpr std::size_t kSendLimit = 65536;
constexpr auto kRowsEvery = std::chrono::milliseconds(500);
// A browser's events of units are this far apart at least: what comes between goes in one,
// and a fast run costs a browser (and the stream's thread) a few events a second, not one a
// chunk.
constexpr auto kGather = std::chrono::milliseconds(25);
// Units in one event, at most.
constexpr std::size_t kEventUnits = 4096;
constexpr auto kLastRows = std::chrono::milliseconds(1000);
// How often the server is woken while it stops, and how many times at most (three seconds:
// longer than its longest wait).
constexpr auto kWakeEvery = std::chrono::milliseconds(10);
constexpr int kWakes = 300;

const char kSecurityHeaders[] =
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
    "connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Cache-Control: no-store\r\n"
    "Connection: close\r\n";

// The one address a run may listen on without a token: any other, even another loopback one,
// may be reached by other users of the machine's network.
bool IsDefault(const std::string& address) { return address == "127.0.0.1"; }

bool IsIpv4(const std::string& text) {
  int parts = 0;
  std::size_t i = 0;
  while (i < text.size() && parts < 4) {
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) ++i, ++digits;
    if (digits == 0 || digits > 3) return false;
    ++parts;
    if (i == text.size()) break;
    if (text[i++] != '.') return false;
  }
  return parts == 4 && i == text.size();
}

// Compares in a time that does not depend on where the two differ.
bool SameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string RandomToken() {
  std::random_device random;
  std::string token;
  char hex[3];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(random() & 0xff));
    token += hex;
  }
  return token;
}

void AppendBase64(std::string& out, const std::string& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  if (i == bytes.size()) return;
  const bool two = i + 1 < bytes.size();
  const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                     (two ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0);
  out += kDigits[v >> 18];
  out += kDigits[(v >> 12) & 63];
  out += two ? kDigits[(v >> 6) & 63] : '=';
  out += '=';
}

void AppendHex(std::string& out, const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
}

class Monitor : public MonitorState {
 public:
  Monitor(const MonitorOptions& options, Hub& hub, Output& out, ConversationWriter* conversation,
          std::string token)
      : MonitorState(Clock::now(), options.send, options.plots),
        options_(options),
        hub_(hub),
        out_(out),
        conversation_(conversation),
        token_(std::move(token)) {
    MarksLogged(conversation_ != nullptr);
  }
  ~Monitor() override;

  // Starts listening; false with error set when it cannot.
  bool Start(std::string& error);

 private:
  static int Handle(mg_connection* conn, void* self) {
    return static_cast<Monitor*>(self)->Request(conn);
  }
  static int Log(const mg_connection*, const char* message);
  int Request(mg_connection* conn);
  // What is wrong with the request's Host and token; empty when it may go on.
  std::string Refusal(mg_connection* conn, const mg_request_info& info);
  int Reply(mg_connection* conn, int status, const char* type, const void* body,
            std::size_t length);
  int Text(mg_connection* conn, int status, const std::string& text) {
    return Reply(conn, status, "text/plain; charset=utf-8", text.data(), text.size());
  }
  int Stream(mg_connection* conn);
  int Send(mg_connection* conn);
  // Stops the server.
  void Shut();
  int MarkRequest(mg_connection* conn);
  // The request's body, up to limit bytes; false when it holds more.
  static bool Body(mg_connection* conn, std::size_t limit, std::string& body);

  MonitorOptions options_;
  Hub& hub_;
  Output& out_;
  ConversationWriter* conversation_;  // --conversation's log, or null
  std::string token_;                 // empty: none asked for
  mg_context* context_ = nullptr;
  std::atomic<int> port_{0};
  std::atomic<int> streams_{0};
};

thread_local std::string* start_error = nullptr;

int Monitor::Log(const mg_connection*, const char* message) {
  if (start_error != nullptr && start_error->empty()) *start_error = message;
  return 1;  // said by ovcat, or not at all
}

bool Monitor::Start(std::string& error) {
  mg_init_library(0);
  const std::string ports = options_.address + ":" + std::to_string(options_.port);
  const char* settings[] = {"listening_ports",   ports.c_str(), "num_threads", kThreads,
                            "enable_keep_alive", "no",          nullptr};
  mg_callbacks callbacks;
  std::memset(&callbacks, 0, sizeof callbacks);
  callbacks.log_message = &Monitor::Log;
  std::string why;
  start_error = &why;
  context_ = mg_start(&callbacks, this, settings);
  start_error = nullptr;
  if (context_ == nullptr) {
    error = "--monitor " + ports + ": cannot listen" + (why.empty() ? "" : ": " + why);
    return false;
  }
  // The port is known before any request is handled: the Host of each is checked against it.
  mg_server_port bound[4];
  if (mg_get_server_ports(context_, 4, bound) > 0) port_ = bound[0].port;
  mg_set_request_handler(context_, "/", &Monitor::Handle, this);
  const std::string url =
      "http://" + options_.address + ":" + std::to_string(port_.load()) + "/" +
      (token_.empty()                ? ""
       : options_.token_path.empty() ? "?token=" + token_
                                     : "?token=... (the token in " + options_.token_path + ")");
  // A port the system picked, or a token made up for the run, is known from here alone: the
  // address is then shown even with --quiet.
  if (options_.port == 0 || (!token_.empty() && options_.token_path.empty()))
    out_.Error("monitor: " + url);
  else
    out_.Status("monitor: " + url);
  return true;
}

Monitor::~Monitor() {
  Stop();
  // Each browser's stream writes the last rows before the server stops, which would refuse
  // them; one that does not read is waited for no longer than kLastRows.
  const Clock::time_point end = Clock::now() + kLastRows;
  while (streams_ > 0 && Clock::now() < end) std::this_thread::sleep_for(kLastRows / 100);
  if (context_ != nullptr) Shut();
  for (const std::string& loss : Losses()) out_.Status("monitor: " + loss);
}

void Monitor::Shut() {
  // civetweb's listening thread looks at its stop flag between waits of up to two seconds for
  // a connection: one made while mg_stop waits for that thread ends its wait at once, and the
  // run with it.
  std::atomic<bool> stopped{false};
  std::thread waker([this, &stopped] {
    for (int i = 0; i < kWakes && !stopped; ++i) {
      char error[128];
      mg_connection* conn =
          mg_connect_client(options_.address.c_str(), port_, 0, error, sizeof error);
      if (conn != nullptr) mg_close_connection(conn);
      std::this_thread::sleep_for(kWakeEvery);
    }
  });
  mg_stop(context_);
  stopped = true;
  waker.join();
}

int Monitor::Reply(mg_connection* conn, int status, const char* type, const void* body,
                   std::size_t length) {
  mg_printf(conn, "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n%s\r\n", status,
            mg_get_response_code_text(conn, status), type, length, kSecurityHeaders);
  if (length > 0) mg_write(conn, body, length);
  return status;
}

std::string Monitor::Refusal(mg_connection* conn, const mg_request_info& info) {
  const char* host_header = mg_get_header(conn, "Host");
  const std::string host = host_header == nullptr ? "" : host_header;
  const std::size_t colon = host.rfind(':');
  const std::string name = host.substr(0, colon);
  const bool port_ok =
      colon != std::string::npos && host.substr(colon + 1) == std::to_string(port_.load());
  if (!port_ok || !(name == "localhost" || IsIpv4(name))) return "this server is not " + host;
  if (token_.empty()) return "";
  const char* header = mg_get_header(conn, "X-Monitor-Token");
  std::string given = header == nullptr ? "" : header;
  if (given.empty() && info.query_string != nullptr) {
    char value[128] = "";
    if (mg_get_var(info.query_string, std::strlen(info.query_string), "token", value,
                   sizeof value) > 0)
      given = value;
  }
  return SameSecret(given, token_) ? "" : "the token is missing or wrong";
}

int Monitor::Request(mg_connection* conn) {
  const mg_request_info& info = *mg_get_request_info(conn);
  const std::string method = info.request_method == nullptr ? "" : info.request_method;
  const std::string path = info.local_uri == nullptr ? "" : info.local_uri;
  const std::string refusal = Refusal(conn, info);
  if (!refusal.empty()) return Text(conn, 403, refusal + "\n");
  if (method == "POST") {
    // A cross-site page can send a form or a plain POST, never one with a header of its own.
    if (mg_get_header(conn, "X-Monitor-Token") == nullptr)
      return Text(conn, 403, "a command needs the X-Monitor-Token header\n");
    if (path == "/send") return Send(conn);
    if (path == "/mark") return MarkRequest(conn);
    return Text(conn, 404, "no such command\n");
  }
  if (method != "GET") return Text(conn, 405, "GET or POST\n");
  if (path == "/events") return Stream(conn);
  const std::string file = path == "/" ? "/index.html" : path;
  for (const MonitorFile* f = kMonitorFiles; f->path != nullptr; ++f)
    if (file == f->path) return Reply(conn, 200, f->type, f->data, f->size);
  return Text(conn, 404, "not found\n");
}

int Monitor::Send(mg_connection* conn) {
  if (!options_.send) return Text(conn, 403, "sending is off: start ovcat with --monitor-send\n");
  std::string line;
  if (!Body(conn, kSendLimit, line)) return Text(conn, 413, "a line is 64 KiB at most\n");
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // As standard input would have it: the line and its end.
  hub_.Update([&] { hub_.input += line + "\n"; });
  return Text(conn, 200, "sent\n");
}

bool Monitor::Body(mg_connection* conn, std::size_t limit, std::string& body) {
  char buffer[4096];
  int got = 0;
  while (body.size() <= limit && (got = mg_read(conn, buffer, sizeof buffer)) > 0)
    body.append(buffer, static_cast<std::size_t>(got));
  return body.size() <= limit;
}

int Monitor::MarkRequest(mg_connection* conn) {
  if (conversation_ == nullptr)
    return Text(conn, 409, "no log to mark: start ovcat with --conversation\n");
  std::string note;
  if (!Body(conn, kSendLimit, note)) return Text(conn, 413, "a note is 64 KiB at most\n");
  // Shown as the log has it: one line, printable.
  note = note.substr(0, note.find_first_of("\r\n")).substr(0, kMarkNote);
  for (char& c : note)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  if (!conversation_->Mark(note))
    return Text(conn, 409, "the log is not open: it opens with the channel\n");
  double time = 0;
  const int number = Mark(note, time);
  char said[96];
  std::snprintf(said, sizeof said, "mark %d at %.3f s\n", number, time);
  return Text(conn, 200, said);
}

// An event of units: each as JSON, its label in hex (the page decodes it as UTF-8) and its bytes
// in base64 (which the page decodes natively, and which is a third larger, not twice).
std::string UnitsEvent(const std::vector<std::shared_ptr<const Unit>>& units) {
  std::string text = "event: units\ndata: [";
  for (const std::shared_ptr<const Unit>& unit : units) {
    char head[96];
    std::snprintf(
        head, sizeof head, "%s{\"q\":%llu,\"t\":%.6f,\"s\":\"%s\",\"i\":%d,\"m\":%d,\"n\":%llu,",
        unit == units.front() ? "" : ",", static_cast<unsigned long long>(unit->seq), unit->time,
        unit->side == 0 ? "" : std::string(1, unit->side).c_str(), unit->in ? 1 : 0,
        unit->mark ? 1 : 0, static_cast<unsigned long long>(unit->length));
    text += head;
    text += "\"l\":\"";
    AppendHex(text, unit->label);
    text += "\",\"b\":\"";
    AppendBase64(text, unit->bytes);
    text += "\"}";
  }
  return text + "]\n\n";
}

int Monitor::Stream(mg_connection* conn) {
  if (++streams_ > kStreams) {
    --streams_;
    return Text(conn, 503, "too many browsers follow this run\n");
  }
  mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n%s\r\n", kSecurityHeaders);
  const int id = AddBrowser();
  // The rows first, which say what the page is to do with the units (the plots).
  std::string text = "event: rows\ndata: " + RowsJson(id) + "\n\n";
  Clock::time_point rows_due = Clock::now() + kRowsEvery;
  std::vector<std::shared_ptr<const Unit>> units;
  Clock::time_point gather;
  for (bool more = true; more;) {
    if (!text.empty() && mg_write(conn, text.data(), text.size()) <= 0) break;
    if (!units.empty()) gather = Clock::now() + kGather;
    text.clear();
    units.clear();
    more = Next(id, units, kEventUnits, rows_due, gather);
    if (!units.empty()) text = UnitsEvent(units);
    // The last rows go out as the run ends.
    if (!more || Clock::now() >= rows_due) {
      text += "event: rows\ndata: " + RowsJson(id) + "\n\n";
      rows_due = Clock::now() + kRowsEvery;
    }
    if (!more && mg_write(conn, text.data(), text.size()) <= 0) break;
  }
  RemoveBrowser(id);
  --streams_;
  return 200;
}

}  // namespace

bool MonitorBuiltIn() { return true; }

std::unique_ptr<Observer> StartMonitor(const MonitorOptions& options, Hub& hub, Output& out,
                                       ConversationWriter* conversation, std::string& error) {
  std::string token;
  if (!options.token_path.empty()) {
    std::FILE* f = std::fopen(options.token_path.c_str(), "rb");
    char buffer[256];
    const std::size_t n = f == nullptr ? 0 : std::fread(buffer, 1, sizeof buffer, f);
    if (f != nullptr) std::fclose(f);
    token.assign(buffer, n);
    token = token.substr(0, token.find_first_of("\r\n"));
    if (f == nullptr || token.empty()) {
      error =
          "--monitor-token " + options.token_path + ": cannot be read, or its first line is empty";
      return nullptr;
    }
  } else if (!IsDefault(options.address)) {
    token = RandomToken();
  }
  std::unique_ptr<Monitor> monitor(new Monitor(options, hub, out, conversation, token));
  if (!monitor->Start(error)) return nullptr;
  return std::unique_ptr<Observer>(monitor.release());
}

}  // namespace ovcat
