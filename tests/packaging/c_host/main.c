/* A host written in plain C that reaches the library the way a program built by another
 * compiler does: it loads the library at run time, takes the C entry points by name, and calls
 * every port operation through the object's table of virtual functions by slot number, with the
 * types of the library's C headers (compiled as C99).
 *
 *   c_host LIBRARY
 *
 * LIBRARY is the path of libovcomm.so, or on Windows the DLL's name (found on PATH). The replay
 * files are written in the working directory. */
#include <ovcomm/ErrorText.h>
#include <ovcomm/IPortC.h>
#include <ovcomm/SerialControl.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

typedef void (*Slot)(void);

/* A port as the C header describes it: the first word of the object addresses its slot table. */
typedef OvCommPort Port;

typedef int (*CreatePortInstanceFn)(uint8_t, void*, Port**);
typedef void (*ExitPortInstanceFn)(Port**);
typedef void (*SetBaudFn)(int);
/* The serial control calls all take the port and return 0 or an error number. */
typedef int (*PortIntFn)(Port*, int);
typedef int (*PortCountFn)(Port*, unsigned int*);
typedef int (*PortUnsignedFn)(Port*, unsigned int);
typedef int (*PortFramingFn)(Port*, int, int, int);
typedef int (*LastErrorFn)(void);
typedef const char* (*TextFn)(int);

static int failures;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

static int Open(Port* p, const char* path) { return p->slots->Open(p, (void*)path); }
static void Close(Port* p) { p->slots->Close(p); }
static bool IsOpen(Port* p) { return p->slots->IsOpen(p); }
static uint32_t ReadData(Port* p, unsigned char* buffer, uint32_t length) {
  return p->slots->ReadData(p, buffer, length);
}
static uint32_t WriteData(Port* p, const unsigned char* data, uint32_t length) {
  return p->slots->WriteData(p, data, length);
}
static uint32_t GetType(const Port* p) { return p->slots->GetType(p); }

static Slot Lookup(void* library, const char* name) {
  Slot fn = NULL;
#if defined(_WIN32)
  fn = (Slot)GetProcAddress((HMODULE)library, name);
#else
  /* ISO C has no conversion from an object pointer to a function pointer; POSIX guarantees the
   * representation is the same. */
  void* address = dlsym(library, name);
  memcpy(&fn, &address, sizeof fn);
#endif
  if (!fn) fprintf(stderr, "the library does not export %s\n", name);
  return fn;
}

static bool SaveFile(const char* path, const unsigned char* data, size_t length) {
  FILE* f = fopen(path, "wb");
  if (!f) return false;
  bool ok = fwrite(data, 1, length, f) == length;
  return fclose(f) == 0 && ok;
}

/* Reads through the port in odd-sized steps until it reports 0, at most capacity bytes. */
static size_t Drain(Port* port, unsigned char* out, size_t capacity) {
  size_t got = 0;
  for (int guard = 0; guard < 10000 && got < capacity; ++guard) {
    uint32_t step = capacity - got < 7 ? (uint32_t)(capacity - got) : 7;
    uint32_t n = ReadData(port, out + got, step);
    CHECK(n <= step);
    if (n == 0 || n > step) break;
    got += n;
  }
  return got;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
    return 2;
  }
#if defined(_WIN32)
  void* library = (void*)LoadLibraryA(argv[1]);
#else
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
#endif
  if (!library) {
    fprintf(stderr, "cannot load %s\n", argv[1]);
    return 1;
  }
  CreatePortInstanceFn create = (CreatePortInstanceFn)Lookup(library, "CreatePortInstance");
  ExitPortInstanceFn exit_port = (ExitPortInstanceFn)Lookup(library, "ExitPortInstance");
  SetBaudFn set_baud = (SetBaudFn)Lookup(library, "SetBaud");
  if (!create || !exit_port || !set_baud) return 1;

  /* Every byte value, and the sequences a text-mode stream would rewrite or stop at on Windows:
   * CR LF and Ctrl-Z. */
  unsigned char first[300];
  for (int i = 0; i < 256; ++i) first[i] = (unsigned char)i;
  static const unsigned char tail[] = {'\r', '\n', 0x1a, 'z', '\r', '\n', '\n', '\r', 0x00, 0x1a};
  memcpy(first + 256, tail, sizeof tail);
  for (size_t i = 256 + sizeof tail; i < sizeof first; ++i)
    first[i] = (unsigned char)('a' + i % 26);

  unsigned char second[sizeof first + 50];
  for (size_t i = 0; i < sizeof second; ++i) second[i] = (unsigned char)(255 - i % 251);
  second[sizeof first] = 0x1a;
  second[sizeof first + 1] = '\r';
  second[sizeof first + 2] = '\n';

  if (!SaveFile("c_host_first.bin", first, sizeof first) ||
      !SaveFile("c_host_second.bin", second, sizeof second)) {
    fprintf(stderr, "cannot write the replay files\n");
    return 1;
  }

  Port* port = NULL;
  CHECK(create(OVCOMM_PORT_REPLAY, (void*)"c_host_first.bin", &port) == 0);
  CHECK(port != NULL);
  if (!port) return 1;

  CHECK(GetType(port) == OVCOMM_PORT_REPLAY);
  CHECK(IsOpen(port));

  /* A replay port, like no port at all, is no serial port: 87 from every control call. */
  {
    static const char* const int_calls[] = {
        "SetSerialDtr",        "SetSerialRts",   "SetSerialFlowControl", "SetSerialBaudRate",
        "SetSerialLowLatency", "SetSerialBreak", "PurgeSerial"};
    static const char* const count_calls[] = {"GetSerialModemStatus", "GetSerialQueued"};
    for (size_t i = 0; i < sizeof int_calls / sizeof *int_calls; ++i) {
      PortIntFn fn = (PortIntFn)Lookup(library, int_calls[i]);
      CHECK(fn != NULL);
      if (fn) CHECK(fn(port, 1) == 87 && fn(NULL, 1) == 87);
    }
    for (size_t i = 0; i < sizeof count_calls / sizeof *count_calls; ++i) {
      PortCountFn fn = (PortCountFn)Lookup(library, count_calls[i]);
      unsigned int value = 5;
      CHECK(fn != NULL);
      if (fn) CHECK(fn(port, &value) == 87 && fn(NULL, &value) == 87 && value == 5);
    }
    PortUnsignedFn brk = (PortUnsignedFn)Lookup(library, "SendSerialBreak");
    CHECK(brk != NULL);
    if (brk) CHECK(brk(port, 1) == 87);
    PortFramingFn framing = (PortFramingFn)Lookup(library, "SetSerialFraming");
    CHECK(framing != NULL);
    if (framing)
      CHECK(framing(port, 8, OVCOMM_PARITY_NONE, OVCOMM_STOP_ONE) == 87 &&
            framing(NULL, 8, OVCOMM_PARITY_NONE, OVCOMM_STOP_ONE) == 87);
  }
  unsigned char got[sizeof second];
  size_t n = Drain(port, got, sizeof got);
  CHECK(n == sizeof first);
  CHECK(n == sizeof first && memcmp(got, first, sizeof first) == 0);
  CHECK(ReadData(port, got, 4) == 0);
  CHECK(WriteData(port, first, 5) == 0);
  Close(port);

  /* Open through its slot: the replay position is shared and never rewound, so this port goes on
   * from where the first file ended, now in the second file. */
  CHECK(Open(port, "c_host_second.bin") == 0);
  n = Drain(port, got, sizeof got);
  CHECK(n == sizeof second - sizeof first);
  CHECK(n == sizeof second - sizeof first &&
        memcmp(got, second + sizeof first, sizeof second - sizeof first) == 0);
  Close(port);
  CHECK(Open(port, "c_host_missing.bin") == 1);
  CHECK(IsOpen(port));
  Close(port);

  exit_port(&port);
  CHECK(port == NULL);
  exit_port(&port);
  exit_port(NULL);

  CHECK(create(2, NULL, &port) == 2);
  CHECK(create(3, (void*)"c_host_missing.bin", &port) == 1);
  CHECK(port == NULL);
  /* No current port: this must do nothing (an exception here would end the process). */
  set_baud(9600);

  /* Why an open failed, apart from the result: a serial port no machine of ours has is not
   * found, a missing replay file neither; the result's own text is not the cause's. */
  {
    LastErrorFn last = (LastErrorFn)Lookup(library, "GetLastPortOpenError");
    TextFn result_text = (TextFn)Lookup(library, "OvCommPortResultText");
    TextFn error_text = (TextFn)Lookup(library, "OvCommErrorText");
    CHECK(last != NULL && result_text != NULL && error_text != NULL);
    if (last && result_text && error_text) {
      OvCommSerialConfig config = {250, 9600, 8, 0, 0, 4096, 4096};
      CHECK(sizeof config == 20);
      CHECK(create(OVCOMM_PORT_SERIAL, &config, &port) == 4 && port == NULL);
      CHECK(last() == 2);
      CHECK(strstr(result_text(4), "cannot be opened") != NULL);
      CHECK(strcmp(result_text(4), error_text(4)) != 0);
      CHECK(strstr(error_text(last()), "cannot find") != NULL);
      CHECK(create(OVCOMM_PORT_REPLAY, (void*)"c_host_first.bin", &port) == 0 && last() == 0);
      if (port) {
        Close(port);
        exit_port(&port);
      }
    }
  }

  if (failures) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("c_host: every slot answered as expected\n");
  return 0;
}
