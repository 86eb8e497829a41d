// What a listing of the group records leaves for the reads after it, over
// real engines and the test relay: a read of a room gives what the store
// holds now, whoever wrote it since the listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/wait_hooks.h"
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

// A listing again gives what the store holds now, however it was written
// since the one before: through the session's store, through a second store
// on the same file. Also while the thread holds its reads in one read
// transaction (as a dispatch run does), once that transaction ends: at the
// session store's own write, or at the wait before a relay request, which
// every relay request makes.
TEST(GroupReadMemory, AListingAgainGivesWhatTheStoreHoldsNow) {
  GroupWorld w(1);
  testing::GroupMember& m = w[0];
  const Id16 room = w.create_group(m, "Before");
  w.create_group(m, "Other");

  auto beside = [&](UnlockedSession& s) {
    auto opened = storage::Store::open(m.engine->file_system(), m.engine->config().data_dir, s.identity().index,
                                       s.identity().keys.storage_key());
    EXPECT_TRUE(opened.has_value());
    return opened ? std::move(opened).value() : nullptr;
  };
  struct Case {
    const char* why;
    bool in_span;
    // write renames the room's record to `name` after the first listing.
    std::function<void(UnlockedSession&, const GroupRecord&, const std::string& name)> write;
  };
  const std::vector<Case> cases = {
      {"written through the session's store", false,
       [](UnlockedSession& s, const GroupRecord& r, const std::string& name) { rename_in(*s.identity().store, r, name); }},
      {"written through a second store on the same file", false,
       [&](UnlockedSession& s, const GroupRecord& r, const std::string& name) {
         auto other = beside(s);
         ASSERT_TRUE(other);
         rename_in(*other, r, name);
       }},
      {"written through the session's store while its reads are held", true,
       [](UnlockedSession& s, const GroupRecord& r, const std::string& name) { rename_in(*s.identity().store, r, name); }},
      {"written beside the store while its reads are held, then a relay request", true,
       [&](UnlockedSession& s, const GroupRecord& r, const std::string& name) {
         auto other = beside(s);
         ASSERT_TRUE(other);
         rename_in(*other, r, name);
         wait_hooks::before_network_wait();
       }},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string name = "Renamed " + std::to_string(++round);
    m.with_session([&](UnlockedSession& s) {
      std::optional<storage::Store::ReadSpan> reads;
      if (c.in_span) reads.emplace(s.identity().store->hold_reads());
      auto first = list_group_records(*m.engine, s);
      ASSERT_TRUE(first.has_value());
      ASSERT_EQ(first->size(), 2u);
      auto again = list_group_records(*m.engine, s);
      ASSERT_TRUE(again.has_value());
      ASSERT_EQ(again->size(), 2u) << "nothing written: the same listing";
      const auto it = std::find_if(first->begin(), first->end(), [&](const GroupRecord& r) { return r.room == room; });
      ASSERT_NE(it, first->end());
      c.write(s, *it, name);
      auto now = list_group_records(*m.engine, s);
      ASSERT_TRUE(now.has_value());
      std::vector<std::string> names;
      for (const GroupRecord& r : *now) names.push_back(r.room == room ? r.name : "other");
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{name, "other"}));
      auto read = get_group_record(*m.engine, s, room);
      ASSERT_TRUE(read.has_value() && read->has_value());
      EXPECT_EQ((*read)->name, name);
    });
  }
}

}  // namespace
}  // namespace orv::engine
