// The broker's endpoint, the MQTT thread's half: connecting (and again, with the back-off),
// publishing the spool in order within a window, taking the acknowledgements, the messages for
// the device, and the last "offline".
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "endpoint_mqtt.h"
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
constexpr auto kGoodbye = std::chrono::seconds(2);  // for the last "offline" to be acknowledged
constexpr int kTick = 1000;                         // ms between keep-alive checks

// Milliseconds until then, within 0 and longest; rounded up, so that a wake-up is not before it.
int MillisecondsUntil(Clock::time_point then, int longest) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(then - Clock::now());
  return static_cast<int>(std::max<long long>(0, std::min<long long>(longest, left.count() + 1)));
}

}  // namespace

void BrokerEndpoint::OnLog(struct mosquitto*, void* self, int level, const char* text) {
  if (level == MOSQ_LOG_ERR) static_cast<BrokerEndpoint*>(self)->last_log_ = text;
}

void BrokerEndpoint::TlsFailed() {
  Fail("TLS failed" + LastLog() + "; the broker's certificate must be signed by " +
       (o_.cafile.empty() ? "an authority the system trusts (or give --cafile)" : "--cafile") +
       " and name the host " + o_.broker.host);
}

void BrokerEndpoint::Run() {
  retry_at_ = Clock::now();
  const Clock::time_point give_up = retry_at_ + Seconds(o_.connect_timeout);
  while (Turn(give_up)) {
  }
  Goodbye();
  c_.hub.Notify();
}

bool BrokerEndpoint::Turn(Clock::time_point give_up) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_ || failed_) return false;
  }
  const bool limited = o_.connect_timeout > 0 && !ever_connected_;
  if (limited && Clock::now() >= give_up) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", o_.connect_timeout);
    Fail(std::string("no connection to the broker within --connect-timeout ") + seconds + " s" +
         (last_failure_.empty() ? "" : " (" + last_failure_ + ")"));
    return false;
  }
  if (mosq_ == nullptr && Clock::now() >= retry_at_ && !Connect()) Later();
  struct pollfd fds[2] = {{wake_[0], POLLIN, 0}, {-1, 0, 0}};
  int timeout = kTick;
  if (mosq_ != nullptr) {
    fds[1].fd = mosquitto_socket(mosq_);
    fds[1].events = static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0));
  } else {
    timeout = MillisecondsUntil(retry_at_, kTick);
  }
  if (limited) timeout = MillisecondsUntil(give_up, timeout);
  if (changed_) {
    changed_ = false;
    c_.hub.Notify();
  }
  if (poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR) {
    Fail("poll failed: " + ErrnoText(errno));
    return false;
  }
  if (fds[0].revents & POLLIN) {
    char drain[64];
    while (read(wake_[0], drain, sizeof drain) > 0) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = false;
  }
  if (mosq_ == nullptr) return true;
  int rc = MOSQ_ERR_SUCCESS;
  if (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) rc = mosquitto_loop_read(mosq_, 64);
  if (rc == MOSQ_ERR_SUCCESS && mosq_ != nullptr && mosquitto_want_write(mosq_))
    rc = mosquitto_loop_write(mosq_, 64);
  if (rc == MOSQ_ERR_SUCCESS && mosq_ != nullptr) rc = mosquitto_loop_misc(mosq_);
  ApplyAcks();
  if (rc != MOSQ_ERR_SUCCESS) {
    if (rc == MOSQ_ERR_TLS) {
      TlsFailed();
      return false;
    }
    Ended(MqttReason(rc));
    return true;
  }
  if (greet_) Greet();
  Publish();
  ApplyAcks();
  return true;
}

bool BrokerEndpoint::Configure() {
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
  const Channel& b = o_.broker;
  if (!b.user.empty())
    mosquitto_username_pw_set(mosq_, b.user.c_str(),
                              o_.password.empty() ? nullptr : o_.password.c_str());
  if (!b.tls) return true;
  // Without --cafile the system's authorities are trusted, where OpenSSL looks for them
  // (SSL_CERT_FILE and SSL_CERT_DIR name other places). mosquitto_tls_set refuses to be given
  // no authorities at all; the option alone turns TLS on.
  int rc = o_.cafile.empty()
               ? mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1)
               : mosquitto_tls_set(mosq_, o_.cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(mosq_, false);
  if (rc == MOSQ_ERR_SUCCESS) return true;
  Fail("TLS could not be set up: " + MqttReason(rc) + LastLog());
  return false;
}

bool BrokerEndpoint::Connect() {
  const Channel& b = o_.broker;
  mosq_ = mosquitto_new(client_id_.c_str(), true, this);
  if (mosq_ == nullptr) {
    Fail("the MQTT client could not be made: " + ErrnoText(errno));
    return false;
  }
  if (!Configure()) {
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    return false;
  }
  int rc = mosquitto_connect_async(mosq_, b.host.c_str(), static_cast<int>(b.port), kKeepalive);
  if (rc == MOSQ_ERR_SUCCESS) return true;
  std::string why = MqttReason(rc);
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
    Note("connect failed: " + why + LastLog() + "; trying again until it answers");
    outage_said_ = true;
    changed_ = true;
  }
  return false;
}

void BrokerEndpoint::Connected(int rc) {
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
      (held > 0 && ever_connected_ ? "; publishing the " + MessageCount(held) + " held" : "");
  ever_connected_ = true;
  outage_said_ = false;
  backoff_.Reset();
  changed_ = true;
  greet_ = true;
}

void BrokerEndpoint::Greet() {
  // Not from within the callback: libmosquitto holds its callback lock there, and publishing
  // takes its other locks in the opposite order.
  greet_ = false;
  mosquitto_publish(mosq_, &status_mid_, status_topic_.c_str(), 6, "online", 1, true);
  mosquitto_subscribe(mosq_, nullptr, tx_topic_.c_str(), o_.qos);
}

void BrokerEndpoint::Subscribed() {
  // Said once the broker has the subscription, so that what is published on tx from then on
  // reaches the device.
  Note(connected_note_ + "; " + tx_topic_ + " goes to the device");
  changed_ = true;
}

void BrokerEndpoint::Acked(int mid) {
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

void BrokerEndpoint::Message(const struct mosquitto_message* m) {
  if (m->topic == nullptr || tx_topic_ != m->topic) return;
  std::lock_guard<std::mutex> lock(mutex_);
  inbox_.emplace_back(static_cast<const char*>(m->payload),
                      static_cast<std::size_t>(m->payloadlen));
  changed_ = true;
}

void BrokerEndpoint::Publish() {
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
        Fail("a message of " + ByteCount(payload.size()) + " is too long for MQTT");
        return;
      }
      Ended(MqttReason(rc));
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

void BrokerEndpoint::ApplyAcks() {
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

void BrokerEndpoint::Ended(const std::string& why) {
  mosquitto_destroy(mosq_);
  mosq_ = nullptr;
  // The broker closes a connection it refused: the refusal alone is said, nothing is retried.
  if (failed()) return;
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
    Note(last_failure_ + LastLog() + "; reconnecting, holding what the device says (" +
         MessageCount(held) + " so far)");
    outage_said_ = true;
  }
  changed_ = true;
  Later();
}

void BrokerEndpoint::Goodbye() {
  if (mosq_ == nullptr) return;
  if (connected_ && !failed()) {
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

}  // namespace ovcat
