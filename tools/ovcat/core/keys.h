// The keys of the terminal mode as the command line names them and its messages show them.
#pragma once

#include <cctype>
#include <string>

namespace ovcat {

// The key --escape names (ctrl-t, ctrl+t, c-t, ^T, or one character); false when it names none.
inline bool EscapeKeyNamed(const std::string& text, unsigned char& key) {
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* prefix : {"ctrl-", "ctrl+", "c-", "^"}) {
    const std::string p(prefix);
    if (lower.size() == p.size() + 1 && lower.compare(0, p.size(), p) == 0 && lower.back() >= 'a' &&
        lower.back() <= 'z') {
      key = static_cast<unsigned char>(lower.back() - 'a' + 1);
      return true;
    }
  }
  if (text.size() == 1) {
    key = static_cast<unsigned char>(text[0]);
    return true;
  }
  return false;
}

// The key as shown: Ctrl-T, or the character itself.
inline std::string EscapeKeyName(unsigned char key) {
  if (key >= 1 && key <= 26) return std::string("Ctrl-") + static_cast<char>('A' + key - 1);
  return std::string(1, static_cast<char>(key));
}

}  // namespace ovcat
