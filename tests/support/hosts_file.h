// Whether the machine's hosts file answers a name. Tests that resolve a name use it to stay
// off the network: where the hosts file lacks the name (a minimal root has no /etc/hosts at
// all), even "localhost" would go to the DNS resolver.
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

// True when the hosts file the resolver reads lists name for an IPv4 address.
inline bool HostsFileNames(const std::string& name) {
#ifdef _WIN32
  // Windows answers "localhost" itself; Wine hands every lookup to the Unix resolver, which
  // reads the Unix hosts file (drive Z: is the Unix root).
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  if (!ntdll || !GetProcAddress(ntdll, "wine_get_version")) return SameName(name, "localhost");
  std::ifstream in("Z:\\etc\\hosts");
#else
  std::ifstream in("/etc/hosts");
#endif
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string address, alias;
    if (!(fields >> address) || address.find(':') != std::string::npos) continue;
    while (fields >> alias)
      if (SameName(alias, name)) return true;
  }
  return false;
}

}  // namespace ovtest
