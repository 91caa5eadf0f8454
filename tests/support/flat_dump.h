// Flat dumps in tests: the pairs a dump holds, and a dump made of pairs.
#ifndef VORN_TESTS_SUPPORT_FLAT_DUMP_H
#define VORN_TESTS_SUPPORT_FLAT_DUMP_H

#include <string>
#include <utility>
#include <vector>

namespace vorn::test {

using pair_list = std::vector<std::pair<std::string, std::string>>;

// The banner, the version text and the separator: the 148 bytes every dump
// starts with.
extern const std::string dump_prefix;

// The pairs of `dump` in their order, or false with the reason in *why when
// the bytes are not the banner, version text, separator and whole records.
bool parse_dump(const std::string& dump, pair_list* pairs, std::string* why);

// A dump of `pairs`: the 148-byte prefix every export writes, then one record
// a pair.
std::string make_dump(const pair_list& pairs);

}  // namespace vorn::test

#endif  // VORN_TESTS_SUPPORT_FLAT_DUMP_H
