#include "mqtt.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "platform.h"

namespace ovcat {
namespace {

constexpr int kKeepalive = 15;  // seconds; a half-open connection is noticed after 1.5 times that
// Messages given to libmosquitto and not yet acknowledged. A broker takes only so many QoS 2
// messages in flight from a client at once, and an MQTT 3.1.1 client is not told how many: the
// ones past it are acknowledged and dropped (mosquitto's default is 20). QoS 0 and 1 messages
// are not held by the broker in flight.
constexpr std::size_t kWindow = 64;
constexpr std::size_t kWindowQos2 = 20;
constexpr double kFirstRetry = 0.1;
constexpr double kLongestRetry = 5.0;
constexpr auto kReport = std::chrono::seconds(1);   // the spool's losses said at most this often
constexpr auto kGoodbye = std::chrono::seconds(2);  // for the last "offline" to be acknowledged
constexpr int kTick = 1000;                         // ms between keep-alive checks
// A message made of what came before a silence, or a line, is cut at this size at the latest,
// so that a device that never pauses cannot make ovcat hold its stream.
constexpr std::size_t kLongestUnit = 1 << 20;

// libmosquitto's texts end with a full stop; ovcat's messages go on after them.
std::string Reason(int rc) {
  std::string text = rc == MOSQ_ERR_ERRNO ? ErrnoText(errno) : mosquitto_strerror(rc);
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string Messages(std::uint64_t n) {
  return std::to_string(n) + (n == 1 ? " message" : " messages");
}

std::string Bytes(std::size_t n) {
  if (n < 1 << 20) return std::to_string(n) + " bytes";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(n) / (1 << 20));
  return text;
}

// A message waiting in the spool. The units given to the broker and not yet acknowledged are
// always the spool's first ones, so that after a reconnection everything goes out again in the
// order the device said it.
struct Unit {
  std::uint64_t seq;
  std::string payload;
  bool acked = false;
};

class BrokerGateway : public Gateway {
 public:
  BrokerGateway(const MqttOptions& options, Hub& hub, Output& out)
      : o_(options), hub_(hub), out_(out), terminator_(Terminator(options.lines)) {
    const Channel& b = o_.broker;
    rx_topic_ = b.topic + "/rx";
    tx_topic_ = b.topic + "/tx";
    status_topic_ = b.topic + "/status";
    std::random_device device;
    char id[48];
    std::snprintf(id, sizeof id, "ovcat-%ld-%08x", static_cast<long>(getpid()), device());
    client_id_ = id;
  }
  ~BrokerGateway() override;

  bool Start() override;
  void Take(const unsigned char* data, std::size_t length) override;
  bool Ready() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return !o_.hold_source || failed_ || spool_bytes_ < o_.spool;
  }
  bool Poll(Clock::time_point& wake,
            const std::function<void(const unsigned char*, std::size_t)>& deliver) override;
  bool Drain(std::uint64_t& seen) override;
  bool Finish() override;

 private:
  void Status(const std::string& text) { out_.Status(o_.broker.text + ": " + text); }
  // Main thread: a finished unit into the spool; when it is full, the oldest waiting units make
  // room (a source that can wait is held by Ready instead).
  void Emit(std::string unit);
  void Wake();
  // Main thread: says what the MQTT thread noted and the spool's losses; false once failed.
  bool Report(Clock::time_point now, Clock::time_point& wake);

  // The MQTT thread: all of libmosquitto is driven from it.
  void Run();
  bool Connect();  // false: not started, tried again later (or failed_ is set)
  void Ended(const std::string& why);
  void TlsFailed() {
    Fail("TLS failed" + LastLog() + "; the broker's certificate must be signed by " +
         (o_.cafile.empty() ? "an authority the system trusts (or give --cafile)" : "--cafile") +
         " and name the host " + o_.broker.host);
  }
  void Later() {
    retry_at_ = Clock::now() + Seconds(delay_);
    delay_ = std::min(delay_ * 2, kLongestRetry);
  }
  void Publish();
  void ApplyAcks();
  void Goodbye();
  void Note(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    notes_.push_back(text);
  }
  void Fail(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    fatal_ = text;
    failed_ = true;
  }
  std::string LastLog() {
    std::string text = last_log_;
    last_log_.clear();
    return text.empty() ? "" : " (" + text + ")";
  }

  static void OnConnect(struct mosquitto*, void* self, int rc) {
    static_cast<BrokerGateway*>(self)->Connected(rc);
  }
  static void OnPublish(struct mosquitto*, void* self, int mid) {
    static_cast<BrokerGateway*>(self)->Acked(mid);
  }
  static void OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* m) {
    static_cast<BrokerGateway*>(self)->Message(m);
  }
  static void OnSubscribe(struct mosquitto*, void* self, int, int, const int*) {
    static_cast<BrokerGateway*>(self)->Subscribed();
  }
  static void OnLog(struct mosquitto*, void* self, int level, const char* text) {
    if (level == MOSQ_LOG_ERR) static_cast<BrokerGateway*>(self)->last_log_ = text;
  }
  void Connected(int rc);
  void Acked(int mid);
  void Subscribed();
  void Greet();
  void Message(const struct mosquitto_message* m);

  const MqttOptions o_;
  Hub& hub_;
  Output& out_;
  const std::string terminator_;
  std::string rx_topic_, tx_topic_, status_topic_, client_id_;
  std::thread thread_;
  int wake_[2] = {-1, -1};
  bool started_ = false;
  bool finished_ = false;

  // Main thread.
  std::string pending_;  // a line or a frame not yet complete
  Clock::time_point gap_due_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t reported_ = 0;
  Clock::time_point report_due_;

  // Shared, under mutex_.
  std::mutex mutex_;
  std::deque<Unit> spool_;
  std::size_t sent_ = 0;  // the spool's first units, given to the broker
  std::size_t spool_bytes_ = 0;
  std::uint64_t dropped_ = 0, dropped_bytes_ = 0;
  std::deque<std::string> inbox_;  // from tx, for the device
  std::vector<std::string> notes_;
  std::string fatal_;
  bool failed_ = false;
  bool stop_ = false;
  bool woken_ = false;

  // The MQTT thread only.
  struct mosquitto* mosq_ = nullptr;
  bool connected_ = false;  // the broker accepted the connection
  bool greet_ = false;      // status and subscription still to be sent
  bool ever_connected_ = false;
  bool outage_said_ = false;
  bool changed_ = false;                 // something for the main thread: wake it
  std::map<int, std::uint64_t> flight_;  // message id to unit
  std::set<int> early_;                  // acknowledged before mosquitto_publish returned
  std::vector<std::uint64_t> acks_;
  int status_mid_ = -1;
  bool status_acked_ = false;
  std::string last_log_;
  std::string connected_note_;
  std::string last_failure_;  // why the last attempt failed, for --connect-timeout
  double delay_ = kFirstRetry;
  Clock::time_point retry_at_;
};

bool BrokerGateway::Start() {
  if (!o_.cafile.empty()) {
    std::FILE* f = std::fopen(o_.cafile.c_str(), "rb");
    if (f == nullptr) {
      out_.Error("--cafile " + o_.cafile + ": cannot be read: " + ErrnoText(errno));
      return false;
    }
    std::fclose(f);
  }
  if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) {
    out_.Error(o_.broker.text + ": pipe failed: " + ErrnoText(errno));
    return false;
  }
  mosquitto_lib_init();
  started_ = true;
  Status("connecting");
  thread_ = std::thread([this] { Run(); });
  return true;
}

BrokerGateway::~BrokerGateway() { Finish(); }

bool BrokerGateway::Finish() {
  if (!started_ || finished_) return true;
  finished_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  Wake();
  thread_.join();
  mosquitto_lib_cleanup();
  close(wake_[0]);
  close(wake_[1]);
  Clock::time_point wake = Clock::now();
  reported_ = dropped_;  // the total follows
  Report(Clock::now(), wake);
  if (dropped_ > 0)
    Status("spool full: " + Messages(dropped_) + " (" + Bytes(dropped_bytes_) + ") dropped in all");
  if (spool_.empty()) return true;
  // Said as a failure: a run whose messages never reached the broker did not do its work.
  out_.Error(o_.broker.text + ": not acknowledged by the broker: " + Messages(spool_.size()) +
             " (" + Bytes(spool_bytes_) + ")");
  return false;
}

void BrokerGateway::Wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (woken_) return;
    woken_ = true;
  }
  const char byte = 1;
  if (write(wake_[1], &byte, 1) < 0) {
    // Full: the thread has wake-ups waiting already.
  }
}

void BrokerGateway::Take(const unsigned char* data, std::size_t length) {
  const char* text = reinterpret_cast<const char*>(data);
  if (o_.lines != LineMode::kNone) {
    const char end = terminator_.back();
    std::size_t start = 0;
    for (;;) {
      const char* found = static_cast<const char*>(std::memchr(text + start, end, length - start));
      if (found == nullptr) break;
      std::size_t stop = static_cast<std::size_t>(found - text);
      pending_.append(text + start, stop - start);
      if (o_.lines == LineMode::kCrLf && !pending_.empty() && pending_.back() == '\r')
        pending_.pop_back();
      // A blank line is no message.
      if (!pending_.empty()) Emit(std::move(pending_));
      pending_.clear();
      start = stop + 1;
    }
    pending_.append(text + start, length - start);
    if (pending_.size() >= kLongestUnit) {
      Emit(std::move(pending_));
      pending_.clear();
    }
    return;
  }
  if (o_.frame_gap > 0) {
    pending_.append(text, length);
    gap_due_ = Clock::now() + Seconds(o_.frame_gap);
    if (pending_.size() >= kLongestUnit) {
      Emit(std::move(pending_));
      pending_.clear();
    }
    return;
  }
  Emit(std::string(text, length));
}

void BrokerGateway::Emit(std::string unit) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t size = unit.size();
    if (!o_.hold_source) {
      while (spool_bytes_ + size > o_.spool && sent_ < spool_.size()) {
        auto oldest = spool_.begin() + static_cast<long>(sent_);
        spool_bytes_ -= oldest->payload.size();
        dropped_bytes_ += oldest->payload.size();
        ++dropped_;
        spool_.erase(oldest);
      }
      if (spool_bytes_ + size > o_.spool) {
        ++dropped_;
        dropped_bytes_ += size;
        return;
      }
    }
    spool_bytes_ += size;
    spool_.push_back(Unit{next_seq_++, std::move(unit)});
  }
  Wake();
}

bool BrokerGateway::Report(Clock::time_point now, Clock::time_point& wake) {
  std::vector<std::string> notes;
  std::string fatal;
  bool failed = false;
  std::uint64_t dropped = 0, dropped_bytes = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    notes.swap(notes_);
    fatal.swap(fatal_);
    failed = failed_;
    dropped = dropped_;
    dropped_bytes = dropped_bytes_;
  }
  for (const std::string& note : notes) Status(note);
  if (!fatal.empty()) out_.Error(o_.broker.text + ": " + fatal);
  if (dropped != reported_) {
    if (now >= report_due_) {
      reported_ = dropped;
      report_due_ = now + kReport;
      Status("spool full (" + Bytes(o_.spool) + "): " + Messages(dropped) + " (" +
             Bytes(dropped_bytes) + ") dropped so far, the oldest first");
    } else {
      wake = std::min(wake, report_due_);
    }
  }
  return !failed;
}

bool BrokerGateway::Poll(Clock::time_point& wake,
                         const std::function<void(const unsigned char*, std::size_t)>& deliver) {
  const Clock::time_point now = Clock::now();
  if (o_.frame_gap > 0 && !pending_.empty()) {
    if (now >= gap_due_) {
      Emit(std::move(pending_));
      pending_.clear();
    } else {
      wake = std::min(wake, gap_due_);
    }
  }
  std::deque<std::string> inbox;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inbox.swap(inbox_);
  }
  for (std::string& message : inbox) {
    message += terminator_;
    deliver(reinterpret_cast<const unsigned char*>(message.data()), message.size());
  }
  return Report(now, wake);
}

bool BrokerGateway::Drain(std::uint64_t& seen) {
  if (!pending_.empty()) {
    Emit(std::move(pending_));
    pending_.clear();
  }
  for (;;) {
    Clock::time_point wake = Clock::now() + kReport;
    if (!Report(Clock::now(), wake)) return false;
    std::size_t left = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      left = spool_.size();
    }
    // Interrupted, what is left is said at the end.
    if (left == 0) return true;
    if (hub_.Locked([&] { return hub_.stop; })) return false;
    hub_.Wait(seen, wake);
  }
}

// --- the MQTT thread ---------------------------------------------------------------------------

void BrokerGateway::Run() {
  retry_at_ = Clock::now();
  const Clock::time_point give_up = retry_at_ + Seconds(o_.connect_timeout);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_ || failed_) break;
    }
    if (o_.connect_timeout > 0 && !ever_connected_ && Clock::now() >= give_up) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", o_.connect_timeout);
      Fail(std::string("no connection to the broker within --connect-timeout ") + seconds + " s" +
           (last_failure_.empty() ? "" : " (" + last_failure_ + ")"));
      changed_ = true;
      break;
    }
    if (mosq_ == nullptr && Clock::now() >= retry_at_ && !Connect()) Later();
    struct pollfd fds[2] = {{wake_[0], POLLIN, 0}, {-1, 0, 0}};
    int timeout = kTick;
    if (mosq_ != nullptr) {
      fds[1].fd = mosquitto_socket(mosq_);
      fds[1].events = static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0));
    } else {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(retry_at_ - Clock::now());
      timeout = static_cast<int>(std::max<long long>(0, std::min<long long>(kTick, left.count())));
    }
    if (o_.connect_timeout > 0 && !ever_connected_) {
      // Rounded up, so that the wake-up is not before the limit.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
      timeout =
          static_cast<int>(std::max<long long>(0, std::min<long long>(timeout, left.count() + 1)));
    }
    if (changed_) {
      changed_ = false;
      hub_.Notify();
    }
    int ready = poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout);
    if (ready < 0 && errno != EINTR) {
      Fail("poll failed: " + ErrnoText(errno));
      break;
    }
    if (fds[0].revents & POLLIN) {
      char drain[64];
      while (read(wake_[0], drain, sizeof drain) > 0) {
      }
      std::lock_guard<std::mutex> lock(mutex_);
      woken_ = false;
    }
    if (mosq_ == nullptr) continue;
    int rc = MOSQ_ERR_SUCCESS;
    if (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) rc = mosquitto_loop_read(mosq_, 64);
    if (rc == MOSQ_ERR_SUCCESS && mosq_ != nullptr && mosquitto_want_write(mosq_))
      rc = mosquitto_loop_write(mosq_, 64);
    if (rc == MOSQ_ERR_SUCCESS && mosq_ != nullptr) rc = mosquitto_loop_misc(mosq_);
    ApplyAcks();
    if (rc != MOSQ_ERR_SUCCESS) {
      if (rc == MOSQ_ERR_TLS) {
        TlsFailed();
        break;
      }
      Ended(Reason(rc));
      continue;
    }
    if (greet_) Greet();
    Publish();
    ApplyAcks();
  }
  Goodbye();
  hub_.Notify();
}

bool BrokerGateway::Connect() {
  const Channel& b = o_.broker;
  mosq_ = mosquitto_new(client_id_.c_str(), true, this);
  if (mosq_ == nullptr) {
    Fail("the MQTT client could not be made: " + ErrnoText(errno));
    return false;
  }
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(mosq_, OnConnect);
  mosquitto_publish_callback_set(mosq_, OnPublish);
  mosquitto_message_callback_set(mosq_, OnMessage);
  mosquitto_subscribe_callback_set(mosq_, OnSubscribe);
  mosquitto_log_callback_set(mosq_, OnLog);
  // ovcat keeps the window itself (kWindow): libmosquitto is never left a queue of its own that
  // could reorder what goes out again after a reconnection, or grow past the spool's bound.
  mosquitto_max_inflight_messages_set(mosq_, 0);
  mosquitto_will_set(mosq_, status_topic_.c_str(), 7, "offline", 1, true);
  if (!b.user.empty())
    mosquitto_username_pw_set(mosq_, b.user.c_str(),
                              o_.password.empty() ? nullptr : o_.password.c_str());
  if (b.tls) {
    // Without --cafile the system's authorities are trusted, where OpenSSL looks for them
    // (SSL_CERT_FILE and SSL_CERT_DIR name other places). mosquitto_tls_set refuses to be
    // given no authorities at all; the option alone turns TLS on.
    int rc = o_.cafile.empty()
                 ? mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1)
                 : mosquitto_tls_set(mosq_, o_.cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(mosq_, false);
    if (rc != MOSQ_ERR_SUCCESS) {
      Fail("TLS could not be set up: " + Reason(rc) + LastLog());
      mosquitto_destroy(mosq_);
      mosq_ = nullptr;
      return false;
    }
  }
  int rc = mosquitto_connect_async(mosq_, b.host.c_str(), static_cast<int>(b.port), kKeepalive);
  if (rc == MOSQ_ERR_SUCCESS) return true;
  std::string why = Reason(rc);
  bool fatal = true;
  if (rc == MOSQ_ERR_TLS) {
    TlsFailed();
  } else if (rc == MOSQ_ERR_EAI && !ever_connected_) {
    // A name that does not resolve before the first connection is most likely mistyped.
    Fail("the broker's host " + b.host + " is not known: " + why);
  } else {
    fatal = false;
  }
  mosquitto_destroy(mosq_);
  mosq_ = nullptr;
  if (!fatal) last_failure_ = "connect failed: " + why;
  if (!fatal && !outage_said_) {
    Note("connect failed: " + why + LastLog() + "; trying again");
    outage_said_ = true;
    changed_ = true;
  }
  return false;
}

void BrokerGateway::Connected(int rc) {
  if (rc != 0) {
    // A broker that cannot serve now may later; the other refusals will not change by trying
    // again.
    if (rc == CONNACK_REFUSED_SERVER_UNAVAILABLE) {
      last_failure_ =
          std::string("the broker refused the connection: ") + mosquitto_connack_string(rc);
      Note(last_failure_ + "; trying again");
      return;
    }
    std::string why = mosquitto_connack_string(rc);
    if (rc == CONNACK_REFUSED_BAD_USERNAME_PASSWORD || rc == CONNACK_REFUSED_NOT_AUTHORIZED)
      why += o_.broker.user.empty()
                 ? " (the broker wants a user: mqtt://USER@HOST/TOPIC with --password-file FILE "
                   "or OVCAT_MQTT_PASSWORD)"
                 : " (check the user and the password)";
    Fail("the broker refused the connection: " + why);
    changed_ = true;
    return;
  }
  connected_ = true;
  std::size_t held = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held = spool_.size();
  }
  connected_note_ =
      std::string(ever_connected_ ? "connected again" : "connected") +
      (held > 0 && ever_connected_ ? "; publishing the " + Messages(held) + " held" : "");
  ever_connected_ = true;
  outage_said_ = false;
  delay_ = kFirstRetry;
  changed_ = true;
  greet_ = true;
}

void BrokerGateway::Greet() {
  // Not from within the callback: libmosquitto holds its callback lock there, and publishing
  // takes its other locks in the opposite order.
  greet_ = false;
  mosquitto_publish(mosq_, &status_mid_, status_topic_.c_str(), 6, "online", 1, true);
  mosquitto_subscribe(mosq_, nullptr, tx_topic_.c_str(), o_.qos);
}

void BrokerGateway::Subscribed() {
  // Said once the broker has the subscription, so that what is published on tx from then on
  // reaches the device.
  Note(connected_note_ + "; " + tx_topic_ + " goes to the device");
  changed_ = true;
}

void BrokerGateway::Acked(int mid) {
  // Message ids wrap at 65535: an id is the status's only until its acknowledgement, or a
  // message of the device's taking it later would never be seen through.
  if (mid == status_mid_) {
    status_acked_ = true;  // "online" at first, "offline" at the end
    status_mid_ = -1;
    return;
  }
  auto it = flight_.find(mid);
  if (it == flight_.end()) {
    early_.insert(mid);  // a QoS 0 message, written within mosquitto_publish
    return;
  }
  acks_.push_back(it->second);
  flight_.erase(it);
}

void BrokerGateway::Message(const struct mosquitto_message* m) {
  if (m->topic == nullptr || tx_topic_ != m->topic) return;
  std::lock_guard<std::mutex> lock(mutex_);
  inbox_.emplace_back(static_cast<const char*>(m->payload),
                      static_cast<std::size_t>(m->payloadlen));
  changed_ = true;
}

void BrokerGateway::Publish() {
  const std::size_t window = o_.qos == 2 ? kWindowQos2 : kWindow;
  while (connected_ && flight_.size() < window) {
    std::string payload;
    std::uint64_t seq = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (sent_ >= spool_.size()) return;
      payload = spool_[sent_].payload;
      seq = spool_[sent_].seq;
      ++sent_;
    }
    int mid = 0;
    int rc = mosquitto_publish(mosq_, &mid, rx_topic_.c_str(), static_cast<int>(payload.size()),
                               payload.data(), o_.qos, false);
    if (rc != MOSQ_ERR_SUCCESS) {
      if (rc == MOSQ_ERR_PAYLOAD_SIZE) {
        Fail("a message of " + Bytes(payload.size()) + " is too long for MQTT");
        return;
      }
      Ended(Reason(rc));
      return;
    }
    if (early_.erase(mid) > 0) {
      acks_.push_back(seq);
    } else {
      flight_[mid] = seq;
    }
    early_.clear();  // only ever the message just published
  }
}

void BrokerGateway::ApplyAcks() {
  if (acks_.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::uint64_t seq : acks_) {
    auto end = spool_.begin() + static_cast<long>(sent_);
    auto it = std::lower_bound(spool_.begin(), end, seq,
                               [](const Unit& u, std::uint64_t s) { return u.seq < s; });
    if (it != end && it->seq == seq) it->acked = true;
  }
  acks_.clear();
  while (!spool_.empty() && spool_.front().acked) {
    spool_bytes_ -= spool_.front().payload.size();
    spool_.pop_front();
    --sent_;
  }
  changed_ = true;
}

void BrokerGateway::Ended(const std::string& why) {
  mosquitto_destroy(mosq_);
  mosq_ = nullptr;
  bool failed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    failed = failed_;
  }
  // The broker closes a connection it refused: the refusal alone is said, nothing is retried.
  if (failed) return;
  const bool was_connected = connected_;
  connected_ = false;
  flight_.clear();
  early_.clear();
  status_mid_ = -1;
  greet_ = false;
  std::size_t held = 0;
  {
    // What was given to the broker and not acknowledged goes again, first.
    std::lock_guard<std::mutex> lock(mutex_);
    spool_.erase(std::remove_if(spool_.begin(), spool_.begin() + static_cast<long>(sent_),
                                [&](const Unit& u) {
                                  if (u.acked) spool_bytes_ -= u.payload.size();
                                  return u.acked;
                                }),
                 spool_.begin() + static_cast<long>(sent_));
    sent_ = 0;
    held = spool_.size();
  }
  last_failure_ = (was_connected ? "connection lost: " : "connect failed: ") + why;
  if (!outage_said_) {
    Note((was_connected ? "connection lost: " : "connect failed: ") + why + LastLog() +
         "; reconnecting, holding what the device says (" + Messages(held) + " so far)");
    outage_said_ = true;
  }
  changed_ = true;
  Later();
}

void BrokerGateway::Goodbye() {
  if (mosq_ == nullptr) return;
  bool failed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    failed = failed_;
  }
  if (connected_ && !failed) {
    // A clean end says "offline" itself: the broker sends the will only for a connection lost.
    status_acked_ = false;
    if (mosquitto_publish(mosq_, &status_mid_, status_topic_.c_str(), 7, "offline", 1, true) ==
        MOSQ_ERR_SUCCESS) {
      const Clock::time_point until = Clock::now() + kGoodbye;
      while (!status_acked_ && Clock::now() < until) {
        struct pollfd fd = {mosquitto_socket(mosq_), POLLIN, 0};
        if (mosquitto_want_write(mosq_)) fd.events |= POLLOUT;
        poll(&fd, 1, 50);
        int rc = MOSQ_ERR_SUCCESS;
        if (fd.revents & (POLLIN | POLLERR | POLLHUP)) rc = mosquitto_loop_read(mosq_, 64);
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq_))
          rc = mosquitto_loop_write(mosq_, 64);
        if (rc != MOSQ_ERR_SUCCESS) break;
      }
    }
    ApplyAcks();
    mosquitto_disconnect(mosq_);
    if (mosquitto_want_write(mosq_)) mosquitto_loop_write(mosq_, 1);
  }
  mosquitto_destroy(mosq_);
  mosq_ = nullptr;
}

}  // namespace

bool MqttBuiltIn() { return true; }

GatewayMaker MqttGateway(const MqttOptions& options) {
  return [options](Hub& hub, Output& out) {
    return std::unique_ptr<Gateway>(new BrokerGateway(options, hub, out));
  };
}

}  // namespace ovcat
