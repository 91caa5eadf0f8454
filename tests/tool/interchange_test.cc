// `vorn dump -F` and `vorn load` with the other stores' tools: every form
// round-trips through vorn load, the text dump through mdb_load / mdb_dump
// and db5.3_load / db5.3_dump, sorted dumps are the same bytes whatever the
// file's history, and malformed dumps are refused with the database left as
// it was. mdb_load and db5.3_load must be installed (scripts/test-all
// installs lmdb-utils and db5.3-util): a missing one fails the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/support/built_db.h"
#include "tests/support/flat_dump.h"
#include "tests/support/items.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/workload.h"
#include "vorn/vorn.h"

namespace vorn::test {
namespace {

using namespace std::string_literals;

// The executable `name` on PATH; a test failure when there is none.
std::string installed(const std::string& name, const char* package) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t from = 0; from <= dirs.size();) {
    const size_t to = std::min(dirs.find(':', from), dirs.size());
    const std::string candidate = dirs.substr(from, to - from) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    from = to + 1;
  }
  ADD_FAILURE() << name << " is not installed (Debian " << package << "; scripts/test-all installs it)";
  return "";
}

std::string as_text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Pairs that text and JSON get wrong when they are careless, a value of
// several megabytes, keys that LMDB cannot hold, and enough ordinary pairs
// to fill many buckets.
// (pair_map orders its keys as std::string does: by unsigned bytes, a key
// before its extensions.)
pair_map awkward_pairs() {
  pair_map pairs = {
      {"", "the empty key"},
      {"empty value", ""},
      {"nul\0and\xFF"s, "\0\xFF\0"s},
      {"new\nline", "a\nb\r\n"},
      {"back\\slash", "\\\\ab\\5c\\"},
      {"\"quoted\"", "'single' \"double\""},
      {"bad utf-8 \xC3\x28", "overlong \xC0\xAF and surrogate \xED\xA0\x80"},
      {"utf-8 \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "tab\there"},
      {"big", std::string(3 << 20, 'v') + "\x01end"},
      {std::string(600, 'k'), "a key longer than LMDB takes"},
  };
  for (int i = 0; i < 500; ++i) pairs["key " + std::to_string(i)] = "value " + std::to_string(i * 7919);
  return pairs;
}

bool lmdb_holds(const std::string& key) { return !key.empty() && key.size() <= 511; }
bool has_backslash(const std::string& s) { return s.find('\\') != std::string::npos; }

template <class Keep>
pair_map only(const pair_map& pairs, Keep keep) {
  pair_map kept;
  for (const auto& [k, v] : pairs) {
    if (keep(k, v)) kept.emplace(k, v);
  }
  return kept;
}

class InterchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vorn_ = program_path("VORN_TOOL", "vorn");
    ASSERT_FALSE(vorn_.empty());
  }

  outcome run(const std::string& program, const std::vector<std::string>& args, const std::string& input = "") {
    return run_program(program, args, dir_, input);
  }
  // Runs vorn, expecting success.
  void vorn(const std::vector<std::string>& args) {
    const outcome o = run(vorn_, args);
    ASSERT_EQ(o.status, 0) << args[0] << ": " << o.err;
  }
  void peer(const std::string& program, const std::vector<std::string>& args) {
    ASSERT_FALSE(program.empty());
    const outcome o = run(program, args);
    ASSERT_EQ(o.status, 0) << program << ": " << o.err;
  }
  // A database at `name` holding `pairs`, stored in the order of `order`
  // (1 forward, -1 backward) with blocks of block_size bytes.
  std::string database(const std::string& name, const pair_map& pairs, int order = 1, int32_t block_size = 0) {
    const std::string path = dir_.path(name);
    vorn_db* db = vorn_open(path.c_str(), block_size, VORN_OPEN_NEW, 0600, nullptr);
    EXPECT_NE(db, nullptr);
    auto store = [&](const std::pair<const std::string, std::string>& p) {
      EXPECT_TRUE(store_new(db, p.first, p.second));
    };
    if (order > 0) {
      for (const auto& p : pairs) store(p);
    } else {
      for (auto p = pairs.rbegin(); p != pairs.rend(); ++p) store(*p);
    }
    vorn_close(db);
    return path;
  }
  // `vorn load` of the dump at `dump` into a new database; its pairs.
  pair_map loaded(const std::string& dump, const std::vector<std::string>& options = {}) {
    const std::string into = dir_.path("loaded-" + std::to_string(loads_++));
    std::vector<std::string> args = {"load", "-q"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(into);
    args.push_back(dump);
    const outcome o = run(vorn_, args);
    EXPECT_EQ(o.status, 0) << o.err;
    return pairs_at(into);
  }

  temp_dir dir_;
  std::string vorn_;
  int loads_ = 0;
};

TEST_F(InterchangeTest, EveryFormComesBackThroughVornLoad) {
  const pair_map pairs = awkward_pairs();
  const std::string db = database("db", pairs);
  struct form_case {
    std::vector<std::string> dump_options;
    std::string load_form;  // -F of the load; empty: told from the first byte
    bool lmdb;              // keys LMDB cannot hold are left out
  };
  const form_case cases[] = {
      {{"-F", "binary"}, "", false},     {{"-F", "binary"}, "binary", false},
      {{"-F", "bdb"}, "", false},        {{"-F", "bdb", "-p"}, "text", false},
      {{"-F", "lmdb", "-f"}, "", true},  {{"-F", "lmdb", "-p", "-f"}, "lmdb", true},
      {{"-F", "jsonl"}, "", false},      {{"-F", "jsonl", "--sort"}, "jsonl", false},
  };
  for (const form_case& c : cases) {
    const std::string out = dir_.path("dump");
    std::vector<std::string> args = {"dump", "-o", out};
    args.insert(args.end(), c.dump_options.begin(), c.dump_options.end());
    args.push_back(db);
    vorn(args);
    const std::vector<std::string> load_options =
        c.load_form.empty() ? std::vector<std::string>{} : std::vector<std::string>{"-F", c.load_form};
    const pair_map want = c.lmdb ? only(pairs, [](const std::string& k, const std::string&) { return lmdb_holds(k); }) : pairs;
    EXPECT_TRUE(loaded(out, load_options) == want) << c.dump_options[1] << " " << c.dump_options.back();
  }
}

TEST_F(InterchangeTest, TextDumpGoesThroughLmdbAndBack) {
  const std::string mdb_load = installed("mdb_load", "lmdb-utils");
  const std::string mdb_dump = installed("mdb_dump", "lmdb-utils");
  // mdb_dump -p of lmdb-utils 0.9 writes a backslash as it is, which no
  // reader (mdb_load neither) can tell from an escape: its round trip is
  // made without backslashes.
  const pair_map pairs = awkward_pairs();
  for (const bool print : {false, true}) {
    const pair_map want = only(pairs, [&](const std::string& k, const std::string& v) {
      return lmdb_holds(k) && !(print && (has_backslash(k) || has_backslash(v)));
    });
    const std::string db = database(print ? "print-db" : "db", want);
    const std::string text = dir_.path("to-lmdb"), env = dir_.path(print ? "print.mdb" : "env.mdb");
    vorn({"dump", "-F", "lmdb", "-o", text, db});
    peer(mdb_load, {"-n", "-f", text, env});
    const outcome back = run(mdb_dump, print ? std::vector<std::string>{"-n", "-p", env} : std::vector<std::string>{"-n", env});
    ASSERT_EQ(back.status, 0) << back.err;
    write_file(dir_.path("from-lmdb"), {back.out.begin(), back.out.end()});
    EXPECT_TRUE(loaded(dir_.path("from-lmdb")) == want) << (print ? "mdb_dump -p" : "mdb_dump");
  }
}

TEST_F(InterchangeTest, TextDumpGoesThroughBerkeleyDbAndBack) {
  const std::string db_load = installed("db5.3_load", "db5.3-util");
  const std::string db_dump = installed("db5.3_dump", "db5.3-util");
  const pair_map pairs = awkward_pairs();
  const std::string db = database("db", pairs);
  const std::string text = dir_.path("to-bdb"), target = dir_.path("target.db");
  vorn({"dump", "-F", "bdb", "-o", text, db});
  peer(db_load, {"-f", text, target});
  for (const char* print : {"", "-p"}) {
    std::vector<std::string> args = {target};
    if (*print != '\0') args.insert(args.begin(), print);
    const outcome back = run(db_dump, args);
    ASSERT_EQ(back.status, 0) << back.err;
    write_file(dir_.path("from-bdb"), {back.out.begin(), back.out.end()});
    EXPECT_TRUE(loaded(dir_.path("from-bdb")) == pairs) << "db5.3_dump " << print;
  }
}

TEST_F(InterchangeTest, KeysLmdbCannotHoldAreRefusedBeforeAnythingIsWritten) {
  const std::string db = database("db", awkward_pairs());
  const std::string out = dir_.path("dump");
  const outcome refused = run(vorn_, {"dump", "-F", "lmdb", db});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("2 keys that LMDB cannot hold"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("the first: \""), std::string::npos) << refused.err;
  EXPECT_EQ(run(vorn_, {"dump", "-F", "lmdb", "-o", out, db}).status, 1);
  EXPECT_FALSE(file_exists(out));
  // Nor does -o empty the database it names.
  const std::vector<uint8_t> before = read_file(db);
  EXPECT_EQ(run(vorn_, {"dump", "-F", "bdb", "-o", db, db}).err, "vorn: " + db + ": is the database itself\n");
  EXPECT_TRUE(read_file(db) == before);

  const outcome left_out = run(vorn_, {"dump", "-F", "lmdb", "-f", db});
  EXPECT_EQ(left_out.status, 0);
  EXPECT_NE(left_out.err.find("left out 2 keys"), std::string::npos) << left_out.err;
  // 510 pairs: a key line and a value line each, between header and ending.
  EXPECT_EQ(std::count(left_out.out.begin(), left_out.out.end(), '\n'), 5 + 2 * 508 + 1);
}

TEST_F(InterchangeTest, SortedDumpsOfTheSamePairsAreTheSameBytes) {
  pair_map pairs = awkward_pairs();
  // Keys that share long beginnings, end inside them, or differ only in a
  // high byte: the order is by unsigned bytes, a key before its extensions.
  const std::string stem(20, 's');
  for (const std::string& tail : {""s, "\0"s, "\0\0"s, "a"s, "\x80"s, "\xFF"s, "aaaaaaaaaaaaaaa"s}) pairs[stem + tail] = tail;
  pair_map other = pairs;
  for (int i = 0; i < 300; ++i) other["gone " + std::to_string(i)] = "stored, then deleted";
  const std::string a = database("a", pairs, 1, 512);
  // Another history: other block size, the other order, deletes and replaces.
  const std::string b = database("b", other, -1, 4096);
  vorn_db* h = vorn_open(b.c_str(), 0, VORN_OPEN_WRITE, 0, nullptr);
  ASSERT_NE(h, nullptr);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(vorn_delete(h, item("gone " + std::to_string(i))), 0);
  EXPECT_EQ(vorn_store(h, item("key 7"), item("changed"), VORN_REPLACE), 0);
  EXPECT_EQ(vorn_store(h, item("key 7"), item(pairs["key 7"]), VORN_REPLACE), 0);
  vorn_close(h);
  ASSERT_TRUE(pairs_at(b) == pairs);

  for (const std::vector<std::string>& form :
       {std::vector<std::string>{"-F", "binary"}, {"-F", "bdb"}, {"-F", "lmdb", "-f", "-p"}, {"-F", "jsonl"}}) {
    std::string dumps[2];
    for (int i = 0; i < 2; ++i) {
      std::vector<std::string> args = {"dump", "--sort", "-o", dir_.path("sorted")};
      args.insert(args.end(), form.begin(), form.end());
      args.push_back(i == 0 ? a : b);
      vorn(args);
      dumps[i] = as_text(read_file(dir_.path("sorted")));
    }
    EXPECT_EQ(dumps[0], dumps[1]) << form[1];
    EXPECT_GT(dumps[0].size(), size_t{3} << 20) << form[1];
    if (form[1] == "binary") {
      pair_list in_order;
      std::string why;
      ASSERT_TRUE(parse_dump(dumps[0], &in_order, &why)) << why;
      EXPECT_TRUE(in_order == pair_list(pairs.begin(), pairs.end()));
    }
  }
}

TEST_F(InterchangeTest, MalformedDumpsAreNamedAndLeaveTheDatabaseAsItWas) {
  const std::string db = database("db", {{"kept", "as it was"}});
  const std::vector<uint8_t> before = read_file(db);
  const std::string head = "VERSION=3\nformat=bytevalue\ntype=hash\nHEADER=END\n";
  const std::string print = "VERSION=3\nformat=print\nHEADER=END\n";
  const std::string flat = make_dump({{"a", "b"}, {"c", "d"}});
  struct bad_case {
    std::string dump;
    std::string err;  // what follows "vorn: DUMP: "
  };
  const bad_case cases[] = {
      {head + " 61\n 62\n", "line 7: the input ends before DATA=END"},
      {head + " 61\n 6", "line 6: the input ends inside a line"},
      {head + " 61\n 6g\nDATA=END\n", "line 6: a byte that is not a hex digit"},
      {head + " 61\n 626\nDATA=END\n", "line 6: an odd number of hex digits"},
      {head + " 61\nDATA=END\n", "line 6: a key without its value"},
      {print + " a\\q1\n b\nDATA=END\n", "line 4: a backslash followed by neither a backslash nor two hex digits"},
      {head + " 61\n 62\nDATA=END\n" + head + " 63\n 64\nDATA=END\n",
       "line 8: a second database section: load one database at a time"},
      {head + " 61\n 62\nplain\n", "line 7: a line that is neither a key or value (starting with a space) nor DATA=END"},
      {"VERSION=3\nformat=bytevalue\n 61\n", "line 3: a data line before HEADER=END"},
      {"{\"key\": \"a\", \"value\": \"b\"}\n{\"key\": \"c\", \"value\": \"d\"", "line 2: the input ends inside an object"},
      {"{\"key\": \"a\", \"value\": \"b\"}\n{\"key\": \"c\"}\n", "line 2: an object without \"value\""},
      {"{\"key\": \"a\", \"value\": 1}\n", "line 1: a key or value that is neither a JSON string nor {\"base64\": \"...\"}"},
      {"{\"key\": \"a\\x\", \"value\": \"b\"}\n", "line 1: a backslash escape JSON does not have"},
      {"{\"key\": {\"base64\": \"Y!==\"}, \"value\": \"b\"}\n", "line 1: a byte that is not a base64 digit"},
      {"{\"key\": \"a\", \"value\": \"b\"} x\n", "line 1: more after the object on its line"},
      {flat.substr(0, flat.size() - 1), "not a flat dump: value cut short at byte 167"},
      {"key\tvalue\n", "line 1: not a dump vorn reads: the first byte is none of '!', 'V' and '{'"},
  };
  // A last line without its newline is a line.
  const std::string unended = dir_.path("unended");
  const std::string text = head + " 61\n 62\nDATA=END";
  write_file(unended, {text.begin(), text.end()});
  EXPECT_TRUE(loaded(unended) == pair_map({{"a", "b"}}));
  // A key stored already is named with the line of its pair.
  const std::string twice = dir_.path("twice");
  const std::string again = head + " 61\n 62\n 6b657074\n 6e6577\nDATA=END\n";
  write_file(twice, {again.begin(), again.end()});
  EXPECT_EQ(run(vorn_, {"load", "-q", db, twice}).err,
            "vorn: " + db + ": kept: Cannot replace (the pair at line 7 of " + twice + ")\n");
  EXPECT_TRUE(read_file(db) == before);
  for (const bad_case& c : cases) {
    const std::string dump = dir_.path("bad");
    write_file(dump, {c.dump.begin(), c.dump.end()});
    const outcome o = run(vorn_, {"load", "-q", db, dump});
    EXPECT_EQ(o.status, 1) << c.err;
    EXPECT_EQ(o.err, "vorn: " + dump + ": " + c.err + "\n");
    EXPECT_TRUE(read_file(db) == before) << c.err;
  }
}

}  // namespace
}  // namespace vorn::test
