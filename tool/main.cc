// vornexport: writes the flat dump of a database file into a new file, or to
// standard output when the output operand is "-"; with -s, salvages what
// can be read from a damaged one.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tool/lock_wait.h"
#include "tool/messages.h"
#include "tool/progress.h"
#include "tool/tool_info.h"
#include "vorn/vorn.h"

namespace {

void print_usage(const char* program) {
  std::printf("Usage: %s database outfile\n", program);
  std::printf("   or: %s -s database outfile\n", program);
  std::printf("   or: %s [-hv]\n", program);
  std::printf("Convert VORN database into a flat dump format.\n");
  vorn::tool::print_usage_tail();
}

// The names in this run's lines.
const char* program = "vornexport";
const char* db_path = "";

// The system's reason for a failure, where there is one, on a second line
// "<program>: <file>: <reason>" after the line the tool has always printed.
void second_line(const char* file, bool system, int saved_errno) {
  if (system && saved_errno != 0) std::fprintf(stderr, "%s: %s: %s\n", program, file, std::strerror(saved_errno));
}

// The library reports a fatal error and returns a failure; the tool ends
// there with the line and the status it has always given, "vorn fatal:
// <message>" and exit 1, and the system's reason on a second line (a failed
// last sync of the close: the lines, and the export's own status).
void exit_on_fatal(const char* message) {
  const int saved = errno;
  vorn::tool::progress_line::stop_active();
  std::fprintf(stderr, "vorn fatal: %s\n", message);
  const std::string why = vorn::tool::fatal_reason(message);
  second_line(db_path, why != message, saved);
  if (!vorn::tool::closing_database()) std::exit(1);
}

// Writes the dump of `db` to `out`: a new file, or standard output for "-".
// Returns false with vorn_errno set; *info as vorn_export leaves it.
bool export_to(vorn_db* db, const char* out, int flags, vorn_dump_info* info) {
  if (std::strcmp(out, "-") != 0) return vorn_export(db, out, VORN_OPEN_CREATE, 0600, flags, info) != -1;
  if (vorn_export_stream(db, stdout, flags, info) == -1) return false;
  // Output that never left the stream's buffer is a failed export, as it is
  // for a file.
  if (std::fflush(stdout) != 0) {
    vorn_errno = VORN_E_WRITE;
    return false;
  }
  return true;
}

// The salvage's lines on standard error: one a kind of damage met, then the
// figures. True when every entry was read.
bool report_salvage(const char* program, const vorn_dump_info& info) {
  for (int kind = 0; kind < VORN_DAMAGE_KINDS; ++kind) {
    if (info.damage[kind] == 0) continue;
    std::fprintf(stderr, "%s: %s: %lld\n", program, vorn_damage_text(kind),
                 static_cast<long long>(info.damage[kind]));
  }
  std::fprintf(stderr, "%s: salvaged %lld pairs; %lld entries unreadable\n", program,
               static_cast<long long>(info.written), static_cast<long long>(info.unreadable));
  return info.unreadable == 0 && info.damage[VORN_DAMAGE_BUCKET] == 0;
}

}  // namespace

int main(int argc, char** argv) {
  program = argv[0];
  int32_t flags = VORN_OPEN_READ;
  bool salvage = false;
  bool force = false, quiet = false;
  for (int opt; (opt = getopt(argc, argv, "+fhlqsvw:")) != -1;) {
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
      case 's':
        salvage = true;
        break;
      case 'f':
        force = true;
        break;
      case 'q':
        quiet = true;
        break;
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

  db_path = argv[optind];
  const char* out = argv[optind + 1];
  // A dump is binary: on a terminal it is noise and can set the terminal's
  // modes, so it goes there only when asked (as compressors do).
  if (std::strcmp(out, "-") == 0 && !force && isatty(STDOUT_FILENO)) {
    std::fprintf(stderr, "%s: standard output: a terminal; the dump is binary (-f writes it there all the same)\n",
                 program);
    return 1;
  }
  errno = 0;
  vorn_db* db = vorn_open(db_path, 0, flags, 0600, exit_on_fatal);
  if (db == nullptr) {
    const int saved = errno;
    std::fprintf(stderr, "%s: couldn't open database, %s\n", program, vorn_strerror(vorn_errno));
    second_line(db_path, vorn::tool::system_code(vorn_errno), saved);
    return 1;
  }
  vorn_dump_info info{};
  // On a terminal, the pairs to expect come from vorn_stat (a pass over the
  // buckets, no record read), so that the line can say how far it is.
  vorn_stat_info figures{};
  const bool show = vorn::tool::progress_line::wanted(quiet);
  vorn::tool::progress_line progress(program, "pairs", show && vorn_stat(db, &figures) == 0 ? figures.pairs : -1);
  if (show) progress.start();
  errno = 0;
  const bool exported = export_to(db, out, salvage ? VORN_DUMP_SALVAGE : 0, &info);
  const int saved = errno;
  progress.stop();
  if (exported) {
    vorn::tool::close_database(db);
    return !salvage || report_salvage(program, info) ? 0 : 1;
  }
  std::fprintf(stderr, "%s: export failed, %s\n", program, vorn_strerror(vorn_errno));
  second_line(std::strcmp(out, "-") == 0 ? "standard output" : out, vorn::tool::system_code(vorn_errno), saved);
  if (info.written < info.held) {
    std::fprintf(stderr, "%s: %lld of %lld pairs written; -s saves the rest\n", program,
                 static_cast<long long>(info.written), static_cast<long long>(info.held));
  } else if (!salvage && vorn_errno == VORN_E_ILLEGAL_DATA) {
    std::fprintf(stderr, "%s: the file is damaged; -s saves what can be read\n", program);
  }
  vorn::tool::close_database(db);
  return 1;
}
