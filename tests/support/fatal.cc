/*
 * Collects what a handle's fatal callback reports while a test statement runs. catch_fatal swaps
 * the handle's callback for keep_fatal_message, runs the statement, and notes whether a
 * fatal_error escaped and which code ended the call. It then puts the handle's own callback back
 * and hands over the kept messages, emptying the per-thread list.
 */
#include "tests/support/fatal.h"

#include "vorn/core/db.h"
#include "vorn/core/error.h"

namespace vorn::test {
namespace {

// Per thread, so statements run on different threads keep separate lists.
thread_local std::vector<std::string> kept;

}  // namespace

void keep_fatal_message(const char* message) { kept.emplace_back(message != nullptr ? message : "(null)"); }

std::vector<std::string> take_fatal_messages() {
  std::vector<std::string> messages;
  messages.swap(kept);
  return messages;
}

fatal_outcome catch_fatal(vorn_db* db, const std::function<void()>& statement) {
  fatal_outcome o;
  // Messages left over from earlier calls would otherwise count toward this outcome.
  kept.clear();
  const vorn_fatal_fn own = db != nullptr ? db->on_fatal : nullptr;
  if (db != nullptr) db->on_fatal = keep_fatal_message;
  try {
    statement();
    // Without a throw, the code is whatever vorn_errno holds after the statement.
    o.code = vorn_errno;
  } catch (const fatal_error& e) {
    o.thrown = true;
    o.code = e.code;
  }
  if (db != nullptr) db->on_fatal = own;
  o.messages = take_fatal_messages();
  return o;
}

::testing::AssertionResult ended_with(const fatal_outcome& o, const std::string& message, int32_t code,
                                      bool thrown) {
  std::string seen;
  for (const std::string& m : o.messages) seen += " <" + m + ">";
  // Only exactly one message, equal to `message`, passes: no messages, or two matching ones, fail.
  if (o.messages != std::vector<std::string>{message} || o.thrown != thrown || o.code != code) {
    return ::testing::AssertionFailure() << "messages" << (seen.empty() ? " none" : seen) << ", "
                                         << (o.thrown ? "thrown" : "returned") << " with code " << o.code
                                         << "; expected <" << message << ">, "
                                         << (thrown ? "thrown" : "returned") << " with code " << code;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace vorn::test
