// A replayed file as an endpoint, polled as the modes poll it: a paced replay never waits in
// Poll, shows no chunk before its time, and keeps a chunk that is due while the sink takes
// nothing; a file that cannot be replayed does not open.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "constants.h"
#include "endpoint_kinds.h"
#include "session.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using ovcat::Clock;
using ovcat::Event;
using ovcat::Seconds;

// A folder of the test's own, removed at the end.
class Folder : public TempFolder {
 public:
  Folder() : TempFolder("ovcat_endpoint_") {}
};

// Keeps what it is handed and when, and takes only while wants is set.
class Collector : public ovcat::Sink {
 public:
  bool Wants() override { return wants; }
  std::size_t Batch() override { return 1; }
  void Take(ovcat::Peer&, const ovcat::OutputPiece* pieces, std::size_t count) override {
    for (std::size_t i = 0; i < count; ++i) {
      chunks.emplace_back(reinterpret_cast<const char*>(pieces[i].data), pieces[i].length);
      times.push_back(Clock::now());
    }
  }
  std::string All() const {
    std::string all;
    for (const std::string& chunk : chunks) all += chunk;
    return all;
  }

  bool wants = true;
  std::vector<std::string> chunks;
  std::vector<Clock::time_point> times;
};

class FileEndpointTest : public ::testing::Test {
 protected:
  std::unique_ptr<ovcat::Endpoint> Open(const std::string& path, const std::string& timing) {
    settings_.channel = ovcat::Channel();
    EXPECT_EQ(ovcat::ParseChannel("file:" + path, settings_.channel), "");
    settings_.timing_path = timing;
    settings_.output.quiet = true;
    out_.reset(new ovcat::Output(settings_.output, Clock::now()));
    ovcat::EndpointContext context{hub_, *out_, settings_};
    context.side = 'A';  // no progress line
    std::unique_ptr<ovcat::Endpoint> endpoint = ovcat::MakeFileEndpoint(settings_.channel, context);
    EXPECT_TRUE(endpoint && endpoint->Open());
    return endpoint;
  }
  // Polls until an event or limit, waiting as a mode waits between polls.
  Event PollUntil(ovcat::Endpoint& endpoint, Collector& sink, std::size_t chunks,
                  Clock::duration limit) {
    const Clock::time_point until = Clock::now() + limit;
    std::uint64_t seen = 0;
    while (Clock::now() < until && sink.chunks.size() < chunks) {
      Clock::time_point wake = std::min(until, Clock::now() + ovcat::kIdle);
      const Event event = endpoint.Poll(wake, sink);
      if (event != Event::kNone) return event;
      hub_.Wait(seen, wake);
    }
    return Event::kNone;
  }

  Folder folder_;
  ovcat::Hub hub_;
  ovcat::Settings settings_;
  std::unique_ptr<ovcat::Output> out_;
};

// One replay per test program: the library's replay position is the process's, and a second
// replay would start where this one stopped.
TEST_F(FileEndpointTest, APacedReplayWaitsOutsidePollAndHoldsWhatIsNotTaken) {
  const std::string path = folder_.Write("r.rec", "abcdefghi");
  const std::string timing = folder_.Write("r.t", "0.4 3\n0.1 3\n0.3 3\n");
  const Clock::time_point opened = Clock::now();
  std::unique_ptr<ovcat::Endpoint> endpoint = Open(path, timing);
  ASSERT_TRUE(endpoint);
  EXPECT_FALSE(endpoint->takes_input());
  EXPECT_TRUE(endpoint->can_wait());
  Collector sink;
  Clock::time_point wake = Clock::now() + ovcat::kIdle;
  EXPECT_EQ(endpoint->Poll(wake, sink), Event::kNone);
  // Not due yet: nothing handed over, and the wake says when it is.
  EXPECT_TRUE(sink.chunks.empty());
  EXPECT_GE(wake, opened + Seconds(0.4));
  EXPECT_LE(wake, Clock::now() + Seconds(0.4));
  EXPECT_EQ(PollUntil(*endpoint, sink, 1, std::chrono::seconds(10)), Event::kNone);
  ASSERT_EQ(sink.chunks, (std::vector<std::string>{"abc"}));
  EXPECT_GE(sink.times[0], opened + Seconds(0.4));
  // The second chunk falls due while the sink takes nothing: it waits.
  sink.wants = false;
  EXPECT_EQ(PollUntil(*endpoint, sink, 2, std::chrono::milliseconds(400)), Event::kNone);
  EXPECT_EQ(sink.chunks.size(), 1u);
  sink.wants = true;
  EXPECT_EQ(PollUntil(*endpoint, sink, 4, std::chrono::seconds(10)), Event::kEnded);
  ASSERT_EQ(sink.chunks, (std::vector<std::string>{"abc", "def", "ghi"}));
  // The second went out late: the third's delay counts from then.
  EXPECT_GE(sink.times[2], sink.times[1] + Seconds(0.3));
  EXPECT_TRUE(endpoint->Close(nullptr));
}

TEST_F(FileEndpointTest, AFolderOrAMissingFileDoesNotOpen) {
  const std::string folder = folder_.Write("r.rec", "") + ".d";
  fs::create_directories(folder);
  settings_.output.quiet = true;
  out_.reset(new ovcat::Output(settings_.output, Clock::now()));
  for (const std::string& path : {folder, folder + "/missing.rec"}) {
    SCOPED_TRACE(path);
    ovcat::Channel channel;
    ASSERT_EQ(ovcat::ParseChannel("file:" + path, channel), "");
    ovcat::EndpointContext context{hub_, *out_, settings_};
    EXPECT_FALSE(ovcat::MakeFileEndpoint(channel, context)->Open());
  }
}

}  // namespace
