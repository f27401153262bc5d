// Symbol visibility for the ovcomm library. Hosts never define OVCOMM_BUILDING; the library's
// own build does, so its declarations export and a host's import.
#ifndef OVCOMM_EXPORT_H
#define OVCOMM_EXPORT_H

#if defined(_WIN32)
#if defined(OVCOMM_BUILDING)
#define OVCOMM_API __declspec(dllexport)
#else
#define OVCOMM_API __declspec(dllimport)
#endif
#else
#define OVCOMM_API __attribute__((visibility("default")))
#endif

// The calling convention of the port interface's slots, for a host that calls them through a
// table of function pointers (<ovcomm/IPortC.h>): 32-bit Windows member functions take the
// object in ECX and pop their own arguments. Elsewhere a slot is a plain function whose first
// argument is the object.
#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
#if defined(__GNUC__)
#define OVCOMM_METHOD __attribute__((thiscall))
#else
#define OVCOMM_METHOD __thiscall
#endif
#else
#define OVCOMM_METHOD
#endif

#endif  // OVCOMM_EXPORT_H
