#include "vorn/access/dump_run.h"

namespace vorn {

int dump_fast(vorn_db* db, dump_run& run) { return dump_stepwise(db, run); }

}  // namespace vorn
