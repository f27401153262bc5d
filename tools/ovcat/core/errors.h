// Error numbers as the library reports them (Windows Sockets numbers for sockets, Windows
// system error codes for serial devices), with the words a user reads next to them.
#pragma once

#include <exception>
#include <string>

namespace ovcat {

// "10061 connection refused"; a number without an entry reads "N unknown error".
std::string DescribeError(int code);

// A failed serial read as the library reports it ("error is N", N a system error code), in
// the words DescribeError gives.
std::string DescribeSerialException(const std::exception& e);

}  // namespace ovcat
