/* The flat dump exporter: every key/value pair of an open database as
 * length-prefixed byte strings after a short text banner. C-compatible. */
#ifndef VORN_TOOL_DUMP_H
#define VORN_TOOL_DUMP_H

#include <stdio.h>

#include "vorn/vorn.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Creates `path` (mode VORN_OPEN_CREATE: fail if it exists; VORN_OPEN_NEW:
 * truncate it) with permission bits `perm` and writes the dump of `db` into
 * it. Returns the number of keys visited, or -1 with vorn_errno set: 23 for
 * another mode, 3 when the file cannot be created, 4 when a write (or the
 * final flush and close) fails, 18 when the file's keys do not end. */
int vorn_dump(vorn_db *db, const char *path, int mode, int perm);

/* Writes the dump of `db` into `stream` (open for writing, binary); neither
 * opens nor closes it. Returns the number of keys visited, or -1. */
int vorn_dump_stream(vorn_db *db, FILE *stream);

#ifdef __cplusplus
}
#endif

#endif /* VORN_TOOL_DUMP_H */
