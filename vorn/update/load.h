// Reading a flat dump into an open database.
#ifndef VORN_UPDATE_LOAD_H
#define VORN_UPDATE_LOAD_H

#include <cstdint>
#include <cstdio>

#include "vorn/vorn.h"

namespace vorn {

// Where a load stopped.
struct load_failure {
  vorn_load_error at;  // as vorn_load_stream fills it
  vorn_item key;       // a pair that could not be stored: a copy of its key
                       // (the caller frees it); else the null item
  bool in_dump;        // reading the dump failed, or its bytes are no dump
  int64_t line;        // text forms: the line of the failure; else 0
};

// vorn_load_stream_form, with *failure (may be null) filled in on failure.
int64_t load_dump(vorn_db* db, std::FILE* stream, int flags, load_failure* failure, int form = VORN_FORM_BINARY);

}  // namespace vorn

#endif  // VORN_UPDATE_LOAD_H
