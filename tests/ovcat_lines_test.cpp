// Lines cut by ovcat itself, and the waits between attempts to get a peer back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backoff.h"
#include "lines.h"

namespace ovcat {
namespace {

// What a splitter made of one stream. lines and consumed go together by index, and rest is the
// tail that had no line end.
struct Cut {
  std::vector<std::string> lines;
  std::vector<std::size_t> consumed;
  std::string rest;
};

Cut CutInPieces(LineMode mode, const std::string& stream, std::size_t piece) {
  // One splitter for all the pieces, since a line or a two-byte end may begin in one Feed and
  // finish in a later one.
  LineSplitter splitter(mode);
  Cut cut;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    const std::string part = stream.substr(at, piece);
    splitter.Feed(reinterpret_cast<const unsigned char*>(part.data()), part.size(),
                  [&](const std::string& line, std::size_t consumed) {
                    cut.lines.push_back(line);
                    cut.consumed.push_back(consumed);
                  });
  }
  cut.rest = splitter.TakeRest();
  return cut;
}

// Where the line keeps its end, consumed equals its length. In kNul the end is cut off but still
// counted, so "bc" consumes 3. kLf keeps a \r before the \n, and kCr leaves a \n inside the line.
TEST(LineSplitter, CutsAtEachModesEndWhateverThePieces) {
  // The length is given because a string built from the bare literal would stop at the first NUL.
  const std::string nul("a\0bc\0d", 6);
  struct Case {
    LineMode mode;
    std::string stream;
    std::vector<std::string> lines;
    std::vector<std::size_t> consumed;
    std::string rest;
  } cases[] = {
      {LineMode::kLf, "one\ntwo\r\nthree", {"one\n", "two\r\n"}, {4, 5}, "three"},
      {LineMode::kCrLf, "one\r\n\r\nx", {"one\r\n", "\r\n"}, {5, 2}, "x"},
      {LineMode::kCr, "a\rb\nc\r", {"a\r", "b\nc\r"}, {2, 4}, ""},
      {LineMode::kNul, nul, {"a", "bc"}, {2, 3}, "d"},
      {LineMode::kLf, "", {}, {}, ""},
      {LineMode::kLf, "\n\n", {"\n", "\n"}, {1, 1}, ""},
  };
  for (const Case& c : cases) {
    // Pieces of 1 part each \r from its \n, and 100 is longer than any of these streams, so it
    // feeds them whole. The empty stream never reaches Feed and tests TakeRest alone.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{100}}) {
      SCOPED_TRACE("stream of " + std::to_string(c.stream.size()) + " bytes in pieces of " +
                   std::to_string(piece));
      Cut cut = CutInPieces(c.mode, c.stream, piece);
      EXPECT_EQ(cut.lines, c.lines);
      EXPECT_EQ(cut.consumed, c.consumed);
      EXPECT_EQ(cut.rest, c.rest);
    }
  }
}

TEST(LineSplitter, ALongLineInSmallPiecesComesWholeAndTheSplitterStartsAgainAfterTheRest) {
  const std::string line(100000, 'x');
  Cut cut = CutInPieces(LineMode::kLf, line + "\nnext", 7);
  // An ASSERT, as the next check reads lines[0].
  ASSERT_EQ(cut.lines.size(), 1u);
  EXPECT_EQ(cut.lines[0], line + "\n");
  EXPECT_EQ(cut.rest, "next");

  LineSplitter splitter(LineMode::kLf);
  auto feed = [&](const std::string& text, std::vector<std::string>& out) {
    splitter.Feed(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                  [&](const std::string& l, std::size_t) { out.push_back(l); });
  };
  std::vector<std::string> out;
  feed("abc", out);
  // pending counts the bytes held without a line end, and TakeRest hands them over and clears
  // them.
  EXPECT_EQ(splitter.pending(), 3u);
  EXPECT_EQ(splitter.TakeRest(), "abc");
  feed("d\n", out);  // nothing of the rest taken before stays behind
  EXPECT_EQ(out, std::vector<std::string>{"d\n"});
}

TEST(Backoff, DoublesUpToTheLongestAndStartsAgainAfterAReset) {
  Backoff backoff(0.5);
  std::vector<double> waits;
  for (int i = 0; i < 5; ++i)
    waits.push_back(std::chrono::duration<double>(backoff.Next()).count());
  const std::vector<double> expected{0.1, 0.2, 0.4, 0.5, 0.5};
  ASSERT_EQ(waits.size(), expected.size());
  for (std::size_t i = 0; i < waits.size(); ++i) EXPECT_NEAR(waits[i], expected[i], 1e-9);
  backoff.Reset();
  EXPECT_NEAR(std::chrono::duration<double>(backoff.Next()).count(), 0.1, 1e-9);
  // A longest wait below the first is kept to from the second attempt on.
  Backoff short_one(0.05);
  short_one.Next();
  EXPECT_NEAR(std::chrono::duration<double>(short_one.Next()).count(), 0.05, 1e-9);
}

}  // namespace
}  // namespace ovcat
