// Known-answer bytes for the mailbox place row: a fixed value, the exact
// versioned bytes it is stored as, and the check that those bytes read back
// to the same value.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/engine/sessions/inbox/mailbox_place.h"
#include "testing/stored_layouts.h"

namespace orv::engine {
namespace {

using orv::testing::check_rows;
using orv::testing::StoredLayout;
using orv::testing::versioned_layout;

TEST(InboxRowLayouts, EveryRecord) {
  const std::vector<StoredLayout> rows = {
      versioned_layout("StoredMailboxPlace", StoredMailboxPlace{300, 7}, "01ac0207"),
      versioned_layout("StoredMailboxPlace at the start", StoredMailboxPlace{0, 0}, "010000"),
  };
  check_rows(rows);
}

}  // namespace
}  // namespace orv::engine
