/*
 * Puts words next to error numbers, including one carried in an exception's text; a text without
 * the expected prefix passes through unchanged.
 */
#include "errors.h"

#include <ovcomm/ErrorText.h>

#include <cstdlib>

namespace ovcat {

std::string DescribeError(int code) { return std::to_string(code) + " " + OvCommErrorText(code); }

std::string DescribeSerialException(const std::exception& e) {
  std::string text = e.what();
  const std::string prefix = "error is ";
  if (text.compare(0, prefix.size(), prefix) == 0)
    return DescribeError(std::atoi(text.c_str() + prefix.size()));
  return text;
}

}  // namespace ovcat
