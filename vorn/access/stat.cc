// vorn_stat: the survey's figures, from the directory and the buckets alone.
#include "vorn/access/survey.h"
#include "vorn/core/error.h"

namespace vorn {
namespace {

// Statistics are wanted of damaged files too; vorn_check tells the damage.
// The problems the pass meets go to `report` when there is one, and are
// counted.
class stat_sink : public survey_sink {
 public:
  stat_sink(vorn_check_fn report, void* arg) : report_(report), arg_(arg) {}
  void problem(int64_t offset, bool repairable, problem_kind, const char* text) override {
    ++problems_;
    if (report_ != nullptr) report_(arg_, offset, repairable ? 1 : 0, text);
  }
  int64_t problems() const { return problems_; }

 private:
  vorn_check_fn report_;
  void* arg_;
  int64_t problems_ = 0;
};

int64_t stat_file(vorn_db* db, vorn_stat_info* info, vorn_check_fn report, void* arg) {
  vorn_errno = VORN_OK;
  if (!usable(db)) return -1;
  return guarded_call(db, false, int64_t{-1}, [&] {
    stat_sink sink(report, arg);
    return survey_file(db, survey_options{}, sink, info) == 0 ? sink.problems() : int64_t{-1};
  });
}

}  // namespace
}  // namespace vorn

extern "C" int vorn_stat(vorn_db* db, vorn_stat_info* info) {
  return vorn::stat_file(db, info, nullptr, nullptr) < 0 ? -1 : 0;
}

extern "C" int64_t vorn_stat_problems(vorn_db* db, vorn_stat_info* info, vorn_check_fn report, void* arg) {
  return vorn::stat_file(db, info, report, arg);
}
