// A database file that a random mix of stores, replacements and deletes
// made: records freed all over the file, free spans in every tier.
#ifndef VORN_TESTS_SUPPORT_CHURN_H
#define VORN_TESTS_SUPPORT_CHURN_H

#include <cstdint>
#include <string>

namespace vorn::test {

// Creates the database at `path` (block size `block`, mode 0640) and makes
// `calls` calls on it, seeded by block and calls. Test failures on error.
void churn(const std::string& path, int32_t block, int calls);

}  // namespace vorn::test

#endif  // VORN_TESTS_SUPPORT_CHURN_H
