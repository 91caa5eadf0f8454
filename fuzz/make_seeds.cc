// Writes the fuzzers' seed corpus:
//   <dir>/export/  database files: a fresh database made by vorn_open (mode 2,
//                  block size 512) and the laid-out ones of seed_sets.cc;
//   <dir>/header/  operation lists for fuzz_header, one per base database.
// Usage: make_seeds <dir>   (the committed corpus is fuzz/seeds)
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/seed_sets.h"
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <seed dir>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  std::filesystem::create_directories(root / "export");
  std::filesystem::create_directories(root / "header");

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
  return 0;
}
