// Writes the bundled example database: a few hundred key/value pairs spread
// over several buckets of a 512-byte-block file, stored with vorn_store.
// The output is the same, byte for byte, on every run.
//
//   make_example [path]      (default: examples/example.vorn)
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "vorn/vorn.h"

namespace {

std::vector<std::pair<std::string, std::string>> example_pairs() {
  static const char* const colours[] = {"red", "green", "blue", "amber", "violet", "teal", "ochre", "slate"};
  static const char* const shapes[] = {"circle", "square", "triangle", "hexagon", "star"};
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"", "the empty key"},
      {"empty value", ""},
      {"line\nbreak", "a value\nwith newlines\n"},
      {"\xC3\xA9t\xC3\xA9", "summer (a key in UTF-8)"},
      {std::string("\x00\x01\xFE\xFF", 4), std::string("binary \x00\x80\xFF bytes", 17)},
  };
  for (int i = 0; i < 300; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "item-%03d", i);
    std::string value = std::string(colours[i % 8]) + " " + shapes[i % 5] + ", size " + std::to_string(1 + i * 7 % 97);
    // Some longer values, so records vary in length.
    for (int r = 0; r < i % 4; ++r) value += "; note " + std::to_string(r);
    pairs.emplace_back(key, value);
  }
  return pairs;
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "examples/example.vorn";
  vorn_db* db = vorn_open(path, 512, VORN_OPEN_NEW, 0644, nullptr);
  if (db == nullptr) {
    std::fprintf(stderr, "%s: couldn't open %s, %s\n", argv[0], path, vorn_strerror(vorn_errno));
    return 1;
  }
  int stored = 0;
  for (const auto& [key, value] : example_pairs()) {
    const vorn_item k{const_cast<char*>(key.data()), static_cast<int32_t>(key.size())};
    const vorn_item v{const_cast<char*>(value.data()), static_cast<int32_t>(value.size())};
    if (vorn_store(db, k, v, VORN_INSERT) != 0) {
      std::fprintf(stderr, "%s: couldn't store a pair, %s\n", argv[0], vorn_strerror(vorn_errno));
      vorn_close(db);
      return 1;
    }
    ++stored;
  }
  vorn_close(db);
  std::printf("wrote %d pairs to %s\n", stored, path);
  return 0;
}
