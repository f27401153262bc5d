// The broker's endpoint (mqtt://, mqtts://): what the device says is published on TOPIC/rx, a
// message per unit (a line, a received chunk, or what came before a silence); what is published
// on TOPIC/tx is handed to the sink, a message per chunk, from the endpoint's one peer. The
// main thread's half is endpoint_mqtt.cpp, the MQTT thread's endpoint_mqtt_thread.cpp: all of
// libmosquitto is driven from that thread, which shares the spool, the inbox and what it has to
// say with the main thread under mutex_, and wakes it through the hub.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backoff.h"
#include "endpoint_kinds.h"
#include "lines.h"
#include "mqtt.h"

struct mosquitto;
struct mosquitto_message;

namespace ovcat {

class BrokerEndpoint : public EndpointBase {
 public:
  BrokerEndpoint(const Channel& channel, const EndpointContext& context);
  ~BrokerEndpoint() override { Close(nullptr); }

  bool Open() override;
  Event Poll(Clock::time_point& wake, Sink& sink) override;
  // A chunk the device said, cut into messages; the spool takes it (or drops its oldest).
  bool Send(const unsigned char* data, std::size_t length) override;
  // False only for a source that can wait (a replayed file) while the spool is full.
  bool Ready() override;
  void Report(Clock::time_point now, Clock::time_point& wake) override;
  // The spool's: what it dropped when full, and what it holds.
  void Backlog(const Peer* peer, std::uint64_t& lost, std::uint64_t& queued) override;
  // What the device said goes out, and this waits until the broker has all of it, the run is
  // stopped or the endpoint failed; the deadline is not this wait's bound (the broker's
  // acknowledgements and --connect-timeout are).
  bool Flush(std::uint64_t& seen, Clock::time_point deadline) override;
  bool Close(Sink* last) override;
  // The other traits are the defaults: it is open while the broker is away (the spool holds
  // what the device says), what it receives cannot wait, it does not linger, and it has no
  // client to be the oldest (--writers first lets its one peer write).

 private:
  // A message waiting in the spool. The units given to the broker and not yet acknowledged are
  // always the spool's first ones, so that after a reconnection everything goes out again in
  // the order the device said it.
  struct Unit {
    std::uint64_t seq;
    std::string payload;
    bool acked = false;
  };

  // --- main thread (endpoint_mqtt.cpp) ---
  // A finished unit into the spool; when it is full, the oldest waiting units make room (a
  // source that can wait is held by Ready instead).
  void Emit(std::string unit);
  // What the device said and no unit holds yet: a line or a frame not yet complete.
  void EmitPending();
  // Says what the MQTT thread noted; false once it failed (its reason said as an error).
  bool SayNotes();
  void Wake();

  // --- the MQTT thread (endpoint_mqtt_thread.cpp) ---
  void Run();
  // One turn of the thread's loop: waits for the broker's socket, the wake-up pipe or the
  // next deadline, and does what is due. False once the thread is to end.
  bool Turn(Clock::time_point give_up);
  bool Connect();  // false: not started, tried again later (or failed_ is set)
  bool Configure();
  void Ended(const std::string& why);
  void TlsFailed();
  void Later() { retry_at_ = Clock::now() + backoff_.Next(); }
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
  bool failed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
  }
  std::string LastLog() {
    std::string text = last_log_;
    last_log_.clear();
    return text.empty() ? "" : " (" + text + ")";
  }

  static void OnConnect(struct mosquitto*, void* self, int rc) {
    static_cast<BrokerEndpoint*>(self)->Connected(rc);
  }
  static void OnPublish(struct mosquitto*, void* self, int mid) {
    static_cast<BrokerEndpoint*>(self)->Acked(mid);
  }
  static void OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* m) {
    static_cast<BrokerEndpoint*>(self)->Message(m);
  }
  static void OnSubscribe(struct mosquitto*, void* self, int, int, const int*) {
    static_cast<BrokerEndpoint*>(self)->Subscribed();
  }
  static void OnLog(struct mosquitto*, void* self, int level, const char* text);
  void Connected(int rc);
  void Acked(int mid);
  void Subscribed();
  void Greet();
  void Message(const struct mosquitto_message* m);

  const MqttOptions o_;
  const std::string terminator_;
  std::string rx_topic_, tx_topic_, status_topic_, client_id_;
  std::thread thread_;
  int wake_[2] = {-1, -1};
  bool started_ = false;
  bool finished_ = false;

  // Main thread.
  Peer peer_;              // the broker, whose messages go to the device
  LineSplitter splitter_;  // --lines: a message per line
  std::string frame_;      // --frame-gap: what came since the last silence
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
  Backoff backoff_;
  Clock::time_point retry_at_;
};

// libmosquitto's texts end with a full stop; ovcat's messages go on after them.
std::string MqttReason(int rc);
std::string MessageCount(std::uint64_t n);
std::string ByteCount(std::size_t n);  // "N bytes", or "N.N MiB"

}  // namespace ovcat
