// vorn_check of a database file by its path, for tests that make files and
// want them sound (or damaged only where a rebuild repairs it).
#ifndef VORN_TESTS_SUPPORT_CHECKED_H
#define VORN_TESTS_SUPPORT_CHECKED_H

#include <cstdint>
#include <string>
#include <vector>

#include "vorn/vorn.h"

namespace vorn::test {

struct check_counts {
  int64_t problems = -1;  // -1: the file did not open, or the check failed
  int64_t damaging = 0;   // problems that a rebuild cannot repair
  std::string text;       // one line a problem, for the failure message
};

inline check_counts check_path(const std::string& path) {
  check_counts c;
  vorn_db* db = vorn_open(path.c_str(), 0, VORN_OPEN_READ | VORN_FLAG_NO_LOCK, 0, nullptr);
  if (db == nullptr) return c;
  c.problems = vorn_check(
      db,
      [](void* arg, int64_t offset, int repairable, const char* problem) {
        auto* counts = static_cast<check_counts*>(arg);
        if (!repairable) ++counts->damaging;
        counts->text += std::to_string(offset) + (repairable ? " (repairable) " : " ") + problem + "\n";
      },
      &c);
  vorn_close(db);
  return c;
}

// One problem as vorn_check reports it.
struct check_problem {
  int64_t offset;
  int repairable;
  std::string text;
};

// A vorn_check_fn that appends each problem to the
// std::vector<check_problem> that `arg` points to.
inline void collect_problem(void* arg, int64_t offset, int repairable, const char* text) {
  static_cast<std::vector<check_problem>*>(arg)->push_back({offset, repairable, text});
}

}  // namespace vorn::test

#endif  // VORN_TESTS_SUPPORT_CHECKED_H
