// The stamps --timestamps puts before a unit, in each style, from fixed times; and the styles as
// the command line names them.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "checks.h"
#include "options.h"
#include "output.h"

namespace ovcat {
namespace {

Clock::duration Micros(std::int64_t micros) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(micros));
}

TEST(StampText, SecondsSinceTheStartOrTheUnitBefore) {
  const struct {
    StampStyle style;
    std::int64_t since_start_us, since_previous_us;
    const char* text;
  } kCases[] = {
      {StampStyle::kStart, 0, 0, "[   0.000000] "},
      {StampStyle::kStart, 1500000, 7, "[   1.500000] "},
      {StampStyle::kStart, 12345678901, 0, "[12345.678901] "},  // wider, never cut
      {StampStyle::kDelta, 9000000, 12345, "[  +0.012345] "},
      {StampStyle::kDelta, 9000000, 0, "[  +0.000000] "},
      {StampStyle::kDelta, 0, 61000001, "[ +61.000001] "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // The wall clock plays no part in these.
    EXPECT_EQ(StampText(c.style, Micros(c.since_start_us), Micros(c.since_previous_us),
                        1798880987698, 3600),
              c.text);
  }
}

TEST(StampText, TheWallClockInTheLocalZone) {
  const struct {
    std::int64_t wall_ms;
    long offset;  // seconds east of UTC
    const char* wall;
    const char* iso;
  } kCases[] = {
      {1798880987698, 0, "[09:09:47.698] ", "[2027-01-02T09:09:47.698+00:00] "},
      {1798880987698, 19800, "[14:39:47.698] ", "[2027-01-02T14:39:47.698+05:30] "},
      // The offset moves the date: a leap day, and the day after it.
      {1709251199999, 0, "[23:59:59.999] ", "[2024-02-29T23:59:59.999+00:00] "},
      {1709251199999, 3600, "[00:59:59.999] ", "[2024-03-01T00:59:59.999+01:00] "},
      // 2100 is no leap year; 2000 is one.
      {4107540600000, 1800, "[00:00:00.000] ", "[2100-03-01T00:00:00.000+00:30] "},
      {951825600000, 20700, "[17:45:00.000] ", "[2000-02-29T17:45:00.000+05:45] "},
      // West of UTC, a half hour, and the day before.
      {1814331600500, -34200, "[19:30:00.500] ", "[2027-06-29T19:30:00.500-09:30] "},
      {0, -18000, "[19:00:00.000] ", "[1969-12-31T19:00:00.000-05:00] "},
      // Before 1970 the milliseconds still count up within their second.
      {-1, 0, "[23:59:59.999] ", "[1969-12-31T23:59:59.999+00:00] "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.iso);
    // The spans play no part in these.
    EXPECT_EQ(StampText(StampStyle::kWall, Micros(5), Micros(3), c.wall_ms, c.offset), c.wall);
    EXPECT_EQ(StampText(StampStyle::kIso, Micros(5), Micros(3), c.wall_ms, c.offset), c.iso);
  }
}

TEST(StampStyle, TheCommandLineNamesOne) {
  const struct {
    std::vector<std::string> args;
    bool stamped;
    StampStyle style;
    const char* problem;
  } kCases[] = {
      {{"tcp:127.0.0.1:1"}, false, StampStyle::kStart, ""},
      {{"-t", "tcp:127.0.0.1:1"}, true, StampStyle::kStart, ""},
      // A channel after the bare option is the channel, never its value.
      {{"--timestamps", "tcp:127.0.0.1:1"}, true, StampStyle::kStart, ""},
      {{"-tx", "tcp:127.0.0.1:1"}, true, StampStyle::kStart, ""},
      {{"--timestamps=start", "tcp:127.0.0.1:1"}, true, StampStyle::kStart, ""},
      {{"--timestamps=delta", "tcp:127.0.0.1:1"}, true, StampStyle::kDelta, ""},
      {{"--timestamps=wall", "tcp:127.0.0.1:1", "tcp-listen:2"}, true, StampStyle::kWall, ""},
      {{"--timestamps=iso", "--serve", "x.rec", "tcp-listen:2"}, true, StampStyle::kIso, ""},
      {{"--timestamps=hours", "tcp:127.0.0.1:1"},
       false,
       StampStyle::kStart,
       "--timestamps: expected delta, wall or iso (as --timestamps=wall), not 'hours'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args.front());
    CommandLine line;
    CLI::App app{"", "ovcat"};
    SetUpOptions(app, line);
    std::string problem = ParseCommandLine(app, c.args, line);
    if (problem.empty()) problem = CheckAnyMode(line);
    BridgeSettings bridge;
    if (problem.empty())
      problem = line.second_text.empty() ? CheckOneChannel(line) : CheckBridge(line, bridge);
    EXPECT_EQ(problem, c.problem);
    if (!problem.empty()) continue;
    const OutputOptions& o = line.second_text.empty() ? line.settings.output : bridge.base.output;
    EXPECT_EQ(o.timestamps, c.stamped);
    EXPECT_EQ(o.stamps, c.style);
    EXPECT_EQ(o.hex, c.args.front() == "-tx");
  }
}

}  // namespace
}  // namespace ovcat
