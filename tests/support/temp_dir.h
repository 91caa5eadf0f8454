// A fresh directory per test, removed with everything in it afterwards.
#ifndef VORN_TESTS_SUPPORT_TEMP_DIR_H
#define VORN_TESTS_SUPPORT_TEMP_DIR_H

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::test {

class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  // Path of `name` inside the directory.
  std::string path(const std::string& name) const;

 private:
  std::string root_;
};

std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
bool file_exists(const std::string& path);
// Names in the directory of `path` that begin with its name followed by
// ".rebuild": what a rebuild of `path` leaves behind (nothing, unless it was
// cut off), or a file planted there.
std::vector<std::string> rebuild_leftovers(const std::string& path);
// The same for ".rebuild" and ".load": every new file a rebuild or a load of
// `path` makes beside it.
std::vector<std::string> scratch_files(const std::string& path);

}  // namespace vorn::test

#endif  // VORN_TESTS_SUPPORT_TEMP_DIR_H
