// Progress of long work on one line of a terminal: what is done of how
// much, the rate and the time left, redrawn at most four times a second and
// cleared at the end. Shown only when standard error is a terminal, and
// never with -q.
#ifndef VORN_TOOL_PROGRESS_H
#define VORN_TOOL_PROGRESS_H

#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "vorn/vorn.h"

namespace vorn::tool {

class progress_line {
 public:
  // `unit` names what the library counts ("bytes" are shown in KiB, MiB,
  // GiB); `total` stands in when the library does not know it (-1: not
  // known either).
  progress_line(const char* program, const char* unit, int64_t total = -1)
      : program_(program), unit_(unit), total_(total), start_(clock::now()) {}
  ~progress_line() { stop(); }
  progress_line(const progress_line&) = delete;
  progress_line& operator=(const progress_line&) = delete;

  // Whether a line is to be shown: standard error is a terminal and -q was
  // not given.
  static bool wanted(bool quiet) { return !quiet && isatty(STDERR_FILENO) == 1; }

  // Hands the library's calls of this thread to this line.
  void start() {
    vorn_set_progress(&progress_line::update, this);
    started_ = true;
    active() = this;
  }
  // Ends the calls and clears the line.
  void stop() {
    if (!started_) return;
    vorn_set_progress(nullptr, nullptr);
    started_ = false;
    active() = nullptr;
    if (shown_) std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
  }
  // Clears the line being shown, if any, before an error line (a fatal
  // callback that ends the process leaves no destructor to do it).
  static void stop_active() {
    if (active() != nullptr) active()->stop();
  }

 private:
  using clock = std::chrono::steady_clock;

  static progress_line*& active() {
    static progress_line* line = nullptr;
    return line;
  }

  static void update(void* arg, int64_t done, int64_t total) {
    auto* self = static_cast<progress_line*>(arg);
    const auto now = clock::now();
    if (self->shown_ && now - self->last_ < std::chrono::milliseconds(250)) return;
    self->last_ = now;
    self->shown_ = true;
    self->draw(done, total >= 0 ? total : self->total_, std::chrono::duration<double>(now - self->start_).count());
  }

  std::string amount(double n) const {
    char buf[32];
    if (std::string(unit_) != "bytes") {
      std::snprintf(buf, sizeof buf, "%.0f", n);
    } else if (n < 1024.0 * 1024) {
      std::snprintf(buf, sizeof buf, "%.1f KiB", n / 1024);
    } else if (n < 1024.0 * 1024 * 1024) {
      std::snprintf(buf, sizeof buf, "%.1f MiB", n / (1024 * 1024));
    } else {
      std::snprintf(buf, sizeof buf, "%.2f GiB", n / (1024.0 * 1024 * 1024));
    }
    return buf;
  }

  void draw(int64_t done, int64_t total, double seconds) const {
    const bool bytes = std::string(unit_) == "bytes";
    std::string line = std::string(program_) + ": " + amount(static_cast<double>(done));
    if (total > 0) line += " of " + amount(static_cast<double>(total));
    if (!bytes) line += std::string(" ") + unit_;
    if (total > 0 && done <= total) {
      char pct[16];
      std::snprintf(pct, sizeof pct, " (%d%%)", static_cast<int>(100 * done / total));
      line += pct;
    }
    if (seconds > 0.5 && done > 0) {
      const double rate = static_cast<double>(done) / seconds;
      line += ", " + amount(rate) + (bytes ? "/s" : std::string(" ") + unit_ + "/s");
      if (total > done) {
        const auto left = static_cast<int64_t>(static_cast<double>(total - done) / rate + 0.5);
        char eta[32];
        std::snprintf(eta, sizeof eta, ", %" PRId64 ":%02" PRId64 " left", left / 60, left % 60);
        line += eta;
      }
    }
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    std::fflush(stderr);
  }

  const char* program_;
  const char* unit_;
  int64_t total_;
  clock::time_point start_;
  clock::time_point last_{};
  bool shown_ = false;
  bool started_ = false;
};

}  // namespace vorn::tool

#endif  // VORN_TOOL_PROGRESS_H
