// vornimport: stores the pairs of a flat dump (a file, or standard input for
// "-") in a database, which it creates when it is missing or empty.
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "tool/tool_info.h"
#include "vorn/vorn.h"

namespace {

void print_usage(const char* program) {
  std::printf("Usage: %s [-r] [-b blocksize] dumpfile database\n", program);
  std::printf("   or: %s [-hv]\n", program);
  std::printf("Load a flat dump into a VORN database.\n");
  vorn::tool::print_usage_tail();
}

// A block size for a new database: a power of two from 512 to 2^28, in
// decimal digits only.
bool parse_block_size(const char* text, int32_t* out) {
  int64_t v = 0;
  if (*text == '\0') return false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    if (v > (int64_t{1} << 28)) return false;
  }
  if (v < 512 || (v & (v - 1)) != 0) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argv[0];
  int flags = VORN_INSERT;
  int32_t block_size = 0;  // the file system's choice
  for (int opt; (opt = getopt(argc, argv, "+b:hrv")) != -1;) {
    switch (opt) {
      case 'b':
        if (!parse_block_size(optarg, &block_size)) {
          std::fprintf(stderr, "%s: invalid block size '%s', not a power of two from 512 to 268435456\n",
                       program, optarg);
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
  vorn_db* db = vorn_open(db_path, block_size, VORN_OPEN_CREATE, 0600, vorn::tool::exit_on_fatal);
  if (db == nullptr) {
    std::fprintf(stderr, "%s: couldn't open database, %s\n", program, vorn_strerror(vorn_errno));
    if (!from_stdin) std::fclose(in);
    return 1;
  }
  vorn_load_error error{};
  const int64_t stored = vorn_load_stream(db, in, flags, &error);
  const int32_t code = vorn_errno;
  if (!from_stdin) std::fclose(in);
  vorn::tool::close_database(db);
  if (stored != -1) return 0;
  if (code == VORN_E_ILLEGAL_DATA && error.reason != nullptr) {
    std::fprintf(stderr, "%s: %s: not a flat dump, %s at byte %" PRId64 "\n", program, dump_path, error.reason,
                 error.offset);
  } else {
    std::fprintf(stderr, "%s: import failed, %s\n", program, vorn_strerror(code));
  }
  return 1;
}
