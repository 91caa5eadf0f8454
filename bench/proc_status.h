// A field of the process's /proc/self/status in KiB (RssAnon: its private
// memory; VmHWM: its peak resident memory, mapped file pages included), or -1
// where the system has no such field.
#ifndef VORN_BENCH_PROC_STATUS_H
#define VORN_BENCH_PROC_STATUS_H

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace vorn::bench {

inline int64_t status_kib(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  int64_t kib = -1;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    long value = 0;
    if (std::strncmp(line, field, n) == 0 && line[n] == ':' && std::sscanf(line + n + 1, "%ld", &value) == 1) {
      kib = value;
      break;
    }
  }
  std::fclose(f);
  return kib;
}

}  // namespace vorn::bench

#endif  // VORN_BENCH_PROC_STATUS_H
