// Fatal errors of an open database.
#ifndef VORN_CORE_ERROR_H
#define VORN_CORE_ERROR_H

#include "vorn/vorn.h"

namespace vorn {

// Tells of a fatal error: with db's on_fatal callback set, the callback gets
// `message`; otherwise "vorn fatal: ", the message and a newline go
// unbuffered to descriptor 2. db and message may be null.
void report_fatal(vorn_db* db, const char* message);

// Reports as report_fatal does, then ends the process with exit status 1
// through the normal exit path (buffered streams are flushed).
[[noreturn]] void vorn_fatal(vorn_db* db, const char* message);

}  // namespace vorn

#endif  // VORN_CORE_ERROR_H
