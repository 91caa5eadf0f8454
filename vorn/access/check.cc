// vorn_check: the survey with every record's key read and every extent kept,
// its problems handed to the caller's callback; survey_problems, which
// vorn_stat_problems shares.
#include "vorn/access/survey.h"
#include "vorn/core/error.h"
#include "vorn/update/batch.h"

namespace vorn {
namespace {

class callback_sink : public survey_sink {
 public:
  callback_sink(vorn_check_fn report, void* arg) : report_(report), arg_(arg) {}
  void problem(int64_t offset, bool repairable, problem_kind, const char* text) override {
    ++count_;
    if (report_ != nullptr) report_(arg_, offset, repairable ? 1 : 0, text);
  }
  int64_t count() const { return count_; }

 private:
  vorn_check_fn report_;
  void* arg_;
  int64_t count_ = 0;
};

}  // namespace

int64_t survey_problems(vorn_db* db, const survey_options& options, vorn_stat_info* figures, vorn_check_fn report,
                        void* arg) {
  vorn_errno = VORN_OK;
  if (!usable(db) || !settle_batch(db)) return -1;
  return guarded_call(db, false, int64_t{-1}, [&]() -> int64_t {
    callback_sink sink(report, arg);
    if (survey_file(db, options, sink, figures) != 0) return -1;
    return sink.count();
  });
}

}  // namespace vorn

extern "C" int64_t vorn_check(vorn_db* db, vorn_check_fn report, void* arg) {
  vorn_stat_info figures{};
  return vorn::survey_problems(db, vorn::survey_options{vorn::record_reading::key, true}, &figures, report, arg);
}
