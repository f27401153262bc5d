// Whether the machine's hosts file answers a name. Tests that resolve a name use it to stay
// off the network: where the hosts file lacks the name (a minimal root has no /etc/hosts at
// all), or the resolver asks DNS before it, even "localhost" would go to a name server.
#pragma once

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace ovtest {

inline bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Whether the resolver asks the hosts file before any other source for host names: the
// "hosts:" line of nsswitch.conf must list "files" first. Without that file or that line the
// C library's own order asks DNS first, so either counts as no.
inline bool HostsFileAskedFirst(const char* nsswitchPath) {
  std::ifstream in(nsswitchPath);
  if (!in) return false;
  bool listed = false;
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream key(line.substr(0, colon));
    std::string database;
    if (!(key >> database) || database != "hosts") continue;
    std::istringstream sources(line.substr(colon + 1));
    std::string first;
    if (!(sources >> first) || first != "files") return false;
    listed = true;
  }
  return listed;
}

// Whether the hosts file at hostsPath maps name to the IPv4 address text address.
inline bool HostsFileMaps(const char* hostsPath, const std::string& name,
                          const std::string& address) {
  std::ifstream in(hostsPath);
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string listed, alias;
    if (!(fields >> listed) || listed != address) continue;
    while (fields >> alias)
      if (SameName(alias, name)) return true;
  }
  return false;
}

// True when a lookup of name is answered from the machine's hosts file with address and goes
// nowhere else: the resolver asks that file first, and it maps name to address.
inline bool HostsFileNames(const std::string& name, const std::string& address = "127.0.0.1") {
#ifdef _WIN32
  // Windows answers "localhost" itself; Wine hands every lookup to the Unix resolver, which
  // reads the Unix files (drive Z: is the Unix root).
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  if (!ntdll || !GetProcAddress(ntdll, "wine_get_version"))
    return SameName(name, "localhost") && address == "127.0.0.1";
  return HostsFileAskedFirst("Z:\\etc\\nsswitch.conf") &&
         HostsFileMaps("Z:\\etc\\hosts", name, address);
#else
  return HostsFileAskedFirst("/etc/nsswitch.conf") && HostsFileMaps("/etc/hosts", name, address);
#endif
}

}  // namespace ovtest
