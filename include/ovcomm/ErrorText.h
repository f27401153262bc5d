/* Messages for the error numbers the library returns. Every number is in the Windows numbering
   on every platform: system codes below 10000 (2 file not found, 5 access denied, ...) and
   Windows Sockets codes from 10000 on (10061 connection refused, 11001 host not found, ...).
   This header compiles as C and as C++. */
#ifndef OVCOMM_ERRORTEXT_H
#define OVCOMM_ERRORTEXT_H

#include <ovcomm/export.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A short English message for number, such as "connection refused" for 10061, or "unknown
   error" for a number the library does not know. Never null; the text is static and must not
   be released. */
OVCOMM_API const char* OvCommErrorText(int number);

#ifdef __cplusplus
}
#endif

#endif /* OVCOMM_ERRORTEXT_H */
