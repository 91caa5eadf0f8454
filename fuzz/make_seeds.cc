// Writes the fuzzers' seed corpus:
//   <dir>/export/  database files: a fresh database made by vorn_open (mode 2,
//                  block size 512) and the laid-out ones of seed_sets.cc;
//   <dir>/header/  operation lists for fuzz_header, one per base database;
//   <dir>/store/   call lists for fuzz_store.
// Usage: make_seeds <dir>   (the committed corpus is fuzz/seeds)
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/seed_sets.h"
#include "vorn/core/dump_format.h"
#include "vorn/vorn.h"

namespace {

constexpr size_t max_seed_bytes = 8 * 1024;

void write_seed(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  if (bytes.size() >= max_seed_bytes) {
    std::fprintf(stderr, "make_seeds: %s would be %zu bytes\n", path.c_str(), bytes.size());
    std::exit(1);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

std::vector<uint8_t> fresh_database() {
  const std::filesystem::path tmp = std::filesystem::temp_directory_path() /
                                    ("vorn-seed-" + std::to_string(getpid()) + ".vorn");
  std::filesystem::remove(tmp);
  vorn_db* db = vorn_open(tmp.c_str(), 512, VORN_OPEN_CREATE, 0600, nullptr);
  if (db == nullptr) {
    std::fprintf(stderr, "make_seeds: vorn_open: %s\n", vorn_strerror(vorn_errno));
    std::exit(1);
  }
  vorn_close(db);
  std::ifstream in(tmp, std::ios::binary);
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::filesystem::remove(tmp);
  return bytes;
}

// One call for fuzz_store: op, key (length, then letters 0 'a', 1 'b',
// 2 0x00, 3 0xFF), and for a store the value's length byte and fill byte.
void add_call(std::vector<uint8_t>& calls, uint8_t op, const std::vector<uint8_t>& letters,
              uint8_t value_length = 0, uint8_t fill = 0) {
  calls.push_back(op);
  calls.push_back(static_cast<uint8_t>(letters.size()));
  calls.insert(calls.end(), letters.begin(), letters.end());
  if (op < 2) {
    calls.push_back(value_length);
    calls.push_back(fill);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <seed dir>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  std::filesystem::create_directories(root / "export");
  std::filesystem::create_directories(root / "header");
  std::filesystem::create_directories(root / "store");
  std::filesystem::create_directories(root / "crash");
  std::filesystem::create_directories(root / "load_forms");

  write_seed(root / "export" / "fresh-512.vorn", fresh_database());
  const std::vector<vorn::seeds::seed> bases = vorn::seeds::databases();
  for (const auto& s : bases) write_seed(root / "export" / (s.name + ".vorn"), s.bytes);

  // fuzz_header: each base unchanged, read and written, plus a few single
  // mutations of the fields the open checks.
  for (size_t i = 0; i < bases.size(); ++i) {
    const auto b = static_cast<uint8_t>(i);
    write_seed(root / "header" / (bases[i].name + "-read"), {b});
    write_seed(root / "header" / (bases[i].name + "-write"), {static_cast<uint8_t>(b | 0x80)});
  }
  // word 4 (dir_bits) to boundary value 7 (28); word 6 (bucket_capacity) plus
  // one; word 2 (dir_offset) to boundary value 28 (length - 1).
  write_seed(root / "header" / "dir-bits-28", {0, 1 | (4 << 2), 7, 0, 0, 0});
  write_seed(root / "header" / "capacity-plus-one", {0, 2 | (6 << 2), 1, 0, 0, 0});
  write_seed(root / "header" / "dir-at-end", {2, 1 | (2 << 2), 28, 0, 0, 0});

  // fuzz_store: sixteen keys, enough to split buckets of 3 slots and double
  // the directory; then each of them replaced, fetched and deleted; and
  // values of several blocks with the empty key among them.
  std::vector<uint8_t> splits, churn, long_values;
  for (uint8_t k = 0; k < 16; ++k) {
    const std::vector<uint8_t> key = {static_cast<uint8_t>(k / 4), static_cast<uint8_t>(k % 4)};
    add_call(splits, 0, key, static_cast<uint8_t>(k * 3), k);
    add_call(churn, 0, key, 5, k);
  }
  for (uint8_t k = 0; k < 16; ++k) {
    const std::vector<uint8_t> key = {static_cast<uint8_t>(k / 4), static_cast<uint8_t>(k % 4)};
    add_call(churn, 1, key, static_cast<uint8_t>(40 - k), k);
    add_call(churn, 3, key);
    add_call(churn, 2, key);
    add_call(churn, 3, key);
  }
  add_call(long_values, 0, {}, 0xF3, 1);
  add_call(long_values, 0, {0}, 0xFF, 2);
  add_call(long_values, 1, {}, 0, 0);
  add_call(long_values, 0, {3, 3, 3, 3}, 0xF0, 3);
  add_call(long_values, 2, {0});
  write_seed(root / "store" / "splits", splits);
  write_seed(root / "store" / "churn", churn);
  write_seed(root / "store" / "long-values", long_values);

  // fuzz_crash: the same call lists under a plan: flags (sync, 512-byte
  // blocks, power loss, batches of 1 + flags >> 4 calls), the write to cut
  // at, the kept-writes mask.
  struct plan {
    const char* name;
    uint8_t flags;
    uint16_t cut;
  };
  const plan plans[] = {{"death-early", 0, 3}, {"death-late", 2, 40}, {"power-loss", 5, 20}, {"sync-death", 3, 60},
                        {"batch-death", 0x38, 30}, {"batch-power-loss", 0x7D, 25}};
  const std::pair<const char*, const std::vector<uint8_t>*> lists[] = {
      {"splits", &splits}, {"churn", &churn}, {"long-values", &long_values}};
  for (const plan& p : plans) {
    for (const auto& [name, calls] : lists) {
      std::vector<uint8_t> input = {p.flags, static_cast<uint8_t>(p.cut & 0xFF), static_cast<uint8_t>(p.cut >> 8),
                                    0x5A, 0xA5, 0x0F, 0xF0, 0x33, 0xCC, 0x55, 0xAA};
      input.insert(input.end(), calls->begin(), calls->end());
      write_seed(root / "crash" / (std::string(p.name) + "-" + name), input);
    }
  }

  // fuzz_load_forms: a byte for the form (0 told from the first byte, 1 the
  // text dump, 2 JSON lines, 3 the flat dump), then a dump of that form.
  const std::pair<const char*, std::string> dumps[] = {
      {"text-bytevalue", "\x01VERSION=3\nformat=bytevalue\ntype=hash\nHEADER=END\n \n 656d707479\n 6b6579\n"
                         " 76616c7565\nDATA=END\n"},
      {"text-print", std::string(1, '\0') + "VERSION=3\nformat=print\ntype=btree\nmapsize=1048576\nHEADER=END\n"
                                          " a\\\\b\n \\00\\ff\nDATA=END\n"},
      {"jsonl", "\x02{\"key\": \"a\\n\\u00e9\\ud83d\\ude00\", \"value\": {\"base64\": \"/wA=\"}}\n\n"
                "{\"value\": \"\", \"key\": \"\"}\n"},
      {"flat", std::string("\x03") + std::string(vorn::dump_banner, vorn::dump_banner_bytes) + "v" +
                   std::string(vorn::dump_separator, vorn::dump_separator_bytes) +
                   std::string("\x01\0\0\0k\x01\0\0\0v", 10)},
  };
  for (const auto& [name, dump] : dumps) write_seed(root / "load_forms" / name, {dump.begin(), dump.end()});
  return 0;
}
