// Fatal conditions met in-process: a statement runs with a handle's fatal
// callback replaced by one that keeps each message, and a fatal_error that
// leaves it (an internal function's way of ending the call) is caught.
#ifndef VORN_TESTS_SUPPORT_FATAL_H
#define VORN_TESTS_SUPPORT_FATAL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vorn/vorn.h"

namespace vorn::test {

// What a statement met.
struct fatal_outcome {
  bool thrown = false;                // a fatal_error left the statement
  int32_t code = VORN_OK;             // its code; else vorn_errno afterwards
  std::vector<std::string> messages;  // what the fatal callback got, in order
};

// A fatal callback that keeps each message, for a handle opened with it;
// the messages are taken (and cleared) by catch_fatal and take_fatal_messages.
void keep_fatal_message(const char* message);
std::vector<std::string> take_fatal_messages();

// Runs `statement` with db's fatal callback set to keep_fatal_message (db's
// own is put back afterwards; db may be null).
fatal_outcome catch_fatal(vorn_db* db, const std::function<void()>& statement);

// Success when the outcome is one fatal condition reported with `message`
// that ended the statement with `code`: thrown, when `thrown` (an internal
// function), or returned with the code in vorn_errno (a public function).
::testing::AssertionResult ended_with(const fatal_outcome& o, const std::string& message, int32_t code,
                                      bool thrown);

}  // namespace vorn::test

#endif  // VORN_TESTS_SUPPORT_FATAL_H
