// Opening a database, for the library's own callers that need more than the
// public vorn_open offers.
#ifndef VORN_CORE_OPEN_H
#define VORN_CORE_OPEN_H

#include <cstdint>

#include "vorn/vorn.h"

namespace vorn {

// vorn_open. With `exclusive` (modes 2 and 3 only) the file is created anew
// or not at all (O_CREAT | O_EXCL): a file or a link already at `path` is
// neither opened nor followed, and the open fails with vorn_errno 3.
vorn_db* open_database(const char* path, int32_t block_size, int32_t flags, int32_t perm,
                       vorn_fatal_fn on_fatal, bool exclusive);

}  // namespace vorn

#endif  // VORN_CORE_OPEN_H
