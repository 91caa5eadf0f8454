/*
 * Gives each test a fresh directory, made by mkdtemp under TMPDIR or /tmp, that is removed with
 * all its contents when the temp_dir is destroyed. Also holds whole-file read and write helpers,
 * and listings of the scratch files named after a database path.
 */
#include "tests/support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vorn::test {

temp_dir::temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/vorn-test-XXXXXX";
  // mkdtemp fills in the trailing XXXXXX in place, so pattern becomes the created directory's
  // name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
}

temp_dir::~temp_dir() {
  std::error_code ignored;
  // The error_code overload reports failure instead of throwing, so the destructor does not throw.
  std::filesystem::remove_all(root_, ignored);
}

std::string temp_dir::path(const std::string& name) const { return root_ + "/" + name; }

std::vector<uint8_t> read_file(const std::string& path) {
  // A file that cannot be opened reads as empty.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

namespace {

// Names in the directory of `path` that begin with its name, a dot and one
// of `kinds`.
std::vector<std::string> names_beside(const std::string& path, std::initializer_list<const char*> kinds) {
  const std::filesystem::path p(path);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(p.parent_path())) {
    const std::string name = entry.path().filename().string();
    for (const char* kind : kinds) {
      // rfind(x, 0) == 0 tests for a leading x: for path dir/data, data.rebuild.1 matches and
      // data2.rebuild does not.
      if (name.rfind(p.filename().string() + "." + kind, 0) == 0) names.push_back(name);
    }
  }
  // Sorted, so a listing does not depend on the order the directory yields.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::vector<std::string> rebuild_leftovers(const std::string& path) { return names_beside(path, {"rebuild"}); }

// Adds the names that begin with the path's name plus .load to the rebuild ones.
std::vector<std::string> scratch_files(const std::string& path) { return names_beside(path, {"rebuild", "load"}); }

}  // namespace vorn::test
