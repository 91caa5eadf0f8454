// vorn_stat: the survey's figures, from the directory and the buckets alone.
// Statistics are wanted of damaged files too; vorn_stat_problems also tells
// the problems that pass meets, and vorn_check tells more.
#include "vorn/access/survey.h"

extern "C" int vorn_stat(vorn_db* db, vorn_stat_info* info) {
  return vorn::survey_problems(db, vorn::survey_options{}, info, nullptr, nullptr) < 0 ? -1 : 0;
}

extern "C" int64_t vorn_stat_problems(vorn_db* db, vorn_stat_info* info, vorn_check_fn report, void* arg) {
  return vorn::survey_problems(db, vorn::survey_options{}, info, report, arg);
}
