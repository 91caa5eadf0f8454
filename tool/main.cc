// vornexport: writes the flat dump of a database file into a new file, or to
// standard output when the output operand is "-".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tool/tool_info.h"
#include "vorn/vorn.h"

namespace {

void print_usage(const char* program) {
  std::printf("Usage: %s database outfile\n", program);
  std::printf("   or: %s [-hv]\n", program);
  std::printf("Convert VORN database into a flat dump format.\n");
  vorn::tool::print_usage_tail();
}

// Writes the dump of `db` to `out`: a new file, or standard output for "-".
// Returns false with vorn_errno set.
bool export_to(vorn_db* db, const char* out) {
  if (std::strcmp(out, "-") != 0) return vorn_dump(db, out, VORN_OPEN_CREATE, 0600) != -1;
  if (vorn_dump_stream(db, stdout) == -1) return false;
  // Output that never left the stream's buffer is a failed export, as it is
  // for a file.
  if (std::fflush(stdout) != 0) {
    vorn_errno = VORN_E_WRITE;
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argv[0];
  int32_t flags = VORN_OPEN_READ;
  for (int opt; (opt = getopt(argc, argv, "+hlv")) != -1;) {
    switch (opt) {
      case 'h':
        print_usage(program);
        return 0;
      case 'v':
        vorn::tool::print_version("vornexport");
        return 0;
      case 'l':
        flags = VORN_FLAG_NO_LOCK;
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

  vorn_db* db = vorn_open(argv[optind], 0, flags, 0600, vorn::tool::exit_on_fatal);
  if (db == nullptr) {
    std::fprintf(stderr, "%s: couldn't open database, %s\n", program, vorn_strerror(vorn_errno));
    return 1;
  }
  if (export_to(db, argv[optind + 1])) {
    vorn::tool::close_database(db);
    return 0;
  }
  std::fprintf(stderr, "%s: export failed, %s\n", program, vorn_strerror(vorn_errno));
  vorn::tool::close_database(db);
  return 1;
}
