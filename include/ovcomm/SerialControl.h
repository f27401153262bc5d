/* Serial line control beside the port interface: the state of the device's input, and (below)
 * its modem lines, break, flow control, rate and latency. Plain C functions that take the port
 * explicitly; a C host declares the port as an incomplete struct IPort.
 *
 * Every function returns 0 or a Windows error number:
 *   87    the port is null, is not a serial port (GetType is not 0), was never opened or has
 *         been closed, or an argument is out of range
 *   other what the device reported, e.g. 1117 (ERROR_IO_DEVICE) once a device has hung up
 * The port must be one CreatePortInstance made, not yet released; GetType reporting 0 is what
 * makes it a serial port. These functions raise no exception. */
#ifndef OVCOMM_SERIALCONTROL_H
#define OVCOMM_SERIALCONTROL_H

#include <ovcomm/export.h>

#ifdef __cplusplus
#include <ovcomm/IPort.h>
typedef Orvanta::OvComm::IPort OvCommSerialPort;
extern "C" {
#else
typedef struct IPort OvCommSerialPort;
#endif

/* Stores in *count the number of received bytes the device holds, unread. ReadData reads a
 * device that cannot say (one that hung up, say) as nothing received; this says why. */
OVCOMM_API int GetSerialQueued(OvCommSerialPort* port, unsigned int* count);

#ifdef __cplusplus
}
#endif

#endif /* OVCOMM_SERIALCONTROL_H */
