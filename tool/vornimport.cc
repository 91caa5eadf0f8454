// vornimport: stores the pairs of a flat dump (a file, or standard input for
// "-") in a database, which it creates when it is missing or empty, all or
// nothing (vorn_load).
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tool/block_size.h"
#include "tool/tool_info.h"
#include "vorn/vorn.h"

namespace {

void print_usage(const char* program) {
  std::printf("Usage: %s [-r] [-b blocksize] dumpfile database\n", program);
  std::printf("   or: %s [-hv]\n", program);
  std::printf("Load a flat dump into a VORN database.\n");
  vorn::tool::print_usage_tail();
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argv[0];
  int flags = VORN_INSERT;
  int32_t block_size = 0;  // the file system's choice
  for (int opt; (opt = getopt(argc, argv, "+b:hrv")) != -1;) {
    switch (opt) {
      case 'b':
        if (!vorn::tool::parse_block_size(optarg, &block_size)) {
          std::fprintf(stderr, "%s: invalid block size '%s', %s\n", program, optarg, vorn::tool::block_size_rule);
          return 1;
        }
        break;
      case 'h':
        print_usage(program);
        return 0;
      case 'r':
        flags = VORN_REPLACE;
        break;
      case 'v':
        vorn::tool::print_version("vornimport");
        return 0;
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
  const char* db_path = argv[optind + 1];

  // The dump is opened first, so that a dump that cannot be read creates no
  // database.
  const bool from_stdin = std::strcmp(dump_path, "-") == 0;
  std::FILE* in = from_stdin ? stdin : std::fopen(dump_path, "rb");
  if (in == nullptr) {
    std::fprintf(stderr, "%s: couldn't open %s, %s\n", program, dump_path, std::strerror(errno));
    return 1;
  }
  vorn_load_info info{};
  const int64_t stored =
      vorn_load(db_path, block_size, VORN_OPEN_CREATE, 0600, vorn::tool::report_fatal, in, flags, &info);
  const int32_t code = vorn_errno;
  if (!from_stdin) std::fclose(in);
  std::free(info.key.bytes);
  if (stored != -1) return 0;
  if (vorn::tool::fatal_reported()) return 1;
  if (code == VORN_E_ILLEGAL_DATA && info.reason != nullptr) {
    std::fprintf(stderr, "%s: %s: not a flat dump, %s at byte %" PRId64 "\n", program, dump_path, info.reason,
                 info.offset);
  } else if (info.in_dump || info.key.bytes != nullptr) {
    std::fprintf(stderr, "%s: import failed, %s\n", program, vorn_strerror(code));
  } else {
    std::fprintf(stderr, "%s: couldn't open database, %s\n", program, vorn_strerror(code));
  }
  return 1;
}
