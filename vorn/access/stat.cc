// vorn_stat: the survey's figures, from the directory and the buckets alone.
#include "vorn/access/survey.h"
#include "vorn/core/error.h"
#include "vorn/update/batch.h"

namespace vorn {
namespace {

// Statistics are wanted of damaged files too; vorn_check tells the damage.
class quiet_sink : public survey_sink {
 public:
  void problem(int64_t, bool, problem_kind, const char*) override {}
};

}  // namespace
}  // namespace vorn

extern "C" int vorn_stat(vorn_db* db, vorn_stat_info* info) {
  vorn_errno = VORN_OK;
  if (!vorn::usable(db) || !vorn::settle_batch(db)) return -1;
  return vorn::guarded_call(db, false, -1, [&] {
    vorn::quiet_sink sink;
    return vorn::survey_file(db, vorn::survey_options{}, sink, info);
  });
}
