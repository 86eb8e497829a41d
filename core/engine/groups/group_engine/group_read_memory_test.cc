// What a listing of the group records leaves for the reads after it, over
// real engines and the test relay: a read of a room gives what the store
// holds now, whoever wrote it since the listing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/testing/group_driver.h"

namespace orv::engine {
namespace {

using testing::GroupWorld;

// renamed writes the room's record under a new name into `store`.
void rename_in(storage::Store& store, GroupRecord record, const std::string& name) {
  record.name = name;
  storage::WriteBatch batch;
  put_group_record(record, batch);
  ASSERT_TRUE(store.commit_batch(batch).has_value());
}

TEST(GroupReadMemory, AReadAfterAListingGivesWhatTheStoreHoldsNow) {
  GroupWorld w(1);
  testing::GroupMember& m = w[0];
  const Id16 room = w.create_group(m, "Before");
  const Id16 other = w.create_group(m, "Other");

  struct Case {
    const char* why;
    // write changes the room's record after the listing; empty for none.
    std::function<void(UnlockedSession&, const GroupRecord&)> write;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"nothing written since", nullptr, "Before"},
      {"written through the session's store",
       [](UnlockedSession& s, const GroupRecord& r) { rename_in(*s.identity().store, r, "Through the store"); },
       "Through the store"},
      {"written through a second store on the same file",
       [&](UnlockedSession& s, const GroupRecord& r) {
         auto beside = storage::Store::open(m.engine->file_system(), m.engine->config().data_dir,
                                            s.identity().index, s.identity().keys.storage_key());
         ASSERT_TRUE(beside.has_value());
         rename_in(**beside, r, "Beside the store");
       },
       "Beside the store"},
      {"removed through a second store on the same file",
       [&](UnlockedSession& s, const GroupRecord&) {
         auto beside = storage::Store::open(m.engine->file_system(), m.engine->config().data_dir,
                                            s.identity().index, s.identity().keys.storage_key());
         ASSERT_TRUE(beside.has_value());
         ASSERT_TRUE((*beside)->kv_delete(kGroupRecordsNs, room).has_value());
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    m.with_session([&](UnlockedSession& s) {
      auto before = get_group_record(*m.engine, s, room);
      ASSERT_TRUE(before.has_value());
      if (!*before) {
        GroupRecord again;
        again.room = room;
        rename_in(*s.identity().store, again, "Before");
      } else {
        rename_in(*s.identity().store, **before, "Before");
      }
      auto listed = list_group_records(*m.engine, s);
      ASSERT_TRUE(listed.has_value());
      ASSERT_EQ(listed->size(), 2u);
      auto record = get_group_record(*m.engine, s, room);
      ASSERT_TRUE(record.has_value() && record->has_value());
      if (c.write) c.write(s, **record);
      auto read = get_group_record(*m.engine, s, room);
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(read->has_value() ? (*read)->name : std::string(), c.name);
      auto untouched = get_group_record(*m.engine, s, other);
      ASSERT_TRUE(untouched.has_value() && untouched->has_value());
      EXPECT_EQ((*untouched)->name, "Other");
    });
  }
}

}  // namespace
}  // namespace orv::engine
