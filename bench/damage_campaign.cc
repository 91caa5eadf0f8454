// The damage campaign: the trials of the salvage flip test
// (tests/access/salvage_flip_test.cc) at a larger count, with figures. For
// each block size, a database of a few thousand pairs is damaged again and
// again (one flipped bit, every fifth in the directory; or a run of random
// bytes) and each damaged copy is
//  - exported by the vornexport before this change and by the one after it
//    (child processes; the dump is read back and its records counted):
//    complete, short with exit status 0 (the silent failure), or failed
//    with status 1;
//  - salvaged in this process (vorn_export with VORN_DUMP_SALVAGE) and
//    judged against the pairs of the sound file.
// Prints figures; judges nothing.
//
//   damage_campaign <vornexport before> <vornexport after> <scratch dir> [trials]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/damage_trial.h"
#include "vorn/vorn.h"

namespace {

using namespace vorn::test;

constexpr int pairs = 3000;

enum class ending { complete, short_success, failed };

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs `program db out` with its standard output and error thrown away.
ending export_by(const std::string& program, const std::string& db, const std::string& out) {
  unlink(out.c_str());
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(program.c_str(), program.c_str(), db.c_str(), out.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return ending::failed;
  pair_list written;
  std::string why;
  return parse_dump(read_all(out), &written, &why) && written.size() >= static_cast<size_t>(pairs)
             ? ending::complete
             : ending::short_success;
}

struct figures {
  int64_t trials = 0;
  int64_t before[3] = {}, after[3] = {};
  int64_t short_then_loud = 0;  // short with status 0 before, failed after
  int64_t short_then_other = 0;
  salvage_judgement total;
  int64_t whole_salvages = 0;  // trials where every pair of the file came out exactly
  int64_t salvage_errors = 0;
};

void add(salvage_judgement& to, const salvage_judgement& j) {
  to.intact += j.intact;
  to.intact_salvaged += j.intact_salvaged;
  to.exact += j.exact;
  to.salvaged += j.salvaged;
  to.written_twice += j.written_twice;
  to.not_the_files += j.not_the_files;
  to.touched += j.touched;
}

void print(const char* what, const figures& f) {
  auto e = [](const int64_t* k) {
    return std::to_string(k[0]) + " complete, " + std::to_string(k[1]) + " short with status 0, " +
           std::to_string(k[2]) + " failed";
  };
  std::printf("%s: %lld damaged files\n", what, static_cast<long long>(f.trials));
  std::printf("  export before: %s\n", e(f.before).c_str());
  std::printf("  export after:  %s\n", e(f.after).c_str());
  std::printf("  short with status 0 before -> failed after: %lld of %lld\n",
              static_cast<long long>(f.short_then_loud),
              static_cast<long long>(f.short_then_loud + f.short_then_other));
  std::printf(
      "  salvage: pairs intact %lld, of them salvaged exactly %lld; pairs of the files "
      "salvaged exactly %lld of %lld; pairs written %lld (%lld a file on average of %d), not "
      "the file's %lld, keys written twice %lld; every pair of the file salvaged exactly in "
      "%lld files; salvage errors %lld\n",
      static_cast<long long>(f.total.intact), static_cast<long long>(f.total.intact_salvaged),
      static_cast<long long>(f.total.exact), static_cast<long long>(f.trials * pairs),
      static_cast<long long>(f.total.salvaged),
      static_cast<long long>(f.trials > 0 ? f.total.salvaged / f.trials : 0), pairs,
      static_cast<long long>(f.total.not_the_files), static_cast<long long>(f.total.written_twice),
      static_cast<long long>(f.whole_salvages), static_cast<long long>(f.salvage_errors));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s <vornexport before> <vornexport after> <scratch dir> [trials]\n",
                 argv[0]);
    return 1;
  }
  const std::string before = argv[1], after = argv[2], dir = argv[3];
  const int trials = argc > 4 ? std::atoi(argv[4]) : 600;
  figures all;
  for (const int32_t block : {512, 4096}) {
    figures f;
    const std::vector<uint8_t> sound =
        stored_pairs_file(dir + "/sound.vorn", block, pairs, static_cast<uint64_t>(block) * 31 + 1);
    const std::vector<placed_pair> original = placed_pairs(sound);
    std::mt19937_64 rng(static_cast<uint64_t>(block) * 104729);
    const std::string path = dir + "/damaged.vorn", out = dir + "/out.dump";
    for (int t = 0; t < trials; ++t) {
      std::vector<uint8_t> file = sound;
      const bool flip = t < 2 * trials / 3;
      const damage d = damage_file(file, rng, flip, flip && t % 5 == 0);
      std::ofstream(path, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(file.data()),
                 static_cast<std::streamsize>(file.size()));
      ++f.trials;
      const ending b = export_by(before, path, out), a = export_by(after, path, out);
      ++f.before[static_cast<int>(b)];
      ++f.after[static_cast<int>(a)];
      if (b == ending::short_success)
        ++(a == ending::failed ? f.short_then_loud : f.short_then_other);

      vorn_db* db = vorn_open(path.c_str(), 0, VORN_OPEN_READ, 0, nullptr);
      FILE* stream = db == nullptr ? nullptr : std::fopen(out.c_str(), "wb");
      vorn_dump_info info{};
      const bool salvaged =
          stream != nullptr && vorn_export_stream(db, stream, VORN_DUMP_SALVAGE, &info) >= 0;
      if (stream != nullptr) std::fclose(stream);
      if (db != nullptr) vorn_close(db);
      pair_list got;
      std::string why;
      if (!salvaged || !parse_dump(read_all(out), &got, &why)) {
        ++f.salvage_errors;
        continue;
      }
      const salvage_judgement j = judge_salvage(original, got, d);
      // Trials worth a look are listed, and their files kept as
      // <scratch dir>/trial-<block>-<t>.vorn.
      if (a == ending::short_success || !j.missed.empty() || (b == ending::complete && a != b)) {
        static const char* const names[] = {"complete", "short with status 0", "failed"};
        std::printf(
            "  trial %d, bytes %lld..%lld: export before %s, after %s; %zu intact pairs missed\n",
            t, static_cast<long long>(d.from), static_cast<long long>(d.to),
            names[static_cast<int>(b)], names[static_cast<int>(a)], j.missed.size());
        std::rename(
            path.c_str(),
            (dir + "/trial-" + std::to_string(block) + "-" + std::to_string(t) + ".vorn").c_str());
      }
      add(f.total, j);
      if (j.exact == pairs) ++f.whole_salvages;
    }
    print(("block size " + std::to_string(block) + ", " + std::to_string(original.size()) +
           " pairs, " + std::to_string(sound.size()) + " bytes")
              .c_str(),
          f);
    all.trials += f.trials;
    for (int k = 0; k < 3; ++k) {
      all.before[k] += f.before[k];
      all.after[k] += f.after[k];
    }
    all.short_then_loud += f.short_then_loud;
    all.short_then_other += f.short_then_other;
    add(all.total, f.total);
    all.whole_salvages += f.whole_salvages;
    all.salvage_errors += f.salvage_errors;
  }
  print("both block sizes", all);
  return 0;
}
