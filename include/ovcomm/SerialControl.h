/* Serial line control beside the port interface: the state of the device's input, its modem
 * lines, break, flow control, rate, framing, purging and latency. Plain C functions that take the
 * port explicitly; a C host declares the port as an incomplete struct IPort.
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

/* Modem status bits, the values of the Windows MS_*_ON constants. */
#define OVCOMM_MS_CTS_ON 0x0010u  /* clear to send */
#define OVCOMM_MS_DSR_ON 0x0020u  /* data set ready */
#define OVCOMM_MS_RING_ON 0x0040u /* ring indicator */
#define OVCOMM_MS_RLSD_ON 0x0080u /* data carrier detect */

/* Flow control choices for SetSerialFlowControl, laid out by hand: the formatter would split
 * the last comment across the macro. */
/* clang-format off */
#define OVCOMM_FLOW_NONE 0
#define OVCOMM_FLOW_RTSCTS 1 /* output waits for CTS; RTS is raised while input has room */
#define OVCOMM_FLOW_XONXOFF 2 /* XOFF (0x13) and XON (0x11) both ways; they never reach ReadData */
/* clang-format on */

/* Raise (on not 0) or drop the DTR or the RTS output line. A pseudo-terminal has no modem
 * lines: 50 (ERROR_NOT_SUPPORTED), natively and under Wine. While RTS/CTS flow control is on,
 * the driver drives RTS itself. */
OVCOMM_API int SetSerialDtr(OvCommSerialPort* port, int on);
OVCOMM_API int SetSerialRts(OvCommSerialPort* port, int on);

/* Holds the transmit line in the break state for milliseconds, then ends the break; returns
 * after it. A pseudo-terminal takes the request and sends nothing. */
OVCOMM_API int SendSerialBreak(OvCommSerialPort* port, unsigned int milliseconds);

/* Stores the input lines in *status as OVCOMM_MS_* bits. 50 on a pseudo-terminal. */
OVCOMM_API int GetSerialModemStatus(OvCommSerialPort* port, unsigned int* status);

/* Replaces the flow control with one of OVCOMM_FLOW_*, read back; 87 for another value or when
 * the device did not take it. A port opens with the hardware flow control the device had and
 * software flow control off, whatever an earlier port left on the device. */
OVCOMM_API int SetSerialFlowControl(OvCommSerialPort* port, int flow);

/* Sets the rate to baud bits per second, any rate above 0 the device takes (Open and SetBaud on
 * Linux take only the rates termios names), and reads it back: 87 when the device made another.
 * Nothing is purged. Linux sets other rates with termios2; Windows passes the number to the
 * driver (Wine makes a rate it has no constant for 38400 on a pty: 87). SetBaud later sets its
 * own rate. */
OVCOMM_API int SetSerialBaudRate(OvCommSerialPort* port, int baud);

/* Asks the driver (on not 0) to hand received bytes on at once instead of batching them. Linux:
 * ASYNC_LOW_LATENCY through TIOCSSERIAL, best effort; 50 (ERROR_NOT_SUPPORTED) for a tty without
 * serial settings (a pseudo-terminal) or a driver that did not keep the flag. Windows has no
 * such request: always 50. */
OVCOMM_API int SetSerialLowLatency(OvCommSerialPort* port, int on);

/* Parity and stop bit codes for SetSerialFraming: the ones SerialConfig takes, the values of the
 * Windows NOPARITY... and ONESTOPBIT... constants. */
#define OVCOMM_PARITY_NONE 0
#define OVCOMM_PARITY_ODD 1
#define OVCOMM_PARITY_EVEN 2
#define OVCOMM_PARITY_MARK 3  /* the parity bit always 1 */
#define OVCOMM_PARITY_SPACE 4 /* the parity bit always 0 */
#define OVCOMM_STOP_ONE 0
#define OVCOMM_STOP_ONE5 1 /* one and a half */
#define OVCOMM_STOP_TWO 2

/* Sets the character framing, dataBits 5 to 8 with OVCOMM_PARITY_* and OVCOMM_STOP_*, and reads
 * all three back: 87 when the device made another of them (it keeps what it made). As on
 * Windows, one and a half stop bits go only with 5 data bits and two only with 6 to 8; another
 * combination or value is 87 without reaching the device. Linux has no code for one and a half
 * stop bits: it asks for two with 5-bit characters, which a UART of the 16550 kind sends as one
 * and a half. Mark and space parity need CMSPAR (Linux has it). A pseudo-terminal makes every
 * character 8 bits without parity (Linux, and Wine on a pty): only 8 data bits without parity,
 * with one stop bit or two, are taken there. Nothing is purged, the rate and flow control stay,
 * and SetBaud later applies the framing set here. */
OVCOMM_API int SetSerialFraming(OvCommSerialPort* port, int dataBits, int parity, int stopBits);

/* Starts (on not 0) or ends a break on the transmit line, returning at once; the break holds
 * until it is ended, here or by SendSerialBreak. End it before Close: whether closing ends it is
 * the driver's matter. A pseudo-terminal takes both requests and sends nothing. */
OVCOMM_API int SetSerialBreak(OvCommSerialPort* port, int on);

/* What PurgeSerial discards, the values of the Windows PURGE_TXCLEAR and PURGE_RXCLEAR. */
#define OVCOMM_PURGE_TX 0x0004 /* written bytes the device has not sent yet */
#define OVCOMM_PURGE_RX 0x0008 /* received bytes not yet read */
#define OVCOMM_PURGE_BOTH (OVCOMM_PURGE_TX | OVCOMM_PURGE_RX)

/* Discards what the driver holds in the directions which names, OVCOMM_PURGE_* bits: 87 without
 * either bit or with another. A WriteData under way goes on with what it has left. On a
 * pseudo-terminal, bytes the far end's terminal layer already holds (Linux: up to 4 KiB) are out
 * of reach. */
OVCOMM_API int PurgeSerial(OvCommSerialPort* port, int which);

#ifdef __cplusplus
}
#endif

#endif /* OVCOMM_SERIALCONTROL_H */
