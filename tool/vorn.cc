// vorn: the everyday tool. Looks keys up, stores and deletes them, loads a
// dump, lists and prints the pairs, shows figures, checks the file and
// rebuilds it, each
// command a thin driver over one or two public functions of vorn/vorn.h.
//
//   vorn COMMAND [options] DATABASE [args]
//
// Exit status: 0 done; 1 an error (one line "vorn: <what>: <why>" on
// standard error) or, for check and stat, a damaged file; 2 a key that is not there.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tool/block_size.h"
#include "tool/load_failure.h"
#include "tool/lock_wait.h"
#include "tool/messages.h"
#include "tool/progress.h"
#include "tool/tool_info.h"
#include "tool/vorn_input.h"
#include "vorn/vorn.h"

namespace {

using vorn::tool::vorn_item_limit;

constexpr int exit_ok = 0, exit_error = 1, exit_absent = 2;

// What the options of one call asked for.
struct options {
  bool hex = false;      // -x
  bool nul = false;      // -0
  bool no_lock = false;  // -l
  bool replace = false;  // -r
  bool salvage = false;  // -s
  bool json = false;     // --json
  bool quiet = false;    // -q: no progress line
  bool print = false;    // -p: the text dump's print format
  bool sort = false;     // --sort: pairs in key byte order
  bool force = false;    // -f: leave out keys the target cannot hold; binary to a terminal
  std::string form;      // -F: the form of a dump
  std::string output;    // -o: where a dump goes
  int32_t block_size = 0;  // -b: of a database the command creates
  std::vector<std::string> operands;
};

struct command {
  const char* name;
  const char* letters;  // the options it takes, besides -h ("b" takes a block size)
  int min_operands, max_operands;  // max -1: no limit
  const char* synopsis;
  const char* summary;
  int (*run)(const options&);
};

// ---- Output and errors ----

// The path of the database of the running command, for the fatal callback.
const char* current_db = "vorn";

int fail(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "vorn: %s: %s\n", what.c_str(), why.c_str());
  return exit_error;
}

std::string library_reason(int saved_errno) { return vorn::tool::library_reason(vorn_errno, saved_errno); }

// The library reports a fatal error and returns a failure; the tool ends
// there, with its one line and status 1 (a failed last sync of the close:
// the line, and the command's own status).
// A load cleans up after its fatal error before it returns: the tool goes
// on to its own status there.
bool fatal_returns = false, fatal_seen = false;
void on_fatal(const char* message) {
  vorn::tool::progress_line::stop_active();
  const std::string why = vorn::tool::fatal_reason(message);
  std::fflush(stdout);
  std::fprintf(stderr, "vorn: %s: %s\n", current_db, why.c_str());
  fatal_seen = true;
  if (!vorn::tool::closing_database() && !fatal_returns) std::exit(1);
}

using vorn::tool::shown;

bool write_out(const void* bytes, size_t n) { return n == 0 || std::fwrite(bytes, 1, n, stdout) == n; }

// Standard output must have taken everything; a full disk or a closed pipe
// is an error like any other.
int finish_output(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    return fail("standard output", std::strerror(errno));
  }
  return status;
}

// "1 span", "2 spans".
std::string counted(int64_t n, const char* noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// ---- Arguments ----

// A key or value operand: its bytes, or with -x the bytes its hex digits
// spell. False for hex that is not an even number of hex digits.
bool operand_bytes(const std::string& text, bool hex, std::string* out) {
  if (!hex) {
    *out = text;
    return true;
  }
  auto value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = value(text[i]), low = value(text[i + 1]);
    if (high < 0 || low < 0) return false;
    out->push_back(static_cast<char>(high << 4 | low));
  }
  return true;
}

// REQUIRES: s.size() <= vorn_item_limit (put refuses longer keys and values).
vorn_item item_of(const std::string& s) { return {const_cast<char*>(s.data()), static_cast<int32_t>(s.size())}; }

// ---- Opening ----

// A database that a command creates gets the permission bits of vornimport's
// and vornexport's new files (less the umask): its owner's alone.
constexpr int32_t new_file_perm = 0600;

vorn_db* open_db(const options& o, int32_t mode) {
  current_db = o.operands[0].c_str();
  errno = 0;
  vorn_db* db =
      vorn_open(current_db, o.block_size, mode | (o.no_lock ? VORN_FLAG_NO_LOCK : 0), new_file_perm, on_fatal);
  if (db == nullptr) fail(current_db, library_reason(errno));
  return db;
}

// ---- Commands ----

int cmd_get(const options& o) {
  std::string key;
  if (!operand_bytes(o.operands[1], o.hex, &key)) return fail(o.operands[1], "not a hex string");
  vorn_db* db = open_db(o, VORN_OPEN_READ);
  if (db == nullptr) return exit_error;
  vorn_item value = vorn_fetch(db, item_of(key));
  int status = exit_ok;
  if (value.bytes == nullptr) {
    std::fprintf(stderr, "vorn: %s: %s: %s\n", current_db, shown(key.data(), static_cast<int32_t>(key.size()), o.hex).c_str(),
                 vorn_strerror(vorn_errno));
    status = exit_absent;
  } else {
    write_out(value.bytes, static_cast<size_t>(value.size));
    std::free(value.bytes);
  }
  vorn::tool::close_database(db);
  return finish_output(status);
}

int cmd_put(const options& o) {
  std::string key, value;
  if (!operand_bytes(o.operands[1], o.hex, &key)) return fail(o.operands[1], "not a hex string");
  const std::string too_long = "longer than " + std::to_string(vorn_item_limit) + " bytes, the most a pair holds";
  if (key.size() > vorn_item_limit) return fail("key", too_long);
  if (o.operands.size() < 3 || o.operands[2] == "-") {
    switch (vorn::tool::read_bounded(stdin, vorn_item_limit, &value)) {
      case vorn::tool::input_status::ok: break;
      case vorn::tool::input_status::too_long: return fail("standard input", too_long);
      case vorn::tool::input_status::failed: return fail("standard input", std::strerror(errno));
    }
  } else if (!operand_bytes(o.operands[2], o.hex, &value)) {
    return fail(o.operands[2], "not a hex string");
  } else if (value.size() > vorn_item_limit) {
    return fail("value", too_long);
  }
  // A missing (or empty) database is created.
  vorn_db* db = open_db(o, VORN_OPEN_CREATE);
  if (db == nullptr) return exit_error;
  const int stored = vorn_store(db, item_of(key), item_of(value), o.replace ? VORN_REPLACE : VORN_INSERT);
  const int32_t code = vorn_errno;
  vorn::tool::close_database(db);
  if (stored != 0) {
    std::fprintf(stderr, "vorn: %s: %s: %s\n", current_db, shown(key.data(), static_cast<int32_t>(key.size()), o.hex).c_str(),
                 vorn_strerror(code));
    return exit_error;
  }
  return exit_ok;
}

int cmd_delete(const options& o) {
  std::vector<std::string> keys(o.operands.size() - 1);
  for (size_t i = 1; i < o.operands.size(); ++i) {
    if (!operand_bytes(o.operands[i], o.hex, &keys[i - 1])) return fail(o.operands[i], "not a hex string");
  }
  vorn_db* db = open_db(o, VORN_OPEN_WRITE);
  if (db == nullptr) return exit_error;
  int status = exit_ok;
  for (const std::string& key : keys) {
    if (vorn_delete(db, item_of(key)) != 0) {
      std::fprintf(stderr, "vorn: %s: %s: %s\n", current_db, shown(key.data(), static_cast<int32_t>(key.size()), o.hex).c_str(),
                   vorn_strerror(vorn_errno));
      status = exit_absent;
    }
  }
  vorn::tool::close_database(db);
  return status;
}

// The forms of -F and their numbers in the library.
struct form_name {
  const char* name;
  int form;
};
constexpr form_name dump_forms[] = {
    {"binary", VORN_FORM_BINARY}, {"lmdb", VORN_FORM_LMDB}, {"bdb", VORN_FORM_BDB}, {"jsonl", VORN_FORM_JSONL}};

bool form_of(const std::string& name, int* form) {
  for (const form_name& f : dump_forms) {
    if (name == f.name) {
      *form = f.form;
      return true;
    }
  }
  return false;
}

// A load reads the text dump whichever header it has.
bool load_form(const std::string& name, int* form) {
  if (name == "text") {
    *form = VORN_FORM_LMDB;
    return true;
  }
  return form_of(name, form);
}

// Loads a dump (a file, or standard input without DUMP or for "-") all or
// nothing, as vornimport does, creating a missing or empty database: the
// flat dump, the text dump or JSON lines, told from the first byte or by -F.
int cmd_load(const options& o) {
  current_db = o.operands[0].c_str();
  const bool from_stdin = o.operands.size() < 2 || o.operands[1] == "-";
  const char* dump_name = from_stdin ? "standard input" : o.operands[1].c_str();
  std::FILE* in = from_stdin ? stdin : std::fopen(dump_name, "rb");
  if (in == nullptr) return fail(dump_name, vorn::tool::library_reason(VORN_E_OPEN, errno));
  int form = VORN_FORM_DETECT;
  if (!o.form.empty() && !load_form(o.form, &form)) {
    if (!from_stdin) std::fclose(in);
    return fail("-F " + o.form, "a load reads binary, lmdb, bdb (or text) and jsonl");
  }
  vorn_load_info info{};
  int64_t line = 0;
  vorn::tool::progress_line progress("vorn load", "bytes");
  if (vorn::tool::progress_line::wanted(o.quiet)) progress.start();
  errno = 0;
  fatal_returns = true;
  const int64_t stored =
      vorn_load_form(current_db, o.block_size, VORN_OPEN_CREATE | (o.no_lock ? VORN_FLAG_NO_LOCK : 0), new_file_perm,
                     on_fatal, in, o.replace ? VORN_REPLACE : VORN_INSERT, form, &info, &line);
  const int32_t code = vorn_errno;
  const int saved = errno;
  fatal_returns = false;
  progress.stop();
  if (!from_stdin) std::fclose(in);
  int status = exit_ok;
  if (stored < 0) {
    status = exit_error;
    if (!fatal_seen) {
      std::fprintf(stderr, "vorn: %s\n",
                   vorn::tool::load_failure(current_db, dump_name, info, code, saved, line).c_str());
    }
  }
  std::free(info.key.bytes);
  return status;
}

// Every pair in traversal order, handed to `each` (value fetched only when
// with_values). A damaged file can make a traversal come round again: no
// more keys are taken than the buckets hold. It can also make a value
// unreadable or end the traversal early: each such key is an error line, and
// a listing shorter than the pairs the buckets hold is one more.
template <typename Each>
int traverse(const options& o, bool with_values, Each each) {
  vorn_db* db = open_db(o, VORN_OPEN_READ);
  if (db == nullptr) return exit_error;
  vorn_stat_info s{};
  if (vorn_stat(db, &s) != 0) {
    const int status = fail(current_db, library_reason(errno));
    vorn::tool::close_database(db);
    return status;
  }
  int status = exit_ok;
  bool stopped = false;  // by an error that says it all
  int64_t taken = 0, listed = 0;
  vorn_item key = vorn_first_key(db);
  while (key.bytes != nullptr && !stopped) {
    if (++taken > s.pairs) {
      status = fail(current_db, "the traversal comes round again (run vorn check)");
      stopped = true;
      break;
    }
    vorn_item value = with_values ? vorn_fetch(db, key) : vorn_item{nullptr, 0};
    if (with_values && value.bytes == nullptr) {
      status = fail(current_db, shown(key.bytes, key.size, o.hex) + ": " + vorn_strerror(vorn_errno) +
                                    " (vorn check tells more)");
    } else if (!each(key, value)) {
      status = finish_output(exit_error);
      stopped = true;
    } else {
      ++listed;
    }
    std::free(value.bytes);
    vorn_item next = vorn_next_key(db, key);
    std::free(key.bytes);
    key = next;
  }
  std::free(key.bytes);
  vorn::tool::close_database(db);
  if (!stopped && listed < s.pairs) {
    status = fail(current_db, "listed " + std::to_string(listed) + " of " + counted(s.pairs, "pair") +
                                  "; vorn check tells why");
  }
  return finish_output(status);
}

int cmd_keys(const options& o) {
  return traverse(o, false, [&](vorn_item key, vorn_item) {
    if (o.nul) return write_out(key.bytes, static_cast<size_t>(key.size)) && write_out("", 1);
    const std::string line = shown(key.bytes, key.size, o.hex) + "\n";
    return write_out(line.data(), line.size());
  });
}

// A dump in a form of -F, into -o OUT or standard output.
int dump_in_form(const options& o) {
  int form = 0;
  if (!form_of(o.form, &form)) return fail("-F " + o.form, "the forms are tsv, lmdb, bdb, jsonl and binary");
  if (o.print && form != VORN_FORM_LMDB && form != VORN_FORM_BDB) return fail("-p", "only for -F lmdb and -F bdb");
  if (o.hex) return fail("-x", "only for -F tsv: the other forms write every byte as it is meant");
  const bool to_file = !o.output.empty() && o.output != "-";
  if (!to_file && form == VORN_FORM_BINARY && !o.force && isatty(STDOUT_FILENO)) {
    return fail("standard output", "a terminal; the binary dump goes to a file or a pipe (-o OUT, or -f)");
  }
  struct stat db_status {}, out_status {};
  if (to_file && stat(o.output.c_str(), &out_status) == 0 && stat(o.operands[0].c_str(), &db_status) == 0 &&
      out_status.st_dev == db_status.st_dev && out_status.st_ino == db_status.st_ino) {
    return fail(o.output, "is the database itself");
  }
  vorn_db* db = open_db(o, VORN_OPEN_READ);
  if (db == nullptr) return exit_error;
  std::FILE* out = to_file ? std::fopen(o.output.c_str(), "wb") : stdout;
  if (out == nullptr) {
    const int saved = errno;
    vorn::tool::close_database(db);
    return fail(o.output, std::strerror(saved));
  }
  const char* out_name = to_file ? o.output.c_str() : "standard output";
  const int flags = (o.print ? VORN_FORM_PRINT : 0) | (o.sort ? VORN_FORM_SORTED : 0) | (o.force ? VORN_FORM_LEAVE_OUT : 0);
  vorn_form_info info{};
  errno = 0;
  fatal_returns = true;
  const int64_t written = vorn_dump_form(db, out, form, flags, &info);
  const int32_t code = vorn_errno;
  const int saved = errno;
  fatal_returns = false;
  vorn::tool::close_database(db);
  const bool flushed = std::fflush(out) == 0 && !std::ferror(out);
  const int flush_errno = errno;
  if (to_file) std::fclose(out);
  // A long key is named by its first bytes and its length.
  const vorn_item k = info.first_unfit;
  const std::string first = k.bytes == nullptr ? "\"\""
                            : k.size <= 64     ? "\"" + shown(k.bytes, k.size) + "\""
                                               : "\"" + shown(k.bytes, 48) + "...\" (" + std::to_string(k.size) + " bytes)";
  std::free(info.first_unfit.bytes);
  const std::string unfit =
      counted(info.unfit, "key") + " that LMDB cannot hold (empty, or longer than 511 bytes); the first: " + first;
  int status = exit_ok;
  if (written < 0) {
    status = exit_error;
    if (code == VORN_E_UNFIT_KEY) {
      fail(current_db, unfit + "; nothing written (-f leaves them out)");
    } else if (code == VORN_E_WRITE) {
      fail(out_name, std::strerror(saved != 0 ? saved : EIO));
    } else if (!fatal_seen) {
      fail(current_db, code == VORN_E_ILLEGAL_DATA ? "damaged: the dump stopped short (vorn check tells where)"
                                                  : library_reason(saved));
    }
  } else if (!flushed) {
    status = fail(out_name, std::strerror(flush_errno));
  } else if (info.unfit > 0) {
    fail(current_db, "left out " + unfit);
  }
  // A dump that failed leaves no file that could pass for a whole one.
  if (status != exit_ok && to_file) std::remove(o.output.c_str());
  return status;
}

int cmd_dump(const options& o) {
  if (!o.form.empty() && o.form != "tsv") return dump_in_form(o);
  if (o.sort || o.print || !o.output.empty()) return fail("--sort, -p and -o", "for the forms of -F other than tsv");
  return traverse(o, true, [&](vorn_item key, vorn_item value) {
    const std::string line = shown(key.bytes, key.size, o.hex) + "\t" + shown(value.bytes, value.size, o.hex) + "\n";
    return write_out(line.data(), line.size());
  });
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// After the figures: a file whose directory and buckets show damage is said
// so, and is exit status 1, as for check.
int stat_verdict(int64_t problems) {
  if (problems == 0) return exit_ok;
  return fail(current_db, "damaged: " + counted(problems, "problem") +
                              " in the directory and buckets; the figures leave out what cannot be read "
                              "(vorn check tells more)");
}

int cmd_stat(const options& o) {
  vorn_db* db = open_db(o, VORN_OPEN_READ);
  if (db == nullptr) return exit_error;
  vorn_stat_info s{};
  const int64_t problems = vorn_stat_problems(db, &s, nullptr, nullptr);
  const int saved = errno;
  vorn::tool::close_database(db);
  if (problems < 0) return fail(current_db, library_reason(saved));

  const int64_t slots = s.buckets * s.bucket_capacity;
  const double fill = slots > 0 ? 100.0 * static_cast<double>(s.pairs) / static_cast<double>(slots) : 0.0;
  const int64_t free_bytes = s.bucket_free_bytes + s.header_free_bytes + s.chain_free_bytes;
  if (o.json) {
    std::printf(
        "{\"file\": %s, \"file_size\": %" PRId64 ", \"block_size\": %d, \"eof_offset\": %d, "
        "\"dir_bits\": %d, \"dir_bytes\": %d, \"bucket_bytes\": %d, \"bucket_capacity\": %d, "
        "\"buckets\": %" PRId64 ", \"pairs\": %" PRId64 ", \"key_bytes\": %" PRId64
        ", \"value_bytes\": %" PRId64 ", \"bucket_fill\": %.4f, "
        "\"free\": {\"buckets\": {\"spans\": %" PRId64 ", \"bytes\": %" PRId64 "}, "
        "\"header\": {\"spans\": %" PRId64 ", \"bytes\": %" PRId64 "}, "
        "\"chain\": {\"blocks\": %" PRId64 ", \"spans\": %" PRId64 ", \"bytes\": %" PRId64 "}, "
        "\"total_bytes\": %" PRId64 "}, \"lost_bytes\": %" PRId64 "}\n",
        json_string(current_db).c_str(), s.file_size, s.block_size, s.eof_offset, s.dir_bits, s.dir_bytes,
        s.bucket_bytes, s.bucket_capacity, s.buckets, s.pairs, s.key_bytes, s.value_bytes, fill / 100.0,
        s.bucket_free_spans, s.bucket_free_bytes, s.header_free_spans, s.header_free_bytes, s.chain_blocks,
        s.chain_free_spans, s.chain_free_bytes, free_bytes, s.lost_bytes);
    return finish_output(stat_verdict(problems));
  }
  std::printf("file              %s\n", current_db);
  std::printf("file size         %" PRId64 " bytes (space handed out: %d)\n", s.file_size, s.eof_offset);
  std::printf("block size        %d\n", s.block_size);
  std::printf("directory         %d bits, %d entries, %d bytes\n", s.dir_bits, s.dir_bytes / 4, s.dir_bytes);
  std::printf("buckets           %" PRId64 " of %d bytes, %d entries each\n", s.buckets, s.bucket_bytes,
              s.bucket_capacity);
  std::printf("pairs             %" PRId64 "\n", s.pairs);
  std::printf("key bytes         %" PRId64 "\n", s.key_bytes);
  std::printf("value bytes       %" PRId64 "\n", s.value_bytes);
  std::printf("bucket fill       %.1f%% on average\n", fill);
  std::printf("free in buckets   %" PRId64 " bytes in %s\n", s.bucket_free_bytes,
              counted(s.bucket_free_spans, "span").c_str());
  std::printf("free in header    %" PRId64 " bytes in %s\n", s.header_free_bytes,
              counted(s.header_free_spans, "span").c_str());
  std::printf("free in chain     %" PRId64 " bytes in %s, %s\n", s.chain_free_bytes,
              counted(s.chain_free_spans, "span").c_str(), counted(s.chain_blocks, "block").c_str());
  std::printf("lost              %" PRId64 " bytes\n", s.lost_bytes);
  return finish_output(stat_verdict(problems));
}

void print_problem(void* arg, int64_t offset, int repairable, const char* problem) {
  ++*static_cast<int64_t*>(arg);
  std::printf("%" PRId64 ": %s%s\n", offset, problem, repairable ? " (rebuild repairs this)" : "");
}

// The new files of rebuilds and loads cut off before their rename, found
// beside the database: one line each on standard output.
void print_leftover(void*, const char* path, int state) {
  static const char* const said[] = {
      "left by a rebuild or load that was cut off (vorn rebuild removes it)",
      "removed: left by a rebuild or load that was cut off",
      "in use by a rebuild or load at work, or just made; kept",
  };
  std::printf("%s: %s\n", path, said[state]);
}

int cmd_check(const options& o) {
  vorn_db* db = open_db(o, VORN_OPEN_READ);
  if (db == nullptr) return exit_error;
  int64_t printed = 0;
  vorn::tool::progress_line progress("vorn check", "buckets");
  if (vorn::tool::progress_line::wanted(o.quiet)) progress.start();
  const int64_t problems = vorn_check(db, print_problem, &printed);
  const int saved = errno;
  progress.stop();
  vorn::tool::close_database(db);
  if (problems < 0) return finish_output(fail(current_db, library_reason(saved)));
  (void)vorn_leftovers(current_db, 0, print_leftover, nullptr);
  if (problems == 0) {
    std::printf("%s: no problems found\n", current_db);
    return finish_output(exit_ok);
  }
  std::printf("%s: %s found\n", current_db, counted(problems, "problem").c_str());
  return finish_output(exit_error);
}

// With -s, what the salvage met: one line a kind of damage on standard error,
// then the figures. True when every entry was read.
bool report_lost(const vorn_dump_info& lost) {
  for (int kind = 0; kind < VORN_DAMAGE_KINDS; ++kind) {
    if (lost.damage[kind] > 0) fail(current_db, std::string(vorn_damage_text(kind)) + ": " + std::to_string(lost.damage[kind]));
  }
  fail(current_db, "salvaged " + counted(lost.written, "pair") + "; " + std::to_string(lost.unreadable) +
                       " entries unreadable");
  return lost.unreadable == 0 && lost.damage[VORN_DAMAGE_BUCKET] == 0;
}

int cmd_rebuild(const options& o) {
  current_db = o.operands[0].c_str();
  vorn_rebuild_info info{};
  vorn_dump_info lost{};
  (void)vorn_leftovers(current_db, VORN_LEFTOVER_REMOVE, print_leftover, nullptr);
  errno = 0;
  const int32_t flags = VORN_OPEN_WRITE | (o.no_lock ? VORN_FLAG_NO_LOCK : 0);
  vorn::tool::progress_line progress("vorn rebuild", "buckets");
  if (vorn::tool::progress_line::wanted(o.quiet)) progress.start();
  const int rebuilt = o.salvage ? vorn_rebuild_salvage(current_db, flags, &info, &lost)
                                : vorn_rebuild(current_db, flags, &info);
  const int saved = errno;
  progress.stop();
  errno = saved;
  if (rebuilt != 0) {
    if (vorn_errno == VORN_E_ILLEGAL_DATA) {
      return fail(current_db, "damaged (vorn check tells where); rebuild -s rebuilds it from what can be read");
    }
    return fail(current_db, library_reason(errno));
  }
  const bool whole = !o.salvage || report_lost(lost);
  if (!info.replaced) {
    std::printf("%s: %" PRId64 " pairs; kept as it was: sound, and %" PRId64
                " bytes rebuilt against %" PRId64 " now\n",
                current_db, info.pairs, info.new_size, info.old_size);
  } else {
    std::printf("%s: %" PRId64 " pairs; %" PRId64 " bytes before, %" PRId64 " after, %" PRId64 " won\n",
                current_db, info.pairs, info.old_size, info.new_size, info.old_size - info.new_size);
  }
  return finish_output(whole ? exit_ok : exit_error);
}

const command commands[] = {
    {"get", "lx", 2, 2, "get [-lx] DATABASE KEY", "print the value stored under KEY, as it is", cmd_get},
    {"put", "lrxb", 2, 3, "put [-lrx] [-b N] DATABASE KEY [VALUE]",
     "store VALUE (or standard input, also for \"-\") under KEY; -r replaces a stored value; "
     "creates a missing DATABASE",
     cmd_put},
    {"load", "lqrbF", 1, 2, "load [-lqr] [-b N] [-F FORM] DATABASE [DUMP|-]",
     "load a dump (flat, text or JSON lines: told from its first byte, or -F; standard input without "
     "DUMP) all or nothing; -r replaces stored values; creates a missing DATABASE",
     cmd_load},
    {"delete", "lx", 2, -1, "delete [-lx] DATABASE KEY...", "delete each KEY with its value", cmd_delete},
    {"keys", "lx0", 1, 1, "keys [-lx0] DATABASE", "list every key in traversal order, one a line", cmd_keys},
    {"dump", "lxFpfoS", 1, 1, "dump [-lx] [-F FORM [-pf] [--sort] [-o OUT]] DATABASE",
     "print every pair as KEY<TAB>VALUE, one a line; -F lmdb, bdb, jsonl or binary: in that form "
     "(-p print format; -f leaves out keys LMDB cannot hold)",
     cmd_dump},
    {"stat", "lj", 1, 1, "stat [-l] [--json] DATABASE", "show sizes, fill and free space", cmd_stat},
    {"check", "lq", 1, 1, "check [-lq] DATABASE", "verify the whole file; print each problem at its offset",
     cmd_check},
    {"rebuild", "lqs", 1, 1, "rebuild [-lqs] DATABASE",
     "rewrite the file compactly and replace it in one step; print the space won; -s rebuilds a "
     "damaged file from what can be read",
     cmd_rebuild},
};

const command* find_command(const char* name) {
  for (const command& c : commands) {
    if (std::strcmp(c.name, name) == 0) return &c;
  }
  return nullptr;
}

void print_usage(std::FILE* out) {
  std::fprintf(out, "Usage: vorn COMMAND [options] DATABASE [args]\n");
  std::fprintf(out, "   or: vorn [-hv] | help [COMMAND]\n");
  std::fprintf(out, "Look up, change, load, list, measure, check and rebuild a VORN database.\n\n");
  for (const command& c : commands) std::fprintf(out, "  %-38s %s\n", c.synopsis, c.summary);
  std::fprintf(out,
               "\nOptions: -l take no lock; -x keys and values given (and, for keys and dump,\n"
               "printed) as hex; -r replace; -b N block size of a new database (a power\n"
               "of two, 512 to 268435456); -w SECONDS wait up to that long for a lock\n"
               "another process holds; -q no progress line on a terminal (load, check,\n"
               "rebuild); -s rebuild from what can be read; -0 keys\n"
               "raw, each ended by a NUL byte; --json figures for scripts; -F FORM the\n"
               "form of a dump (tsv, lmdb, bdb, jsonl, binary; a load also takes text);\n"
               "-o OUT the dump into OUT; --sort pairs in key byte order. Non-printable\n"
               "bytes are printed as \\xHH.\n"
               "Exit status: 0 done, 1 error or damaged file, 2 a key that is not there.\n");
  std::fprintf(out, "Linked with %s\n\n", vorn_version);
  std::fprintf(out, "Report bugs to <%s>.\n", vorn::tool::bug_address);
}

void print_command_usage(const command& c) {
  std::printf("Usage: vorn %s\n%s.\n", c.synopsis, c.summary);
}

// Parses the options of `c` from argv[0] (the command's name) on.
int run_command(const command& c, int argc, char** argv) {
  options o;
  std::string letters = std::string("+h") + c.letters;
  letters.erase(std::remove(letters.begin(), letters.end(), 'j'), letters.end());
  letters.erase(std::remove(letters.begin(), letters.end(), 'S'), letters.end());
  for (const char* taking = "bFo"; *taking != '\0'; ++taking) {
    if (const size_t at = letters.find(*taking); at != std::string::npos) letters.insert(at + 1, ":");
  }
  letters += "w:";  // every command waits for its lock when asked
  static const option long_options[] = {{"help", no_argument, nullptr, 'h'},
                                       {"json", no_argument, nullptr, 'j'},
                                       {"sort", no_argument, nullptr, 'S'},
                                       {nullptr, 0, nullptr, 0}};
  optind = 1;
  for (int opt; (opt = getopt_long(argc, argv, letters.c_str(), long_options, nullptr)) != -1;) {
    switch (opt) {
      case 'h':
        print_command_usage(c);
        return exit_ok;
      case 'l': o.no_lock = true; break;
      case 'x': o.hex = true; break;
      case '0': o.nul = true; break;
      case 'r': o.replace = true; break;
      case 's': o.salvage = true; break;
      case 'q': o.quiet = true; break;
      case 'p': o.print = true; break;
      case 'f': o.force = true; break;
      case 'F': o.form = optarg; break;
      case 'o': o.output = optarg; break;
      case 'w':
        if (!vorn::tool::set_lock_wait(optarg)) return fail(std::string("-w ") + optarg, vorn::tool::lock_wait_rule);
        break;
      case 'b':
        if (!vorn::tool::parse_block_size(optarg, &o.block_size)) {
          return fail(std::string("-b ") + optarg, vorn::tool::block_size_rule);
        }
        break;
      case 'j':
      case 'S':
        if (std::strchr(c.letters, opt) != nullptr) {
          (opt == 'j' ? o.json : o.sort) = true;
          break;
        }
        std::fprintf(stderr, "vorn %s: option '--%s' is not for this command\n", c.name, opt == 'j' ? "json" : "sort");
        [[fallthrough]];
      default:
        print_command_usage(c);
        return exit_error;
    }
  }
  for (int i = optind; i < argc; ++i) o.operands.emplace_back(argv[i]);
  const int n = static_cast<int>(o.operands.size());
  if (n < c.min_operands || (c.max_operands >= 0 && n > c.max_operands)) {
    print_command_usage(c);
    return exit_error;
  }
  return c.run(o);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    print_usage(stdout);
    return exit_error;
  }
  const std::string first = argv[1];
  if (first == "-h" || first == "--help") {
    print_usage(stdout);
    return exit_ok;
  }
  if (first == "-v" || first == "--version") {
    vorn::tool::print_version("vorn");
    return exit_ok;
  }
  if (first == "help") {
    if (argc == 2) {
      print_usage(stdout);
      return exit_ok;
    }
    const command* c = find_command(argv[2]);
    if (c == nullptr) return fail(argv[2], "no such command (vorn -h lists them)");
    print_command_usage(*c);
    return exit_ok;
  }
  const command* c = find_command(argv[1]);
  if (c == nullptr) {
    fail(argv[1], "no such command (vorn -h lists them)");
    return exit_error;
  }
  return run_command(*c, argc - 1, argv + 1);
}
