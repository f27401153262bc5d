/*
 * Turns an error number into its message through a switch generated from OVCOMM_ERROR_LIST; the
 * lookup answers null for an unlisted number, which the C-linkage function replaces with "unknown
 * error".
 */
#include <ovcomm/ErrorText.h>

#include "platform/errors.h"

namespace Orvanta::OvComm {

const char* ErrorMessage(int number) {
  switch (number) {
#define OVCOMM_ERROR_CASE(name, value, message) \
  case value:                                   \
    return message;
    OVCOMM_ERROR_LIST(OVCOMM_ERROR_CASE)
#undef OVCOMM_ERROR_CASE
    default:
      return nullptr;
  }
}

}  // namespace Orvanta::OvComm

extern "C" const char* OvCommErrorText(int number) {
  const char* message = Orvanta::OvComm::ErrorMessage(number);
  return message ? message : "unknown error";
}
