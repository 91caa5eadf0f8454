/* vorn: a single-file, hash-organised key/value database.
 *
 * This is the library's only public header. It compiles as C11 and as C++.
 * Every item the library returns is a fresh heap allocation owned by the
 * caller (free() it); the null item (bytes == NULL, size 0) means "none".
 *
 * Errors: a call that fails returns NULL, the null item or -1 and leaves a
 * code in vorn_errno. A failed read, positioning, write or allocation, and
 * damage found in an open file, are fatal to the call, never to the
 * process: the handle's on_fatal callback gets the message (without one,
 * "vorn fatal: <message>" goes to standard error), and the call returns its
 * failure value with VORN_E_READ, VORN_E_SEEK, VORN_E_WRITE, VORN_E_NOMEM,
 * VORN_E_TOO_LARGE, VORN_E_DIR_TOO_LARGE or, for damage,
 * VORN_E_ILLEGAL_DATA. A handle whose change (store, delete, load) met one
 * refuses every later call but vorn_close with VORN_E_FAILED_HANDLE; the
 * file holds what a process cut off there leaves, and opens again. The
 * library never calls exit, abort or their kin.
 *
 * Threads: a handle must not be used by two threads at once. Different
 * handles may be used by different threads at the same time, and each
 * thread has its own vorn_errno.
 */
#ifndef VORN_VORN_H
#define VORN_VORN_H

#include <stdint.h>
#include <stdio.h>

/* The version of this library and of its package. */
#define VORN_VERSION_MAJOR 1
#define VORN_VERSION_MINOR 12
#define VORN_VERSION_PATCH 0
#define VORN_VERSION_STRING "1.12.0"

#ifdef __cplusplus
#define VORN_THREAD_LOCAL thread_local
#else
#define VORN_THREAD_LOCAL _Thread_local
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A byte string passed and returned by value. An empty key or value is a
 * real item: non-null bytes, size 0. */
typedef struct vorn_item {
  char *bytes;
  int32_t size;
} vorn_item;

/* An open database. Opaque to callers. */
typedef struct vorn_db vorn_db;

/* Called with the message of a fatal error; when it returns, the call that
 * met the error returns its failure value (see the top of this file). */
typedef void (*vorn_fatal_fn)(const char *message);

/* Access modes: the value of flags & 7. Values 4 to 7 behave as 2. */
#define VORN_OPEN_READ 0
#define VORN_OPEN_WRITE 1
#define VORN_OPEN_CREATE 2
#define VORN_OPEN_NEW 3
/* Option bits of the flag word. */
#define VORN_FLAG_SYNC 0x20    /* sync after every header/directory write */
#define VORN_FLAG_NO_LOCK 0x40 /* take no file lock */

/* Error codes left in vorn_errno. */
#define VORN_OK 0
#define VORN_E_NOMEM 1
#define VORN_E_BLOCK_SIZE 2
#define VORN_E_OPEN 3
#define VORN_E_WRITE 4
#define VORN_E_SEEK 5
#define VORN_E_READ 6
#define VORN_E_MAGIC 7
#define VORN_E_EMPTY 8
#define VORN_E_CANT_READ 9
#define VORN_E_CANT_WRITE 10
#define VORN_E_READER_DELETE 11
#define VORN_E_READER_STORE 12
#define VORN_E_READER_REORG 13
#define VORN_E_UNKNOWN_UPDATE 14
#define VORN_E_NOT_FOUND 15
#define VORN_E_REORG_FAILED 16
#define VORN_E_CANT_REPLACE 17
#define VORN_E_ILLEGAL_DATA 18
#define VORN_E_OPT_ALREADY_SET 19
#define VORN_E_ILLEGAL_OPT 20
#define VORN_E_BAD_MODE 23
#define VORN_E_TOO_LARGE 24      /* the file would pass 2^31 - 1 bytes */
#define VORN_E_DIR_TOO_LARGE 25  /* keys whose hashes agree in all 31 bits fill a bucket */
#define VORN_E_FAILED_HANDLE 26  /* a change failed on this handle: close and reopen */
#define VORN_E_UNFIT_KEY 27      /* a key the dump's target cannot hold (vorn_dump_form) */

/* Code of the last failure in the calling thread; 0 when a thread starts. */
extern VORN_THREAD_LOCAL int32_t vorn_errno;

/* The library's version text (88 characters). */
extern const char *vorn_version;

/* Message for an error code; "Unknown error" for 21 to 23, for codes above
 * 27 and for negative codes. The text is static. */
const char *vorn_strerror(int32_t code);

/* Opens (or, for a writer on an empty file, creates) a database.
 * block_size: for a new database only; used when > 511, otherwise the file
 * system's preferred block size is used. flags: access mode | VORN_FLAG_*.
 * perm: permission bits for a file the open creates. on_fatal: may be NULL.
 * Returns NULL with vorn_errno set on failure; nothing stays open. */
vorn_db *vorn_open(const char *path, int32_t block_size, int32_t flags,
                   int32_t perm, vorn_fatal_fn on_fatal);

/* Releases the lock, the descriptor and every buffer. Writes nothing back;
 * a writer's file is synced. A failed sync is reported through the fatal
 * callback (or the "vorn fatal: write error" line) and leaves vorn_errno 4;
 * the close still completes and the process goes on. Otherwise vorn_errno is
 * left as it was. db is NULL or came from vorn_open; NULL does nothing, as
 * free(NULL) does. */
void vorn_close(vorn_db *db);

/* Copy of the value stored under key, or the null item with vorn_errno 15. */
vorn_item vorn_fetch(vorn_db *db, vorn_item key);

/* First key of a traversal, or the null item for an empty database. */
vorn_item vorn_first_key(vorn_db *db);

/* Key after `key` in traversal order; the null item at the end, for a null
 * key, or for a key that is not in the database (vorn_errno stays 0).
 * It finds `key` again to go on from there: a walk whose current key was
 * deleted ends early, with no word said. To delete keys found by a walk,
 * note them and delete them after it (README, vorn.3). */
vorn_item vorn_next_key(vorn_db *db, vorn_item key);

/* Flags of vorn_store. */
#define VORN_INSERT 0
#define VORN_REPLACE 1

/* Stores value under key. Returns 0 when stored; 1 with vorn_errno 17 when
 * the key exists and flags lack VORN_REPLACE (nothing changes); -1 with 12
 * on a reader's handle, with 18 for a null bytes pointer, a negative size or
 * key size + value size above 2^31 - 1 (nothing changes). The record is
 * written into space the file counts as free before anything that points to
 * it, so a process cut off inside the call leaves the pairs of before or of
 * after it. A failed read, write or allocation, or damage, returns -1 with
 * its code and fails the handle (see the top of this file). */
int vorn_store(vorn_db *db, vorn_item key, vorn_item value, int flags);

/* Deletes key and its value. Returns 0 when deleted; -1 with vorn_errno 11
 * on a reader's handle, 15 for the null item or a key that is not stored. */
int vorn_delete(vorn_db *db, vorn_item key);

/* Puts a writer's file on stable storage now: 0, or -1 with vorn_errno 4
 * when the system reports failure. A reader's handle: 0, nothing done. */
int vorn_sync(vorn_db *db);

/* A batch gathers the writes of many stores and deletes and carries them to
 * the file together, for bulk work. Between vorn_batch_begin and
 * vorn_batch_end the changes stay in memory (up to about 16 MiB of buckets)
 * and reach the file in the safe order when that fills and at the end; new
 * records are written as they come, one after another at the end of the
 * file, instead of into free space, and space freed inside the batch is
 * reused only after it. Fetches and traversals on the handle see every
 * change; vorn_sync, vorn_check, vorn_stat, the dumps and exports, and
 * vorn_close first carry the batch to the file, and the batch goes on.
 *
 * A batch is not a transaction: a process cut off inside it leaves a file
 * that keeps every pair of the calls finished before the batch began, and
 * each pair the batch touched as it was before the batch or as one of its
 * calls left it; the file stays sound for later writers. In sync mode the
 * file is on stable storage when vorn_batch_end returns.
 *
 * Both return 0, or -1 with vorn_errno: 12 on a reader's handle, 20 for a
 * begin inside a batch or an end outside one, and the codes of a failed
 * write (which fails the handle, as a store does). */
int vorn_batch_begin(vorn_db *db);
int vorn_batch_end(vorn_db *db);

/* The flat dump: a 148-byte banner, then every pair in traversal order as
 * key length, key, value length, value (lengths 4 bytes little-endian).
 *
 * vorn_dump creates `path` (mode VORN_OPEN_CREATE: fail if it exists;
 * VORN_OPEN_NEW: truncate it) with permission bits `perm` and writes the
 * dump of `db` into it. Returns the number of keys visited, or -1 with
 * vorn_errno set: 23 for another mode, 3 when the file cannot be created, 4
 * when a write (or the final flush and close) fails, 18 when the file holds
 * more than it can (its records would outgrow it, its entries and directory
 * would be walked past a fixed multiple of their number, or the traversal
 * comes round to entries it delivered before); the records written up to
 * that point stay. */
int vorn_dump(vorn_db *db, const char *path, int mode, int perm);

/* Writes the dump of `db` into `stream` (open for writing, binary); neither
 * opens nor closes it. Returns the number of keys visited, or -1. */
int vorn_dump_stream(vorn_db *db, FILE *stream);

/* An export never reports success on a short dump. When the traversal is
 * over, vorn_dump and vorn_dump_stream count the live entries (occupied
 * slots) of every bucket the directory names, each bucket once; a dump with
 * fewer records than that fails with 18 (the traversal ends early, with no
 * word said, where vorn_next_key cannot find the key it is given: a damaged
 * stored hash, a key whose bytes no longer hash to their entry). The records
 * written stay. A salvage (VORN_DUMP_SALVAGE) writes what can be read.
 *
 * Kinds of damage that a salvage tells apart: indexes of
 * vorn_dump_info.damage; vorn_damage_text names them. */
#define VORN_DAMAGE_BUCKET 0   /* buckets named by the directory that cannot be read */
#define VORN_DAMAGE_SIZES 1    /* entries whose sizes make no record */
#define VORN_DAMAGE_OUTSIDE 2  /* entries whose record lies outside the file */
#define VORN_DAMAGE_KEY 3      /* entries whose record does not hold their key */
#define VORN_DAMAGE_OVERREAD 4 /* entries left unread: records named over and over */
#define VORN_DAMAGE_HASH 5     /* entries with a damaged stored hash; pair written */
#define VORN_DAMAGE_REPEAT 6   /* entries repeating a key written before; left out */
#define VORN_DAMAGE_UNNAMED 7  /* pairs written from buckets no directory entry names */
#define VORN_DAMAGE_OTHER 8    /* other problems; no pair lost (vorn_check lists them) */
#define VORN_DAMAGE_KINDS 9

/* What an export or a salvage wrote, against what the file holds. */
typedef struct vorn_dump_info {
  int64_t written;    /* records written */
  int64_t held;       /* live entries of the buckets the directory names, each
                       * bucket once; -1 when the export failed before counting */
  int64_t unreadable; /* salvage: entries whose pair could not be read (kinds
                       * SIZES, OUTSIDE, KEY, OVERREAD) */
  int64_t damage[VORN_DAMAGE_KINDS]; /* salvage: what it met, by kind */
} vorn_dump_info;

/* Flag of vorn_export: salvage instead of export. */
#define VORN_DUMP_SALVAGE 1

/* vorn_dump (flags 0) or a salvage (VORN_DUMP_SALVAGE) into `path`, created
 * as vorn_dump creates it; fills *info (may be NULL), also when it fails.
 *
 * A salvage writes, in the dump format, every pair that can be read from the
 * file, never a key twice, and never ends the process: first the pairs of
 * every bucket the directory names (each bucket once, in traversal order: a
 * sound file's salvage is its export, byte for byte) whose key hashes to the
 * stored hash; then, where their records lie in space that no sound
 * structure and no free list holds, the entries left unread under the bound
 * on record bytes and those whose stored hash alone is damaged (the record
 * holds the entry's key prefix, the directory sends the key to that bucket,
 * probing from its home slot reaches the entry); then the pairs of buckets
 * that no directory entry names any more (see vorn.3 for how they are told
 * apart from other data). Returns the pairs written, or -1
 * with vorn_errno: 23 for another mode, 3 when the file cannot be created, 4
 * when a write fails, 6 when a read of the database fails, 1 when memory runs
 * short (the salvage remembers every key it wrote: about 32 bytes a pair). */
int vorn_export(vorn_db *db, const char *path, int mode, int perm, int flags,
                vorn_dump_info *info);

/* vorn_export into `stream` (open for writing, binary). */
int vorn_export_stream(vorn_db *db, FILE *stream, int flags, vorn_dump_info *info);

/* The text of a kind of damage (a static plural noun phrase); NULL for a
 * number that names no kind. */
const char *vorn_damage_text(int kind);

/* Where vorn_load_stream stopped: the byte of its input at which the
 * failure lies and, for input that is not a flat dump, a short static text
 * saying what is wrong there (NULL for other failures). */
typedef struct vorn_load_error {
  int64_t offset;
  const char *reason;
} vorn_load_error;

/* Reads a flat dump from `stream` (open for reading, binary) to its end and
 * stores each pair with vorn_store(db, key, value, flags) as soon as it is
 * read: memory stays bounded by the largest record, whatever the size of the
 * dump. The version text is every byte after the banner up to the first
 * separator, which must start within 4096 bytes after the banner. Returns
 * the number of pairs stored, or -1 with vorn_errno set and *error (may be
 * NULL) filled in: 18 for input that is not a flat dump (a wrong banner, no
 * separator, a negative length, a record longer than 2^31 - 1 bytes, a
 * record cut short); 17 for a key that is stored already when flags lack
 * VORN_REPLACE (offset: its record); 6 when the stream cannot be read; 1
 * when memory runs out; 12 for a reader's handle. Pairs stored before a
 * failure stay stored, and each store is complete. */
int64_t vorn_load_stream(vorn_db *db, FILE *stream, int flags, vorn_load_error *error);

/* What vorn_load did, or where it stopped. */
typedef struct vorn_load_info {
  int64_t pairs;      /* pairs stored; 0 when the load failed */
  int64_t offset;     /* on failure, the byte of the dump where it lies */
  const char *reason; /* on input that is not a flat dump, what is wrong
                       * there (a static text); otherwise NULL */
  vorn_item key;      /* when a pair could not be stored (17, or a fatal
                       * error of its store), a copy of its key for the
                       * caller to free(); otherwise the null item */
  int in_dump;        /* 1 when the failure lies in the dump: it could not
                       * be read (6), or it is not a flat dump (18) */
  int created;        /* 1 when the path held no database, or an empty file,
                       * or mode VORN_OPEN_NEW replaced what it held */
} vorn_load_info;

/* Loads a flat dump from `stream` into the database at `path`, all or
 * nothing: the pairs go into a new file "<path>.load-XXXXXX" beside it (a
 * fresh database, or a copy of the one at `path` made under its writer's
 * lock, which is held to the end), which is synced and renamed over `path`
 * only when the whole dump was read and stored. On any failure `path` is
 * left exactly as it was and the new file is removed; a process cut off at
 * any point leaves `path` as before or as after the whole load (and
 * perhaps a stale "<path>.load-XXXXXX" that nothing reads). The copy costs
 * one read and one write of the existing file, and the space it takes
 * until the rename.
 * block_size and perm: for a new database, as vorn_open takes them (an
 * existing file keeps its block size, permission bits and, where the caller
 * may give it away, owner). flags: mode VORN_OPEN_WRITE (the file must
 * exist), VORN_OPEN_CREATE (created when missing or empty) or VORN_OPEN_NEW
 * (the database holds only the dump's pairs afterwards), optionally with
 * VORN_FLAG_NO_LOCK; the new file is synced once, before the rename, in
 * every mode. A path through a symbolic link loads into the file the link
 * leads to. on_fatal: as vorn_open takes it. store_flags: as vorn_store
 * takes them. Returns the pairs stored with *info (may be NULL) filled in,
 * or -1 with vorn_errno: the codes of vorn_load_stream (18 with
 * info->reason, 17 with info->key, 6 when the stream cannot be read), 12
 * for VORN_OPEN_READ, 3 when the file cannot be opened for writing, the new
 * file cannot be created, or the rename fails, 10 when another process holds
 * the lock, the codes of vorn_open for the existing database, 4 when copying,
 * writing or syncing fails. errno is left as the failing system call left it. */
int64_t vorn_load(const char *path, int32_t block_size, int32_t flags, int32_t perm, vorn_fatal_fn on_fatal,
                  FILE *stream, int store_flags, vorn_load_info *info);

/* Forms of a dump besides the flat one, for moving pairs to and from other
 * stores and tools (vorn.3 and vorn.1 show each byte of them):
 *   VORN_FORM_BINARY  the flat dump, the bytes vorn_dump writes;
 *   VORN_FORM_LMDB    the text dump that mdb_load reads: "VERSION=3",
 *                     "format=bytevalue" (or "print"), "type=btree", a
 *                     "mapsize=" that holds the pairs with room to spare,
 *                     "HEADER=END", one line a key and one a value, each
 *                     starting with a space, "DATA=END";
 *   VORN_FORM_BDB     the same text dump with the header db_load needs
 *                     ("type=hash", no mapsize);
 *   VORN_FORM_JSONL   one JSON object a line, {"key": K, "value": V}: K and
 *                     V are JSON strings when their bytes are valid UTF-8,
 *                     else {"base64": "<standard base64>"}.
 * VORN_FORM_DETECT (loads only) tells the form from the first byte: '!'
 * flat, 'V' text, '{' JSON lines. For a load, LMDB and BDB both mean the
 * text dump (either header, either format). */
#define VORN_FORM_DETECT (-1)
#define VORN_FORM_BINARY 0
#define VORN_FORM_LMDB 1
#define VORN_FORM_BDB 2
#define VORN_FORM_JSONL 3

/* Flags of vorn_dump_form. */
#define VORN_FORM_PRINT 1     /* text forms: "format=print", printable bytes as they are */
#define VORN_FORM_SORTED 2    /* pairs in key byte order (unsigned bytes; a key before its extensions) */
#define VORN_FORM_LEAVE_OUT 4 /* leave out the keys the target cannot hold instead of refusing */

/* What vorn_dump_form wrote, or why it refused. */
typedef struct vorn_form_info {
  int64_t written;      /* pairs written */
  int64_t unfit;        /* keys the form's target cannot hold (LMDB: empty, or
                         * longer than 511 bytes): refused, or left out */
  vorn_item first_unfit; /* a copy of the first of them in the dump's order,
                          * for the caller to free(); else the null item */
} vorn_form_info;

/* Writes every pair of `db` into `stream` (open for writing, binary) in
 * `form`, with `flags`. Returns the pairs written, or -1 with vorn_errno: 20
 * for a form or flag it does not know; 27 (VORN_E_UNFIT_KEY) when the form's
 * target cannot hold some keys and flags lack VORN_FORM_LEAVE_OUT, before
 * anything is written; and the codes of vorn_export_stream (4 a write, 18 a
 * damaged file: never a short dump in silence). VORN_FORM_SORTED keeps an
 * index of 16 bytes a pair in memory (besides about 32 MiB and twice the
 * largest record), reads the records from the file in key order, and fails
 * with 18 on a file whose directory or buckets show damage: two databases
 * holding the same pairs give the same bytes in every form, whatever their
 * block size or history. Memory otherwise stays bounded by the largest
 * record. */
int64_t vorn_dump_form(vorn_db *db, FILE *stream, int form, int flags, vorn_form_info *info);

/* vorn_load_stream of a dump in `form` (VORN_FORM_DETECT: told from its
 * first byte). For the text forms and JSON lines, *line (may be NULL) gets
 * the line of the failure (1 for the first), and error->offset the byte where
 * that line starts; 0 for the flat dump and for failures outside the dump.
 * A text dump's header lines that it does not know are read past; a second
 * database section is refused. */
int64_t vorn_load_stream_form(vorn_db *db, FILE *stream, int flags, int form, vorn_load_error *error,
                              int64_t *line);

/* vorn_load of a dump in `form`, all or nothing, with *line as
 * vorn_load_stream_form fills it. */
int64_t vorn_load_form(const char *path, int32_t block_size, int32_t flags, int32_t perm, vorn_fatal_fn on_fatal,
                       FILE *stream, int store_flags, int form, vorn_load_info *info, int64_t *line);

/* How long vorn_open, vorn_load and vorn_rebuild in the calling thread wait
 * for a file lock that another process holds: milliseconds; 0, the default,
 * refuses at once; a negative value waits without a bound. When the wait
 * runs out they fail as they do without it (9 or 10). Returns the setting it
 * replaces. */
int32_t vorn_set_lock_wait(int32_t milliseconds);

/* One problem that vorn_check found: `offset` is where in the file the
 * faulty structure (or the field that names it) lies; `repairable` is 1 when
 * vorn_rebuild makes the file whole without losing a pair (stale free-space
 * records, counts that disagree with the entries), 0 when a pair itself is
 * damaged or cannot be read, or when the directory's runs disagree with the
 * buckets (a bucket named by two runs, a run of another length than its
 * local_bits ask for): the entries that changed may have named a bucket
 * that no entry names now, whose pairs only vorn_rebuild_salvage keeps.
 * `problem` is one line of text, valid only during the call. */
typedef void (*vorn_check_fn)(void *arg, int64_t offset, int repairable,
                              const char *problem);

/* Verifies the whole file as stored: header fields, the directory's runs
 * against the buckets' local_bits, every bucket, entry and record, the free
 * spans of all three tiers, the free-table chain, that everything ends at or
 * before eof_offset, and that no two structures or free spans overlap. Calls
 * `report` (may be NULL) once for each problem and returns how many there
 * were; -1 with vorn_errno set (1 memory, 6 a read failed) when the check
 * could not be completed. Reads each structure once; memory grows with the
 * directory and the number of structures, never with the file's bytes.
 * REQUIRES: no update in progress on db. */
int64_t vorn_check(vorn_db *db, vorn_check_fn report, void *arg);

/* Figures about an open database, filled in by vorn_stat. */
typedef struct vorn_stat_info {
  int64_t file_size;       /* bytes in the file now */
  int32_t block_size;
  int32_t eof_offset;      /* end of the space handed out so far */
  int32_t dir_bits;
  int32_t dir_bytes;
  int32_t bucket_bytes;
  int32_t bucket_capacity; /* entry slots in each bucket */
  int64_t buckets;         /* distinct buckets the directory names */
  int64_t pairs;
  int64_t key_bytes;
  int64_t value_bytes;
  /* Free space in its three tiers: the buckets' own lists, the header's
   * table, the chain of free-table blocks. */
  int64_t bucket_free_spans, bucket_free_bytes;
  int64_t header_free_spans, header_free_bytes;
  int64_t chain_blocks, chain_free_spans, chain_free_bytes;
  /* Bytes below eof_offset that no structure and no free list holds:
   * remnants too small to record, space a cut-off update left behind.
   * Negative only when structures overlap (vorn_check tells). */
  int64_t lost_bytes;
} vorn_stat_info;

/* Fills *info from one pass over the directory and buckets (no record is
 * read). Structures that lie outside the file are left out of the figures.
 * Returns 0, or -1 with vorn_errno 1 or 6. REQUIRES: no update in progress. */
int vorn_stat(vorn_db *db, vorn_stat_info *info);

/* vorn_stat that also tells the damage its pass meets: calls `report` (may
 * be NULL) for each problem found in the header, the directory and the
 * buckets, as vorn_check reports it, and returns how many there were (0 for
 * a file the pass finds sound), or -1 as vorn_stat fails. Records are not
 * read: vorn_check finds more. */
int64_t vorn_stat_problems(vorn_db *db, vorn_stat_info *info, vorn_check_fn report, void *arg);

/* What vorn_rebuild did. */
typedef struct vorn_rebuild_info {
  int64_t pairs;    /* pairs written into the new file */
  int64_t old_size; /* bytes of the file before */
  int64_t new_size; /* bytes of the rebuilt file */
  int replaced;     /* 1: the rebuilt file took the original's place */
} vorn_rebuild_info;

/* Rewrites the database at `path` compactly: stores every pair, in
 * traversal order, into a new database "<path>.rebuild-XXXXXX" (six random
 * letters and digits; only ever created, so a file or link already at that
 * name is neither followed nor overwritten) of the same block size (512 at
 * least), checks it, syncs it and renames it over `path` in one step,
 * holding the writer's lock on the original all along (taken on a
 * descriptor opened for writing: the caller needs write permission on the
 * file itself, not only on its directory) and on the new file
 * from its creation; the new file gets the original's permission bits and,
 * where the caller may give it away, its owner and group. An original
 * without problems whose rebuild would not be smaller is kept, and the new
 * file removed (replaced 0). Until the rename the original is never
 * written, so a process cut off at any step leaves it as it was (and
 * perhaps a stale "<path>.rebuild-XXXXXX" that nothing reads). Free-space
 * damage that vorn_check calls repairable is left behind; a pair that
 * cannot be read faithfully makes the rebuild fail with nothing changed. A
 * path through a symbolic link rebuilds the file the link leads to, beside
 * that file, and the link still leads to it.
 * flags: VORN_OPEN_WRITE, optionally with VORN_FLAG_NO_LOCK (no lock is
 * taken on either file). Returns 0 and fills *info (may be NULL), or -1 with
 * vorn_errno: 13 for VORN_OPEN_READ; the codes of vorn_open for the
 * original (3, 6, 7, 8, 10, ...); 18 when a pair of the original is damaged
 * (vorn_rebuild_salvage rebuilds it from what can be read); 16 when the new
 * file cannot be made, checked, synced or renamed. */
int vorn_rebuild(const char *path, int32_t flags, vorn_rebuild_info *info);

/* vorn_rebuild of a damaged file: the new file holds the pairs that
 * vorn_export with VORN_DUMP_SALVAGE would write, in that order, and
 * replaces the original whenever the salvage met damage. Fills *lost (may
 * be NULL) as vorn_export fills its info: what was met and what could not
 * be read. A sound file is rebuilt as vorn_rebuild rebuilds it. */
int vorn_rebuild_salvage(const char *path, int32_t flags, vorn_rebuild_info *info,
                         vorn_dump_info *lost);

/* Progress of long work in the calling thread: once set (fn NULL: none),
 * the calls below call fn(arg, done, total) at their start, now and then
 * (every bucket, every 1024 records) and at their end, with what they have
 * done of how much (total -1 when it is not known):
 *   vorn_load, vorn_load_stream: bytes of the dump read, of the bytes the
 *     stream holds past its position when it is a regular file;
 *   vorn_dump, vorn_dump_stream, vorn_export, vorn_export_stream: records
 *     written (total -1; vorn_stat's pairs tell how many to expect);
 *   vorn_check, vorn_stat, vorn_stat_problems, vorn_rebuild: buckets
 *     surveyed, of the buckets the directory names.
 * fn must not call the library. The setting belongs to the calling thread. */
typedef void (*vorn_progress_fn)(void *arg, int64_t done, int64_t total);
void vorn_set_progress(vorn_progress_fn fn, void *arg);

/* What vorn_leftovers found beside a database (the `state` of its callback). */
#define VORN_LEFTOVER_STALE 0   /* nobody's: no lock held on it, unchanged since before the call */
#define VORN_LEFTOVER_REMOVED 1 /* nobody's, and removed */
#define VORN_LEFTOVER_IN_USE 2  /* locked, or changed since the call began: a rebuild or load at work */
/* Flag of vorn_leftovers: remove what is nobody's. */
#define VORN_LEFTOVER_REMOVE 1

typedef void (*vorn_leftover_fn)(void *arg, const char *path, int state);

/* The new files that rebuilds and loads of the database at `path` left
 * beside it when they were cut off before their rename:
 * "<path>.rebuild-XXXXXX" and "<path>.load-XXXXXX" (six letters and digits),
 * regular files only, beside the file a symbolic link at `path` leads to.
 * Calls `report` (may be NULL) with each one's path and state; with
 * VORN_LEFTOVER_REMOVE, removes those that are provably nobody's: no
 * process holds a lock on them (a rebuild or load at work locks its new
 * file from its creation) and they were last changed before this call
 * began. Returns how many were found, or -1 with vorn_errno 3 when the
 * directory cannot be read. */
int64_t vorn_leftovers(const char *path, int flags, vorn_leftover_fn report, void *arg);

#ifdef __cplusplus
}
#endif

#endif /* VORN_VORN_H */
