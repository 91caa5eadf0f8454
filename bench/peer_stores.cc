/*
 * Adapts vorn and, where each was compiled in, LMDB, Tkrzw's HashDBM and Kyoto Cabinet's HashDB to
 * the one peer_store interface, and lists the ways to run them. Each adapter has start(create,
 * writer) and stop(). open_new constructs an adapter and starts it in create mode, and the
 * template base reopens supplies reopen by calling stop and then start without create. Adapters
 * report a failed library call through their own done(), which copies the library's error text
 * into error_ and passes the success flag back, so a call and its check fit in one return.
 * store_kinds builds the table of kinds with strings describing these calls, and stores_left_out
 * names the stores this build excluded.
 */
#include "bench/peer_stores.h"

#include <cstdlib>
#include <cstring>

#include "vorn/vorn.h"

#ifdef VORN_BENCH_LMDB
#include <lmdb.h>
#endif
#ifdef VORN_BENCH_TKRZW
#include <tkrzw_dbm_hash.h>
#endif
#ifdef VORN_BENCH_KYOTO
#include <kchashdb.h>
#endif

namespace vorn::bench {
namespace {

// True only when the stored bytes equal expect exactly. Sizes are compared first so memcmp stays
// within both buffers: a 5-byte value against a 4-byte expect is false before any byte is
// compared.
bool holds(const void* bytes, size_t size, std::string_view expect) {
  return size == expect.size() && std::memcmp(bytes, expect.data(), size) == 0;
}

// Each store below is made by open_new<store>: its constructor takes the
// file's path and the pairs it is sized for, start(create, writer) opens it,
// stop() closes it (and is safe to call twice).
template <class Store>
std::unique_ptr<peer_store> open_new(const std::string& path, uint64_t pairs, std::string* why) {
  // The adapter gets the pair count as a sizing hint, and start(true, true) creates or truncates
  // the file and opens it for writing.
  auto store = std::make_unique<Store>(path, pairs);
  if (!store->start(true, true)) {
    *why = store->error();
    return nullptr;
  }
  // Converts unique_ptr<Store> to unique_ptr<peer_store>, since every Store derives from
  // peer_store through reopens.
  return store;
}

// Each store's reopen: stop, then start as a writer or a reader.
template <class Store>
class reopens : public peer_store {
 public:
  bool reopen(bool writer) override {
    // The static_cast is valid because each Store derives from reopens<Store>, so start and stop
    // resolve to the derived class without being virtual.
    auto* self = static_cast<Store*>(this);
    // The old handle is closed first, and start with create false opens the existing file without
    // truncating it in every adapter here, so the pairs written before survive the reopen.
    self->stop();
    return self->start(false, writer);
  }
};

// Wraps a vorn_db handle with 4096-byte blocks and ignores the pairs hint. db_ is null whenever
// the store is closed, which lets stop run twice.
class vorn_store_ : public reopens<vorn_store_> {
 public:
  vorn_store_(const std::string& path, uint64_t) : path_(path) {}
  ~vorn_store_() override { stop(); }

  bool start(bool create, bool writer) {
    // With create set, VORN_OPEN_NEW is chosen whatever writer is. Otherwise writer picks between
    // the write mode and the read-only mode.
    const int mode = create ? VORN_OPEN_NEW : writer ? VORN_OPEN_WRITE : VORN_OPEN_READ;
    // No fatal callback is passed, unlike the fuzz reader, which passes abort_on_fatal in this
    // place.
    db_ = vorn_open(path_.c_str(), 4096, mode, 0644, nullptr);
    return done(db_ != nullptr);
  }
  void stop() {
    if (db_ != nullptr) vorn_close(db_);
    db_ = nullptr;
  }

  bool put(std::string_view key, std::string_view value) override {
    // VORN_REPLACE makes a put over a stored key overwrite it. vorn_store returns 0 on success.
    return done(vorn_store(db_, item(key), item(value), VORN_REPLACE) == 0);
  }
  int get(std::string_view key, std::string_view expect) override {
    vorn_item v = vorn_fetch(db_, item(key));
    // A null result is either absence (VORN_E_NOT_FOUND gives 0) or a failure. The comma
    // expression records the failure and then yields -1.
    if (v.bytes == nullptr) return vorn_errno == VORN_E_NOT_FOUND ? 0 : (done(false), -1);
    const bool same = holds(v.bytes, static_cast<size_t>(v.size), expect);
    // The fetched copy belongs to the caller and is freed after the comparison, whatever its
    // outcome.
    std::free(v.bytes);
    return same ? 1 : -1;
  }
  bool remove(std::string_view key) override { return done(vorn_delete(db_, item(key)) == 0); }
  int64_t count() override {
    vorn_stat_info info;
    // Takes the pair total from vorn_stat rather than traversing the file; -1 when the stat call
    // fails.
    return done(vorn_stat(db_, &info) == 0) ? info.pairs : -1;
  }
#ifdef VORN_BENCH_BATCH
  // Compiled only when vorn.h declares the batch calls; otherwise the peer_store defaults return
  // false.
  bool begin_bulk() override { return done(vorn_batch_begin(db_) == 0); }
  bool end_bulk() override { return done(vorn_batch_end(db_) == 0); }
#endif

 private:
  static vorn_item item(std::string_view s) {
    // Casts away const because vorn_item holds a non-const pointer, and narrows the size to
    // vorn_item's int32_t.
    return {const_cast<char*>(s.data()), static_cast<int32_t>(s.size())};
  }
  bool done(bool ok) {
    // vorn_errno is read right after the failing call, before another vorn call can change it.
    if (!ok) error_ = vorn_strerror(vorn_errno);
    return ok;
  }
  std::string path_;
  vorn_db* db_ = nullptr;
};

#ifdef VORN_BENCH_LMDB
// The flags every LMDB run opens with: LMDB's defaults, but no sync at a
// commit, so that no store syncs per call.
constexpr unsigned lmdb_flags = MDB_NOSUBDIR | MDB_NOSYNC;

// Wraps an LMDB environment whose single unnamed database lives in one file (MDB_NOSUBDIR).
// Outside a bulk, each put and remove runs in its own write transaction and each read in a
// read-only one. Between begin_bulk and end_bulk, puts go into the shared transaction bulk_.
class lmdb_store : public reopens<lmdb_store> {
 public:
  lmdb_store(const std::string& path, uint64_t pairs) : path_(path), pairs_(pairs) {}
  ~lmdb_store() override { stop(); }

  bool start(bool, bool writer) {
    // Room for far more than the pairs take; the file grows only as pages are used.
    const size_t map_size = pairs_ * 1024 + (256u << 20);
    MDB_txn* txn = nullptr;
    const unsigned read_only = writer ? 0 : MDB_RDONLY;
    // Each step runs only if every earlier one returned 0, so rc holds the first failure and
    // done(rc) reports it.
    int rc = mdb_env_create(&env_);
    if (rc == 0) rc = mdb_env_set_mapsize(env_, map_size);
    if (rc == 0) rc = mdb_env_open(env_, path_.c_str(), lmdb_flags | read_only, 0644);
    // mdb_dbi_open needs a transaction, and the database handle serves later transactions once
    // this one commits.
    if (rc == 0) rc = mdb_txn_begin(env_, nullptr, read_only, &txn);
    if (rc == 0) rc = mdb_dbi_open(txn, nullptr, 0, &dbi_);
    if (rc == 0) {
      rc = mdb_txn_commit(txn);
    } else if (txn != nullptr) {
      // A step after mdb_txn_begin failed, so its transaction is aborted. env_ keeps the
      // environment, and the destructor's stop closes it.
      mdb_txn_abort(txn);
    }
    return done(rc);
  }
  void stop() {
    // An unfinished bulk transaction is aborted before its environment closes, which drops the
    // puts made since begin_bulk.
    if (bulk_ != nullptr) mdb_txn_abort(bulk_);
    if (env_ != nullptr) mdb_env_close(env_);
    bulk_ = nullptr;
    env_ = nullptr;
  }

  bool put(std::string_view key, std::string_view value) override {
    MDB_val k = val(key), v = val(value);
    // Inside a bulk, the put joins bulk_ and is committed only by end_bulk.
    if (bulk_ != nullptr) return done(mdb_put(bulk_, dbi_, &k, &v, 0));
    MDB_txn* txn = begin(0);
    // commit consumes txn either way: it commits when mdb_put returned 0 and aborts otherwise.
    return txn != nullptr && commit(txn, mdb_put(txn, dbi_, &k, &v, 0));
  }
  int get(std::string_view key, std::string_view expect) override {
    MDB_txn* txn = begin(MDB_RDONLY);
    if (txn == nullptr) return -1;
    MDB_val k = val(key), v;
    const int rc = mdb_get(txn, dbi_, &k, &v);
    // MDB_NOTFOUND gives 0, success with equal bytes gives 1, and a mismatch or any other error
    // gives -1. v points into the map, so it is compared before the abort ends the transaction.
    const int found = rc == MDB_NOTFOUND ? 0 : rc == 0 && holds(v.mv_data, v.mv_size, expect) ? 1 : -1;
    mdb_txn_abort(txn);
    // Only a real error is recorded; a missing key or a different value leaves error() alone.
    if (rc != 0 && rc != MDB_NOTFOUND) done(rc);
    return found;
  }
  bool remove(std::string_view key) override {
    MDB_txn* txn = begin(0);
    MDB_val k = val(key);
    // mdb_del on an absent key returns MDB_NOTFOUND, so remove returns false and error() holds
    // that text.
    return txn != nullptr && commit(txn, mdb_del(txn, dbi_, &k, nullptr));
  }
  int64_t count() override {
    MDB_txn* txn = begin(MDB_RDONLY);
    if (txn == nullptr) return -1;
    MDB_stat st;
    const int rc = mdb_stat(txn, dbi_, &st);
    mdb_txn_abort(txn);
    // ms_entries counts the entries of the unnamed database, where every put goes.
    return done(rc) ? static_cast<int64_t>(st.ms_entries) : -1;
  }
  bool begin_bulk() override {
    // The write transaction stays open across the puts until end_bulk.
    bulk_ = begin(0);
    return bulk_ != nullptr;
  }
  bool end_bulk() override {
    MDB_txn* txn = bulk_;
    // bulk_ is cleared first because mdb_txn_commit frees the transaction even when it fails, so
    // stop must not abort it afterwards.
    bulk_ = nullptr;
    return done(mdb_txn_commit(txn));
  }

 private:
  // MDB_val's members are ordered size first, then data.
  static MDB_val val(std::string_view s) { return {s.size(), const_cast<char*>(s.data())}; }
  bool done(int rc) {
    if (rc != 0) error_ = mdb_strerror(rc);
    return rc == 0;
  }
  // Returns null with the error recorded when mdb_txn_begin fails; callers test for null before
  // using the transaction.
  MDB_txn* begin(unsigned flags) {
    MDB_txn* txn = nullptr;
    return done(mdb_txn_begin(env_, nullptr, flags, &txn)) ? txn : nullptr;
  }
  // Commits txn when rc (the call made in it) is 0, aborts it otherwise.
  bool commit(MDB_txn* txn, int rc) {
    if (rc != 0) {
      mdb_txn_abort(txn);
      return done(rc);
    }
    return done(mdb_txn_commit(txn));
  }
  std::string path_;
  uint64_t pairs_;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
  MDB_txn* bulk_ = nullptr;
};
#endif

#ifdef VORN_BENCH_TKRZW
// Wraps a tkrzw::HashDBM with default tuning and ignores the pairs hint.
class tkrzw_store : public reopens<tkrzw_store> {
 public:
  tkrzw_store(const std::string& path, uint64_t) : path_(path) {}
  ~tkrzw_store() override { stop(); }

  bool start(bool create, bool writer) {
    // Create mode truncates an existing file; otherwise the file opens as it is, writable only
    // when writer is set.
    return done(dbm_.Open(path_, writer, create ? tkrzw::File::OPEN_TRUNCATE : tkrzw::File::OPEN_DEFAULT));
  }
  void stop() {
    // The IsOpen guard lets stop run twice, as happens when the destructor follows a reopen's
    // stop.
    if (dbm_.IsOpen()) dbm_.Close();
  }

  bool put(std::string_view key, std::string_view value) override { return done(dbm_.Set(key, value)); }
  int get(std::string_view key, std::string_view expect) override {
    // Get writes into the member value_, so repeated reads reuse one buffer.
    const tkrzw::Status s = dbm_.Get(key, &value_);
    // NOT_FOUND_ERROR means absence, not failure, so it leaves error() alone.
    if (s == tkrzw::Status::NOT_FOUND_ERROR) return 0;
    // done is evaluated before the comparison, so a failed Get is recorded and gives -1 without
    // value_ being compared.
    return done(s) && value_ == expect ? 1 : -1;
  }
  bool remove(std::string_view key) override { return done(dbm_.Remove(key)); }
  int64_t count() override {
    int64_t n = -1;
    // n is returned only when Count succeeds.
    return done(dbm_.Count(&n)) ? n : -1;
  }

 private:
  bool done(const tkrzw::Status& s) {
    if (s != tkrzw::Status::SUCCESS) error_ = tkrzw::ToString(s);
    return s == tkrzw::Status::SUCCESS;
  }
  std::string path_;
  tkrzw::HashDBM dbm_;
  std::string value_;  // reused by every get, as a caller that reads in a loop would
};
#endif

#ifdef VORN_BENCH_KYOTO
// Wraps a kyotocabinet::HashDB and ignores the pairs hint.
class kyoto_store : public reopens<kyoto_store> {
 public:
  kyoto_store(const std::string& path, uint64_t) : path_(path) {}
  ~kyoto_store() override { stop(); }

  bool start(bool create, bool writer) {
    using kyotocabinet::HashDB;
    // OTRUNCATE in create mode empties an existing file. No OAUTOTRAN or OAUTOSYNC flag is added
    // in any mode.
    const uint32_t mode = create ? HashDB::OWRITER | HashDB::OCREATE | HashDB::OTRUNCATE
                                 : writer ? HashDB::OWRITER : HashDB::OREADER;
    return done(db_.open(path_, mode));
  }
  void stop() { db_.close(); }

  bool put(std::string_view key, std::string_view value) override {
    return done(db_.set(key.data(), key.size(), value.data(), value.size()));
  }
  int get(std::string_view key, std::string_view expect) override {
    // This form of get copies the value into value_ instead of allocating. It returns the stored
    // value's size, or -1 when the key is missing or the call fails.
    const int32_t size = db_.get(key.data(), key.size(), value_, sizeof value_);
    // The NOREC code separates a missing key (0) from a failure, which is recorded and gives -1.
    if (size < 0) return db_.error().code() == kyotocabinet::BasicDB::Error::NOREC ? 0 : (done(false), -1);
    return holds(value_, static_cast<size_t>(size), expect) ? 1 : -1;
  }
  bool remove(std::string_view key) override { return done(db_.remove(key.data(), key.size())); }
  int64_t count() override {
    // HashDB::count returns -1 on failure, which done(n >= 0) turns into a recorded error.
    const int64_t n = db_.count();
    return done(n >= 0) ? n : -1;
  }

 private:
  bool done(bool ok) {
    // Takes the text of the last error recorded on db_.
    if (!ok) error_ = db_.error().message();
    return ok;
  }
  std::string path_;
  kyotocabinet::HashDB db_;
  char value_[4096];  // larger than any value the benchmark stores
};
#endif

}  // namespace

// Builds the kinds in column order: vorn, its batch kind, LMDB with a transaction per call and
// with one transaction, then Tkrzw and Kyoto, each only where compiled in. Each entry pairs an
// open function with a settings string that describes the calls its adapter makes.
std::vector<store_kind> store_kinds() {
  const std::string vorn_settings =
      "vorn_open(VORN_OPEN_NEW, block size 4096, no VORN_FLAG_SYNC: default mode; the reader's handle "
      "VORN_OPEN_READ); vorn_store(VORN_REPLACE), vorn_fetch, vorn_delete";
  // bulk is false, so plain vorn runs every operation, each call as its own unit.
  std::vector<store_kind> kinds{{"vorn", vorn_settings, false, open_new<vorn_store_>}};
#ifdef VORN_BENCH_BATCH
  // Same adapter as plain vorn, but with bulk set, so only its fills run, inside vorn_batch_begin
  // and vorn_batch_end. Its name is vorn_batch.
  kinds.push_back({vorn_batch, vorn_settings + "; vorn_batch_begin once, every store of the fill, "
                                                  "vorn_batch_end",
                   true, open_new<vorn_store_>});
#endif
#ifdef VORN_BENCH_LMDB
  const std::string lmdb_settings =
      "mdb_env_open flags MDB_NOSUBDIR|MDB_NOSYNC (not MDB_NOMETASYNC, not MDB_WRITEMAP), "
      "map size pairs x 1 KiB + 256 MiB (the reader's handle: also MDB_RDONLY), the unnamed database, flags 0";
  kinds.push_back({"LMDB, txn per call", lmdb_settings + "; each mdb_put and mdb_del in its own write txn, "
                                                         "each mdb_get in its own MDB_RDONLY txn (begin, get, abort)",
                   false, open_new<lmdb_store>});
  // Both LMDB kinds share one adapter. Only the bulk flag differs, and it decides whether the
  // fills' puts go into bulk_.
  kinds.push_back({"LMDB, one txn", lmdb_settings + "; one write txn for all the puts of a fill, then commit",
                   true, open_new<lmdb_store>});
#endif
#ifdef VORN_BENCH_TKRZW
  kinds.push_back({"Tkrzw hash",
                   "tkrzw::HashDBM, default tuning (1,048,583 buckets, update in place, memory-mapped file), "
                   "Open(writable, OPEN_TRUNCATE) (the reader's handle: read-only), no transactions, no sync; Set, Get (into one reused string), "
                   "Remove",
                   false, open_new<tkrzw_store>});
#endif
#ifdef VORN_BENCH_KYOTO
  kinds.push_back({"Kyoto hash",
                   "kyotocabinet::HashDB, default tuning (1,048,583 buckets, 64 MiB mapped), "
                   "OWRITER|OCREATE|OTRUNCATE (no OAUTOTRAN, no OAUTOSYNC; the reader's handle: OREADER); set, get (into a buffer), remove",
                   false, open_new<kyoto_store>});
#endif
  return kinds;
}

// One line for each store excluded when the build was configured, so a report can say why that
// store is absent.
std::vector<std::string> stores_left_out() {
  std::vector<std::string> lines;
#ifndef VORN_BENCH_BATCH
  lines.push_back("vorn, batch: not available (vorn/vorn.h declared no vorn_batch_begin and vorn_batch_end "
                  "when this build was configured)");
#endif
#ifndef VORN_BENCH_LMDB
  lines.push_back("LMDB: left out (lmdb.h or liblmdb not found when configured; Debian liblmdb-dev)");
#endif
#ifndef VORN_BENCH_TKRZW
  lines.push_back("Tkrzw hash: left out (tkrzw_dbm_hash.h or libtkrzw not found when configured; "
                  "Debian libtkrzw-dev)");
#endif
#ifndef VORN_BENCH_KYOTO
  lines.push_back("Kyoto hash: left out (kchashdb.h or libkyotocabinet not found when configured; "
                  "Debian libkyotocabinet-dev)");
#endif
  return lines;
}

}  // namespace vorn::bench
