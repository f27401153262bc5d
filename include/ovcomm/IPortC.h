/* The port interface for a host written in C (C99 and later): the record that opens a serial
 * port, the table of the interface's slots and the entry points that make and release ports.
 * The layouts are those of <ovcomm/IPort.h>, which a C++ host includes instead; from C++ this
 * header brings that one, names its port type OvCommPort and declares the entry points through
 * it, so code shared by both compiles as either.
 *
 *   OvCommSerialConfig config = {3, 9600, 8, 0, 0, 4096, 4096};
 *   OvCommPort* port = NULL;
 *   if (CreatePortInstance(OVCOMM_PORT_SERIAL, &config, &port) == 0) {
 *     unsigned char buffer[64];
 *     uint32_t n = port->slots->ReadData(port, buffer, sizeof buffer);
 *     port->slots->Close(port);
 *     ExitPortInstance(&port);
 *   }
 *
 * Exceptions: the serial port's ReadData raises when the device refuses to hand out bytes it
 * reported waiting, and SetBaud raises when the device refuses its settings (<ovcomm/IPort.h>
 * says which). A C host cannot catch them: its process ends. Every other slot and entry point
 * returns its failure. */
#ifndef OVCOMM_IPORTC_H
#define OVCOMM_IPORTC_H

#include <ovcomm/export.h>

#ifdef __cplusplus
#include <ovcomm/IPort.h>
#include <stdint.h>
typedef Orvanta::OvComm::IPort OvCommPort;
extern "C" {
#else
#include <stdbool.h>
#include <stdint.h>
typedef struct IPort OvCommPort;
#endif

/* Port kinds: what CreatePortInstance makes and what GetType reports. */
#define OVCOMM_PORT_SERIAL 0
#define OVCOMM_PORT_SERIAL_SECOND 1 /* the same serial port; GetType reports 0 */
#define OVCOMM_PORT_SOCKET 2        /* a MySocket, which only C++ can make */
#define OVCOMM_PORT_REPLAY 3

/* The record that opens a serial port (kinds 0 and 1): 20 bytes with natural alignment, as
 * Orvanta::OvComm::SerialConfig. <ovcomm/IPort.h> says which device port number n opens. */
typedef struct OvCommSerialConfig {
  uint8_t portNumber;      /* n in "COMn" */
  int32_t baudRate;        /* bits per second */
  uint8_t dataBits;        /* bits per character */
  uint8_t parity;          /* 0 none, 1 odd, 2 even, 3 mark, 4 space */
  uint8_t stopBits;        /* 0 one, 1 one and a half, 2 two */
  int32_t inputQueueSize;  /* recommended driver input buffer, bytes */
  int32_t outputQueueSize; /* recommended driver output buffer, bytes */
} OvCommSerialConfig;

/* The interface's slots in their fixed order; the first word of every port addresses its table.
 * Each takes the port itself first. GCC's C front end warns that the 32-bit Windows convention
 * is meant for methods, which these are. */
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
#endif
typedef struct OvCommPortSlots {
  /* 0 on success; parameter is an OvCommSerialConfig* or a NUL-terminated path. */
  int(OVCOMM_METHOD* Open)(OvCommPort* self, void* parameter);
  void(OVCOMM_METHOD* Close)(OvCommPort* self);
  bool(OVCOMM_METHOD* IsOpen)(OvCommPort* self);
  /* Places up to length bytes in buffer and returns how many; never waits for input. */
  uint32_t(OVCOMM_METHOD* ReadData)(OvCommPort* self, unsigned char* buffer, uint32_t length);
  /* Returns the number of bytes taken. */
  uint32_t(OVCOMM_METHOD* WriteData)(OvCommPort* self, const unsigned char* data, uint32_t length);
  uint32_t(OVCOMM_METHOD* GetType)(const OvCommPort* self);
} OvCommPortSlots;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#ifndef __cplusplus
/* What C sees of a port: its slot table. SerialControl.h's calls take the same struct IPort. */
struct IPort {
  const OvCommPortSlots* slots;
};

/* The entry points, as <ovcomm/IPort.h> describes them (there with the C++ types):
 * CreatePortInstance returns 0, 1 (replay file), 2 (kind), 3 (no object), 4 (serial device) or
 * a configuration error; GetLastPortOpenError (<ovcomm/ErrorText.h>) says why. */
OVCOMM_API int CreatePortInstance(uint8_t kind, void* parameter, OvCommPort** out);
OVCOMM_API void ExitPortInstance(OvCommPort** port);
OVCOMM_API void SetBaud(int baud);
#endif

#ifdef __cplusplus
}
#endif

#endif /* OVCOMM_IPORTC_H */
