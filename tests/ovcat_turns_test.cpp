// A conversation played as the device, in turns with the host: every time point is given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "turns.h"

namespace {

using ovcat::Clock;
using ovcat::Conversation;
using ovcat::MatchMode;
using ovcat::MismatchAction;
using ovcat::Seconds;
using ovcat::TurnOptions;
using ovcat::Turns;
using Step = ovcat::Turns::Step;

struct Entry {
  char stream;
  double delay;
  std::string bytes;
};

Conversation Make(const std::vector<Entry>& entries) {
  Conversation conversation;
  double time = 0;
  for (const Entry& e : entries) {
    time += e.delay;
    conversation.chunks.push_back(
        {e.stream, e.delay, time, conversation.bytes.size(), e.bytes.size()});
    conversation.bytes.insert(conversation.bytes.end(), e.bytes.begin(), e.bytes.end());
  }
  return conversation;
}

const Clock::time_point kStart = Clock::time_point{} + Seconds(1000);

// Drives one Turns: what the host sends, and what the next step is.
struct Player {
  Turns turns;
  const unsigned char* chunk = nullptr;
  std::size_t length = 0;
  Clock::time_point due{};

  Player(const Conversation& conversation, const TurnOptions& options)
      : turns(conversation, options, kStart) {}
  void Host(const std::string& bytes, double at) {
    turns.Received(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                   kStart + Seconds(at));
  }
  Step Next() { return turns.Next(chunk, length, due); }
  std::string Sent() const { return std::string(reinterpret_cast<const char*>(chunk), length); }
};

TEST(OvcatTurns, AnswerFollowsTheCompleteRequest) {
  const Conversation conversation = Make({{'I', 0, "hello\n"}, {'O', 0.5, "world\n"}});
  Player p(conversation, TurnOptions());
  EXPECT_EQ(p.turns.total(), 6u);
  EXPECT_EQ(p.Next(), Step::kWaitHost);
  p.Host("hel", 1);
  EXPECT_EQ(p.Next(), Step::kWaitHost);
  p.Host("lo\n", 3);
  ASSERT_EQ(p.Next(), Step::kSend);
  EXPECT_EQ(p.Sent(), "world\n");
  EXPECT_EQ(p.due, kStart + Seconds(3.5));  // the delay counts from the request's end
  EXPECT_EQ(p.turns.done(), 6u);
  EXPECT_EQ(p.Next(), Step::kEnded);
  EXPECT_EQ(p.Next(), Step::kEnded);
}

TEST(OvcatTurns, DeviceChunksKeepTheirDelays) {
  const Conversation conversation =
      Make({{'O', 0.25, "a"}, {'O', 0.5, "bb"}, {'O', 1, "ccc"}, {'I', 0, "x"}, {'O', 2, "d"}});
  TurnOptions options;
  options.speed = 2;
  Player p(conversation, options);
  EXPECT_EQ(p.turns.total(), 7u);
  ASSERT_EQ(p.Next(), Step::kSend);
  EXPECT_EQ(p.Sent(), "a");
  EXPECT_EQ(p.due, kStart + Seconds(0.125));
  p.turns.Sent(p.due);
  ASSERT_EQ(p.Next(), Step::kSend);
  EXPECT_EQ(p.Sent(), "bb");
  EXPECT_EQ(p.due, kStart + Seconds(0.375));
  // Sent late: the next delay counts from when it went.
  p.turns.Sent(kStart + Seconds(10));
  ASSERT_EQ(p.Next(), Step::kSend);
  EXPECT_EQ(p.Sent(), "ccc");
  EXPECT_EQ(p.due, kStart + Seconds(10.5));
  p.turns.Sent(kStart + Seconds(1));  // an earlier time moves nothing back
  EXPECT_EQ(p.Next(), Step::kWaitHost);
  EXPECT_EQ(p.turns.done(), 6u);
  // The request came before the last chunk was due: the answer's delay counts from that.
  p.Host("x", 10.2);
  ASSERT_EQ(p.Next(), Step::kSend);
  EXPECT_EQ(p.due, kStart + Seconds(11.5));
  p.turns.Sent(p.due);
  EXPECT_EQ(p.Next(), Step::kEnded);
}

TEST(OvcatTurns, RequestPiecesInARowAreOneRequest) {
  const Conversation conversation =
      Make({{'I', 0, "ab"}, {'I', 0.1, "cd"}, {'O', 0, "ok"}, {'I', 0, "e"}, {'O', 0, "!"}});
  Player p(conversation, TurnOptions());
  p.Host("abcde", 0);  // more than the request: the rest waits for the next one
  ASSERT_EQ(p.Next(), Step::kSend);
  EXPECT_EQ(p.Sent(), "ok");
  ASSERT_EQ(p.Next(), Step::kSend);
  EXPECT_EQ(p.Sent(), "!");
  EXPECT_EQ(p.Next(), Step::kEnded);
}

TEST(OvcatTurns, ExactMismatchSaysWhatCame) {
  struct Case {
    MismatchAction action;
    Step after;  // the step once the host then sends the request
  };
  const Case cases[] = {{MismatchAction::kSkip, Step::kSend},
                        {MismatchAction::kClose, Step::kEnded},
                        {MismatchAction::kStop, Step::kEnded}};
  const Conversation conversation = Make({{'I', 0, "hello\n"}, {'O', 0, "world"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.action));
    TurnOptions options;
    options.on_mismatch = c.action;
    options.loop = true;  // a closed conversation does not start over
    Player p(conversation, options);
    p.Host("help", 0);
    ASSERT_EQ(p.Next(), Step::kMismatch);
    EXPECT_EQ(p.turns.mismatch(), "request 1: expected 'hello\\n', got 'help'");
    p.Host("hello\n", 1);
    EXPECT_EQ(p.Next(), c.after);
  }
}

TEST(OvcatTurns, MismatchEscapesAndCountsRequests) {
  const Conversation conversation =
      Make({{'I', 0, "a"}, {'O', 0, "1"}, {'I', 0, "\t\\\x01"}, {'O', 0, "2"}});
  Player p(conversation, TurnOptions());
  p.Host("a", 0);
  ASSERT_EQ(p.Next(), Step::kSend);
  p.Host("\t\\\x02zz", 0);
  ASSERT_EQ(p.Next(), Step::kMismatch);
  EXPECT_EQ(p.turns.mismatch(), "request 2: expected '\\t\\\\\\x01', got '\\t\\\\\\x02'");
}

TEST(OvcatTurns, LineModeTakesAnyLineEnd) {
  const Conversation conversation = Make({{'I', 0, "a\r\nb\r\n"}, {'O', 0, "ok"}});
  const std::vector<std::vector<std::string>> sends = {
      {"a\nb\n"}, {"a\r\nb\r\n"}, {"a\rb\r"}, {"a\r", "\nb\n"}, {"a", "\r", "\n", "b", "\r\n"}};
  for (const std::vector<std::string>& pieces : sends) {
    std::string all;
    for (const std::string& piece : pieces) all += piece + "|";
    SCOPED_TRACE(all);
    TurnOptions options;
    options.match = MatchMode::kLine;
    Player p(conversation, options);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(p.Next(), Step::kWaitHost) << i;
      p.Host(pieces[i], 0);
    }
    ASSERT_EQ(p.Next(), Step::kSend);
    EXPECT_EQ(p.Sent(), "ok");
  }
}

TEST(OvcatTurns, LineModeMismatches) {
  struct Case {
    std::string request, host, mismatch;
  };
  const Case cases[] = {
      {"a\nb\n", "a\nc\n", "request 1: expected line 'b', got 'c'"},
      {"a\nb\n", "a\nbb", "request 1: expected 'b', got 'bb'"},
      {"a\n", "x", "request 1: expected 'a', got 'x'"},
      {"ab\n", "a\n", "request 1: expected line 'ab', got 'a'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    TurnOptions options;
    options.match = MatchMode::kLine;
    const Conversation conversation = Make({{'I', 0, c.request}, {'O', 0, "ok"}});
    Player p(conversation, options);
    p.Host(c.host, 0);
    ASSERT_EQ(p.Next(), Step::kMismatch);
    EXPECT_EQ(p.turns.mismatch(), c.mismatch);
  }
}

// A request whose last line has no line end is complete without one.
TEST(OvcatTurns, LineModeOpenLastLine) {
  TurnOptions options;
  options.match = MatchMode::kLine;
  const Conversation conversation = Make({{'I', 0, "go\nnow"}, {'O', 0, "ok"}});
  Player p(conversation, options);
  p.Host("go\r\nno", 0);
  EXPECT_EQ(p.Next(), Step::kWaitHost);
  p.Host("w", 0);
  ASSERT_EQ(p.Next(), Step::kSend);
  EXPECT_EQ(p.Sent(), "ok");
}

TEST(OvcatTurns, AnyMatchTakesWhateverCame) {
  TurnOptions options;
  options.match = MatchMode::kAny;
  const Conversation conversation = Make({{'I', 0, "query"}, {'O', 0, "answer"}});
  Player p(conversation, options);
  EXPECT_EQ(p.Next(), Step::kWaitHost);
  p.Host("", 0);  // nothing is not a request
  EXPECT_EQ(p.Next(), Step::kWaitHost);
  p.Host("?", 0);
  ASSERT_EQ(p.Next(), Step::kSend);
  EXPECT_EQ(p.Sent(), "answer");
}

TEST(OvcatTurns, LoopStartsOver) {
  TurnOptions options;
  options.loop = true;
  const Conversation conversation = Make({{'I', 0, "q"}, {'O', 1, "a"}});
  Player p(conversation, options);
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_EQ(p.Next(), Step::kWaitHost);
    p.Host("q", 10.0 * pass);
    ASSERT_EQ(p.Next(), Step::kSend);
    EXPECT_EQ(p.due, kStart + Seconds(10.0 * pass + 1));
    EXPECT_EQ(p.turns.done(), 1u);
    p.turns.Sent(p.due);
  }
}

TEST(OvcatTurns, EmptyConversationEnds) {
  TurnOptions options;
  options.loop = true;
  const Conversation conversation;
  Player p(conversation, options);
  EXPECT_EQ(p.Next(), Step::kEnded);
  EXPECT_EQ(p.turns.total(), 0u);
}

}  // namespace
