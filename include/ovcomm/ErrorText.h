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

/* Why the calling thread's last CreatePortInstance failed, as an error number OvCommErrorText
   reads; 0 after one that succeeded. The results of CreatePortInstance are not error numbers
   themselves (4 is "the device cannot be opened", not "too many open files"); this is the cause:
     2     no such device or file
     3     no such folder on the way to it
     5     access denied (Windows also reports a serial port another program holds so)
     32    in use by another program
     1     not a serial device: a regular file or a folder named as one (the number Windows
           gives when a serial operation meets a handle that is no serial device)
     87    no SerialConfig or no path was given
     50    the port kind is not supported; 8 the port could not be made
     other the device's error number, such as that of a configuration step it refused
   Each thread has its own. */
OVCOMM_API int GetLastPortOpenError(void);

/* A short English message for a result of CreatePortInstance (0 "the port is open", 1, 2, 3, 4,
   and any other number, a configuration error a serial device reported). Never null; static. */
OVCOMM_API const char* OvCommPortResultText(int result);

#ifdef __cplusplus
}
#endif

#endif /* OVCOMM_ERRORTEXT_H */
