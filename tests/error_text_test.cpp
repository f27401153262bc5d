// OvCommErrorText, as a host calls it through the shared library.
#include <gtest/gtest.h>
#include <ovcomm/ErrorText.h>

#include <cstring>

namespace {

// EXPECT_STREQ compares characters, not pointers, so the exact wording is part of what hosts may
// rely on. The number is printed to identify a failing row.
TEST(ErrorText, NamesTheNumbersHostsSee) {
  struct Case {
    int number;
    const char* text;
  } cases[] = {
      {2, "the system cannot find the file specified"},
      {5, "access denied (the port may be in use)"},
      {1117, "I/O device error"},
      {10040, "message too long"},
      {10054, "connection reset"},
      {10057, "not connected"},
      {10061, "connection refused"},
      {11001, "host not found"},
  };
  for (const Case& c : cases) EXPECT_STREQ(OvCommErrorText(c.number), c.text) << c.number;
}

TEST(ErrorText, UnknownNumbersGetATextToo) {
  // Zero and negative numbers count as unknown too. A null result would fail the comparison, so
  // callers get a printable string here.
  for (int number : {0, -1, 7, 9999, 10000, 99999, 0x7FFFFFFF})
    EXPECT_STREQ(OvCommErrorText(number), "unknown error") << number;
}

}  // namespace
