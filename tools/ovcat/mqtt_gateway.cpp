// The broker's endpoint behind the bridge's older Gateway interface, for as long as the bridge
// still names one (its sides go to the endpoint).
#include "endpoint_kinds.h"
#include "mqtt.h"

namespace ovcat {
namespace {

// Adapts one broker endpoint to Gateway: calls are forwarded to endpoint_, and results are
// narrowed to what the older interface can express.
class EndpointGateway : public Gateway {
 public:
  EndpointGateway(const MqttOptions& options, Hub& hub, Output& out) : options_(options) {
    EndpointContext context{hub, out, settings_};
    context.side = 'B';
    // Points at the member copy, not the constructor's argument, which need not outlive this call.
    context.mqtt = &options_;
    endpoint_ = MakeBrokerEndpoint(options_.broker, context);
  }

  bool Start() override { return endpoint_->Open(); }
  void Take(const unsigned char* data, std::size_t length) override {
    endpoint_->Send(data, length);
  }
  bool Ready() override { return endpoint_->Ready(); }
  bool Poll(Clock::time_point& wake,
            const std::function<void(const unsigned char*, std::size_t)>& deliver) override {
    Deliver sink(deliver);
    // Only kFailed ends in false; any other event, including one that delivered nothing, reads as
    // true.
    return endpoint_->Poll(wake, sink) != Event::kFailed;
  }
  bool Drain(std::uint64_t& seen) override {
    // The latest representable time serves as the deadline, so this call sets no practical time
    // limit.
    return endpoint_->Flush(seen, Clock::time_point::max());
  }
  bool Finish() override { return endpoint_->Close(nullptr); }

 private:
  class Deliver : public Sink {
   public:
    explicit Deliver(const std::function<void(const unsigned char*, std::size_t)>& deliver)
        : deliver_(deliver) {}
    void Take(Peer&, const OutputPiece* pieces, std::size_t count) override {
      // Pieces are not joined: three pieces make three deliver_ calls, in order, and zero make
      // none. The peer is dropped.
      for (std::size_t i = 0; i < count; ++i) deliver_(pieces[i].data, pieces[i].length);
    }

   private:
    const std::function<void(const unsigned char*, std::size_t)>& deliver_;
  };

  // Declared before endpoint_, so destroyed after it; the pointer in the context needs that order.
  const MqttOptions options_;
  const Settings settings_{};
  std::unique_ptr<Endpoint> endpoint_;
};

}  // namespace

GatewayMaker MqttGateway(const MqttOptions& options) {
  // Captured by copy, so the maker can outlive the caller's options.
  return [options](Hub& hub, Output& out) {
    return std::unique_ptr<Gateway>(new EndpointGateway(options, hub, out));
  };
}

}  // namespace ovcat
