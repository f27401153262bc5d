/*
 * Puts the error number before the library's words for it.
 */
#include "errors.h"

#include <ovcomm/ErrorText.h>

namespace ovcat {

std::string DescribeError(int code) { return std::to_string(code) + " " + OvCommErrorText(code); }

}  // namespace ovcat
