/* Compiled as C11, through the public header alone: every fatal condition
 * that damaged files lead the public calls into ends the call, never the
 * process. Each call returns its failure value with the code of what
 * happened, the fatal callback hears the message once, a reader's handle
 * goes on, and a writer's handle whose change failed refuses every later
 * call with VORN_E_FAILED_HANDLE until it is closed; the file then opens
 * again. All in one process, which is still here at the end. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vorn/vorn.h"

#define BLOCK 512
#define BUCKET 1024 /* the one bucket of a fresh file of 512-byte blocks */

static int failures = 0;

#define CHECK(cond)                                                          \
  do {                                                                       \
    if (!(cond)) {                                                           \
      fprintf(stderr, "%s:%d: %s: failed: %s\n", __FILE__, __LINE__, current, \
              #cond);                                                        \
      ++failures;                                                            \
    }                                                                        \
  } while (0)

static const char *current = "";

/* ---- the fatal callback: keeps what it hears ---- */

static char heard[4][64];
static int heard_count = 0;

static void keep_message(const char *message) {
  if (heard_count < 4) {
    snprintf(heard[heard_count], sizeof heard[0], "%s", message != NULL ? message : "(null)");
  }
  ++heard_count;
}

/* True when the callback heard exactly `message` since the last call. */
static int heard_once(const char *message) {
  int ok = heard_count == 1 && strcmp(heard[0], message) == 0;
  heard_count = 0;
  return ok;
}

/* ---- files ---- */

static const char *base_path = "fatal_paths_base.vorn";
static const char *case_path = "fatal_paths_case.vorn";

static vorn_item item(const char *text) {
  vorn_item it;
  it.bytes = (char *)text;
  it.size = (int32_t)strlen(text);
  return it;
}

static void copy_file(const char *from, const char *to) {
  char buf[4096];
  size_t n;
  FILE *in = fopen(from, "rb");
  FILE *out = fopen(to, "wb");
  if (in == NULL || out == NULL) {
    fprintf(stderr, "cannot copy %s to %s\n", from, to);
    exit(2);
  }
  while ((n = fread(buf, 1, sizeof buf, in)) > 0) fwrite(buf, 1, n, out);
  fclose(in);
  fclose(out);
}

/* The file's 32-bit little-endian field at `offset`. */
static int32_t peek32(const char *path, long offset) {
  unsigned char b[4] = {0, 0, 0, 0};
  FILE *f = fopen(path, "rb");
  if (f == NULL || fseek(f, offset, SEEK_SET) != 0 || fread(b, 1, 4, f) != 4) {
    fprintf(stderr, "cannot read %s at %ld\n", path, offset);
    exit(2);
  }
  fclose(f);
  return (int32_t)((uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24);
}

/* Writes the field at `offset` (the file grows as needed). */
static void poke32(const char *path, long offset, int32_t value) {
  const uint32_t v = (uint32_t)value;
  const unsigned char b[4] = {(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16),
                              (unsigned char)(v >> 24)};
  FILE *f = fopen(path, "r+b");
  if (f == NULL || fseek(f, offset, SEEK_SET) != 0 || fwrite(b, 1, 4, f) != 4) {
    fprintf(stderr, "cannot write %s at %ld\n", path, offset);
    exit(2);
  }
  fclose(f);
}

/* Header fields. */
#define DIR_OFFSET 8
#define EOF_OFFSET 28
#define NEXT_TABLE 40
/* Bucket fields, from the bucket's start; entry fields, from the entry's. */
#define FREE_COUNT 0
#define ENTRY_COUNT 56
#define ENTRY(slot) (60 + 20 * (slot))
#define RECORD_OFFSET 8
#define KEY_SIZE 12

/* The base file: a fresh database of 512-byte blocks holding good = pair.
 * Returns the file offset of good's entry. */
static long make_base(void) {
  int slot;
  vorn_db *db = vorn_open(base_path, BLOCK, VORN_OPEN_NEW, 0600, NULL);
  if (db == NULL || vorn_store(db, item("good"), item("pair"), VORN_INSERT) != 0) {
    fprintf(stderr, "cannot make the base file: %s\n", vorn_strerror(vorn_errno));
    exit(2);
  }
  vorn_close(db);
  for (slot = 0; slot < 22; ++slot) {
    if (peek32(base_path, BUCKET + ENTRY(slot)) != -1) return BUCKET + ENTRY(slot);
  }
  fprintf(stderr, "the base file holds no entry\n");
  exit(2);
}

/* The case file: the base with one field changed. */
static void damaged(long offset, int32_t value) {
  copy_file(base_path, case_path);
  poke32(case_path, offset, value);
}

static vorn_db *open_case(int32_t mode) {
  vorn_db *db = vorn_open(case_path, 0, mode, 0600, keep_message);
  if (db == NULL) {
    fprintf(stderr, "%s: the damaged file does not open: %s\n", current, vorn_strerror(vorn_errno));
    exit(2);
  }
  heard_count = 0;
  return db;
}

/* True when fetching good gives "pair". */
static int good_is_there(vorn_db *db) {
  vorn_item v = vorn_fetch(db, item("good"));
  int ok = v.bytes != NULL && v.size == 4 && memcmp(v.bytes, "pair", 4) == 0;
  free(v.bytes);
  return ok;
}

/* ---- a reader meets damage ---- */

/* What the traversal and the export meet: the message and code, each on its
 * own; vorn_stat still works on the handle afterwards. */
static void reader_traversal(const char *name, long offset, int32_t value, const char *message,
                             int32_t code) {
  vorn_db *db;
  vorn_item key;
  vorn_stat_info info;
  FILE *out;
  current = name;
  damaged(offset, value);
  db = open_case(VORN_OPEN_READ);
  /* The traversal goes on to the end of the directory, or to the damage. */
  for (key = vorn_first_key(db); key.bytes != NULL;) {
    vorn_item next = vorn_next_key(db, key);
    free(key.bytes);
    key = next;
  }
  CHECK(vorn_errno == code);
  CHECK(heard_once(message));
  out = tmpfile();
  CHECK(out != NULL && vorn_dump_stream(db, out) == -1 && vorn_errno == code);
  CHECK(heard_once(message));
  if (out != NULL) fclose(out);
  CHECK(vorn_stat(db, &info) == 0);
  vorn_close(db);
}

static void reader_fetch(const char *name, long offset, int32_t value, const char *message, int32_t code) {
  vorn_db *db;
  vorn_item v;
  int round;
  current = name;
  damaged(offset, value);
  db = open_case(VORN_OPEN_READ);
  for (round = 0; round < 2; ++round) { /* the reader goes on: the same again */
    v = vorn_fetch(db, item("good"));
    CHECK(v.bytes == NULL && vorn_errno == code);
    CHECK(heard_once(message));
    free(v.bytes);
  }
  vorn_close(db);
}

/* ---- a writer meets damage ---- */

static int refuses(int result_failed) { return result_failed && vorn_errno == VORN_E_FAILED_HANDLE; }

/* Every call on a failed handle: refused with 26, nothing reported. */
static void expect_refusals(vorn_db *db) {
  vorn_item got;
  vorn_stat_info info;
  FILE *stream = tmpfile();
  CHECK(refuses(vorn_store(db, item("other"), item("v"), VORN_INSERT) == -1));
  CHECK(refuses(vorn_delete(db, item("good")) == -1));
  got = vorn_fetch(db, item("good"));
  CHECK(refuses(got.bytes == NULL));
  got = vorn_first_key(db);
  CHECK(refuses(got.bytes == NULL));
  got = vorn_next_key(db, item("good"));
  CHECK(refuses(got.bytes == NULL));
  CHECK(refuses(vorn_sync(db) == -1));
  CHECK(refuses(vorn_stat(db, &info) == -1));
  CHECK(refuses(vorn_check(db, NULL, NULL) == -1));
  CHECK(stream != NULL && refuses(vorn_dump_stream(db, stream) == -1));
  CHECK(refuses(vorn_dump(db, "fatal_paths_refused.dump", VORN_OPEN_NEW, 0600) == -1));
  if (stream != NULL) {
    CHECK(refuses(vorn_load_stream(db, stream, VORN_INSERT, NULL) == -1));
    fclose(stream);
  }
  CHECK(heard_count == 0);
  heard_count = 0;
}

/* A store into the damaged file fails with the message and code; the handle
 * then refuses everything; once closed, the file opens again with its pair. */
static void writer_store(const char *name, const char *message, int32_t code) {
  vorn_db *db;
  current = name;
  db = open_case(VORN_OPEN_WRITE);
  CHECK(vorn_store(db, item("new"), item("value"), VORN_INSERT) == -1 && vorn_errno == code);
  CHECK(heard_once(message));
  expect_refusals(db);
  vorn_close(db);
  db = vorn_open(case_path, 0, VORN_OPEN_WRITE, 0600, keep_message);
  CHECK(db != NULL);
  if (db != NULL) {
    CHECK(good_is_there(db));
    vorn_close(db);
  }
  CHECK(heard_count == 0);
}

int main(void) {
  const long good = make_base();
  const int32_t dir = peek32(base_path, DIR_OFFSET);
  const long last_dir_entry = dir + 4 * 127;

  reader_traversal("bucket offset outside the file", last_dir_entry, 1 << 20, "read error", VORN_E_READ);
  reader_traversal("bucket at a negative offset", last_dir_entry, -BLOCK, "lseek error", VORN_E_SEEK);
  reader_traversal("directory entry naming the header", last_dir_entry, 0, "bad bucket offset",
                   VORN_E_ILLEGAL_DATA);
  reader_fetch("record past the end of the file", good + RECORD_OFFSET, 1 << 20, "read error", VORN_E_READ);
  reader_fetch("record at a negative offset", good + RECORD_OFFSET, -100, "lseek error", VORN_E_SEEK);
  reader_traversal("negative key size", good + KEY_SIZE, -1, "bad record size", VORN_E_ILLEGAL_DATA);

  /* A free-table block whose count is out of range: the store needs space
   * the bucket does not have, and brings the block back. */
  current = "free-table block count out of range";
  damaged(BUCKET + FREE_COUNT, 0);
  poke32(case_path, NEXT_TABLE, 4096);
  poke32(case_path, EOF_OFFSET, 4096 + 252);
  poke32(case_path, 4096, 58);      /* capacity */
  poke32(case_path, 4096 + 4, 31);  /* count: one more than its room */
  poke32(case_path, 4096 + 248, 0); /* the block's last bytes */
  writer_store(current, "illegal free table", VORN_E_ILLEGAL_DATA);

  current = "chain block offset outside the file";
  damaged(BUCKET + FREE_COUNT, 0);
  poke32(case_path, NEXT_TABLE, 1 << 20);
  writer_store(current, "illegal free table", VORN_E_ILLEGAL_DATA);

  current = "chain block past the end of the file, within eof_offset";
  damaged(BUCKET + FREE_COUNT, 0);
  poke32(case_path, EOF_OFFSET, 1 << 21);
  poke32(case_path, NEXT_TABLE, 1 << 20);
  writer_store(current, "read error", VORN_E_READ);

  current = "entry count beyond the bucket's slots";
  damaged(BUCKET + ENTRY_COUNT, 999);
  writer_store(current, "illegal data", VORN_E_ILLEGAL_DATA);

  /* A writer whose read failed goes on: only a failed change fails it. */
  {
    vorn_db *db;
    vorn_item v;
    current = "a writer's failed fetch";
    damaged(good + RECORD_OFFSET, 1 << 20);
    db = open_case(VORN_OPEN_WRITE);
    v = vorn_fetch(db, item("good"));
    CHECK(v.bytes == NULL && vorn_errno == VORN_E_READ);
    CHECK(heard_once("read error"));
    CHECK(vorn_store(db, item("new"), item("value"), VORN_INSERT) == 0);
    v = vorn_fetch(db, item("new"));
    CHECK(v.bytes != NULL && v.size == 5 && memcmp(v.bytes, "value", 5) == 0);
    free(v.bytes);
    CHECK(heard_count == 0);
    vorn_close(db);
  }

  remove(base_path);
  remove(case_path);
  remove("fatal_paths_refused.dump");
  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  puts("fatal paths check passed: the process is still here");
  return 0;
}
