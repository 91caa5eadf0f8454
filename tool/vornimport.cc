// vornimport: stores the pairs of a flat dump (a file, or standard input for
// "-") in a database, which it creates when it is missing or empty, all or
// nothing (vorn_load).
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tool/block_size.h"
#include "tool/load_failure.h"
#include "tool/lock_wait.h"
#include "tool/messages.h"
#include "tool/progress.h"
#include "tool/tool_info.h"
#include "vorn/vorn.h"

namespace {

void print_usage(const char* program) {
  std::printf("Usage: %s [-qr] [-b blocksize] [-w seconds] dumpfile database\n", program);
  std::printf("   or: %s [-hv]\n", program);
  std::printf("Load a flat dump into a VORN database.\n");
  vorn::tool::print_usage_tail();
}

// The names in this run's error lines.
const char* program = "vornimport";
const char* db_path = "";

// A fatal error of the load: one line "<program>: <database>: <message>:
// <system's reason>"; vorn_load then cleans up and returns its failure.
bool fatal_seen = false;
void report_fatal(const char* message) {
  vorn::tool::progress_line::stop_active();
  const std::string why = vorn::tool::fatal_reason(message);
  std::fprintf(stderr, "%s: %s: %s\n", program, db_path, why.c_str());
  fatal_seen = true;
}

}  // namespace

int main(int argc, char** argv) {
  program = argv[0];
  int flags = VORN_INSERT;
  int32_t block_size = 0;  // the file system's choice
  bool quiet = false;
  for (int opt; (opt = getopt(argc, argv, "+b:hqrvw:")) != -1;) {
    switch (opt) {
      case 'b':
        if (!vorn::tool::parse_block_size(optarg, &block_size)) {
          std::fprintf(stderr, "%s: -b %s: %s\n", program, optarg, vorn::tool::block_size_rule);
          return 1;
        }
        break;
      case 'h':
        print_usage(program);
        return 0;
      case 'q':
        quiet = true;
        break;
      case 'r':
        flags = VORN_REPLACE;
        break;
      case 'v':
        vorn::tool::print_version("vornimport");
        return 0;
      case 'w':
        if (!vorn::tool::set_lock_wait(optarg)) {
          std::fprintf(stderr, "%s: -w %s: %s\n", program, optarg, vorn::tool::lock_wait_rule);
          return 1;
        }
        break;
      default:
        print_usage(program);
        return 1;
    }
  }
  if (argc - optind != 2) {
    print_usage(program);
    return 1;
  }
  const char* dump_path = argv[optind];
  db_path = argv[optind + 1];

  // The dump is opened first, so that a dump that cannot be read creates no
  // database.
  const bool from_stdin = std::strcmp(dump_path, "-") == 0;
  const char* dump_name = from_stdin ? "standard input" : dump_path;
  std::FILE* in = from_stdin ? stdin : std::fopen(dump_path, "rb");
  if (in == nullptr) {
    std::fprintf(stderr, "%s: %s: %s\n", program, dump_name, vorn::tool::library_reason(VORN_E_OPEN, errno).c_str());
    return 1;
  }
  vorn_load_info info{};
  vorn::tool::progress_line progress(program, "bytes");
  if (vorn::tool::progress_line::wanted(quiet)) progress.start();
  errno = 0;
  const int64_t stored = vorn_load(db_path, block_size, VORN_OPEN_CREATE, 0600, report_fatal, in, flags, &info);
  const int32_t code = vorn_errno;
  const int saved_errno = errno;
  progress.stop();
  if (stored == -1 && !fatal_seen) {
    const std::string line = vorn::tool::load_failure(db_path, dump_name, info, code, saved_errno);
    std::fprintf(stderr, "%s: %s\n", program, line.c_str());
  }
  if (!from_stdin) std::fclose(in);
  std::free(info.key.bytes);
  return stored == -1 ? 1 : 0;
}
