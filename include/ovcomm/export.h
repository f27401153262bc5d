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

#endif  // OVCOMM_EXPORT_H
