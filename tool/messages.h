// The error lines of the tools: "<program>: <file>: <what>: <system's
// reason>", keys shown as `vorn keys` shows them.
#ifndef VORN_TOOL_MESSAGES_H
#define VORN_TOOL_MESSAGES_H

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "vorn/vorn.h"

namespace vorn::tool {

// Bytes as one line of text: printable ASCII as it is, backslash as "\\",
// every other byte as "\xHH"; with hex, every byte as two hex digits.
inline std::string shown(const char* bytes, int32_t size, bool hex = false) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (int32_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (hex) {
      out += digits[c >> 4];
      out += digits[c & 15];
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// ": <strerror(saved_errno)>" where the failure was the system's, else "".
inline std::string system_reason(bool system, int saved_errno) {
  return system && saved_errno != 0 ? std::string(": ") + std::strerror(saved_errno) : std::string();
}

// Whether vorn_errno `code` stands for a failed system call, whose errno
// says why.
inline bool system_code(int32_t code) {
  return code == VORN_E_OPEN || code == VORN_E_READ || code == VORN_E_WRITE || code == VORN_E_SEEK;
}

// The library's message for `code`, with the system's reason where the
// failure was the system's (saved_errno is errno right after the call, which
// the tool set to 0 before it).
inline std::string library_reason(int32_t code, int saved_errno) {
  return vorn_strerror(code) + system_reason(system_code(code), saved_errno);
}

// A fatal message of the library with the system's reason, for the messages
// that a failed read or write gives (errno is read at the callback, right
// after the failure; a transfer cut short by the file's end leaves it 0).
// A failed positioning is a damaged offset, whose EINVAL says nothing more.
inline std::string fatal_reason(const char* message) {
  const int saved = errno;
  const bool system = std::strcmp(message, "read error") == 0 || std::strcmp(message, "write error") == 0;
  return message + system_reason(system, saved);
}

}  // namespace vorn::tool

#endif  // VORN_TOOL_MESSAGES_H
