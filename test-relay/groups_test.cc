// Group streams, blobs, device-link mailboxes, the GIF proxy and the owner's
// administration against the running relay.
#include <array>
#include <thread>

#include "core/records/names.h"
#include "core/relay/gif.h"
#include "core/relay/records_error.h"
#include "core/relay/records_groups.h"
#include "test-relay/internal/test_support.h"

namespace orv::test_relay {
namespace {

using namespace testing;

class GroupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.owner_username = "Owner";
    relay_ = start_relay(o);
    ASSERT_TRUE(relay_);
    http_ = std::make_unique<Http>(*relay_);
    alice_token_ = alice_.sign_in(*http_, *relay_);
    owner_token_ = owner_.sign_in(*http_, *relay_);
  }
  void TearDown() override {
    http_.reset();
    relay_.reset();
  }
  HttpReply with(const std::string& auth, const std::string& method, const std::string& path,
                 std::optional<Bytes> body = std::nullopt) {
    return http_->send(method, path, std::move(body), auth);
  }
  static Key32 secret(uint8_t b) {
    Key32 k;
    k.fill(b);
    return k;
  }
  static std::string key_auth(const char* scheme, const Key32& k) {
    return std::string(scheme) + " " + hex_encode(k);
  }

  Identity alice_{1, "alice"};
  Identity owner_{2, "owner"};
  Key32 alice_token_{};
  Key32 owner_token_{};
  std::unique_ptr<TestRelay> relay_;
  std::unique_ptr<Http> http_;
};

TEST_F(GroupsTest, StreamEpochsAndFirstCommitWins) {
  const Key32 post0 = secret(0x10), read0 = secret(0x11);
  const Key32 post1 = secret(0x20), read1 = secret(0x21);
  relay::GroupTokens tokens{records::derive_bearer_token(post0), records::derive_bearer_token(read0)};
  Bytes body = tokens.to_versioned();
  ASSERT_EQ(body.size(), 65u);
  HttpReply r = with(bearer(alice_token_), "POST", "/v1/groups", body);
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body.size(), 17u);  // 01 and the 16-byte group id
  Id16 group;
  std::copy(r.body.begin() + 1, r.body.end(), group.begin());
  const std::string base = "/v1/groups/" + hex_encode(group);

  // A message under the post secret itself; its token is refused.
  r = with(key_auth("Bearer", post0), "POST", base + "/messages", Bytes{0xaa});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, (Bytes{0x01, static_cast<uint8_t>(r.body[1]), 0x00}));  // receipt: seq, epoch 0
  EXPECT_EQ(refusal_code(with(key_auth("Bearer", tokens.post_token), "POST", base + "/messages",
                              Bytes{1})),
            1);

  // The commit from epoch 0: 67 bytes with an empty commit message.
  relay::GroupCommit commit{0, records::derive_bearer_token(post1),
                            records::derive_bearer_token(read1), {}};
  Bytes commit_bytes = commit.to_versioned();
  ASSERT_EQ(commit_bytes.size(), 67u);
  r = with(key_auth("Bearer", post0), "POST", base + "/commit", commit_bytes);
  ASSERT_EQ(r.status, 200);
  auto receipt = relay::GroupPostReceipt::from_versioned(r.body);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->second, 1u);

  // A second commit from epoch 0 is stale, with either key it may hold.
  relay::GroupCommit rival{0, records::derive_bearer_token(secret(0x30)),
                           records::derive_bearer_token(secret(0x31)), Bytes{1}};
  r = with(key_auth("Bearer", post0), "POST", base + "/commit", rival.to_versioned());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(refusal_code(r), 3);
  r = with(key_auth("Bearer", post1), "POST", base + "/commit", rival.to_versioned());
  EXPECT_EQ(refusal_code(r), 3);
  EXPECT_EQ(refusal_code(with(key_auth("Bearer", secret(0x77)), "POST", base + "/commit",
                              rival.to_versioned())),
            1);

  // Posting needs the current epoch's key now.
  EXPECT_EQ(refusal_code(with(key_auth("Bearer", post0), "POST", base + "/messages", Bytes{1})), 1);
  EXPECT_EQ(with(key_auth("Bearer", post1), "POST", base + "/messages", Bytes{0xbb}).status, 200);

  // Both read keys read the whole stream; the page is 01, count, items.
  for (const Key32& read : {read0, read1}) {
    r = with(key_auth("Bearer", read), "GET", base + "/messages?after=0");
    ASSERT_EQ(r.status, 200);
    auto page = relay::GroupStreamPage::from_versioned(r.body);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->items.size(), 3u);
    EXPECT_FALSE(page->items[0].commit);
    EXPECT_TRUE(page->items[1].commit);
    EXPECT_EQ(page->items[1].epoch, 0u);
    EXPECT_EQ(page->items[2].epoch, 1u);
    EXPECT_EQ(page->items[2].message, Bytes{0xbb});
    // The commit item's bytes: seq, epoch 00, commit 01, empty message 00.
    uint8_t s = static_cast<uint8_t>(page->items[1].sequence);
    Bytes item = {s, 0x00, 0x01, 0x00};
    EXPECT_NE(std::search(r.body.begin(), r.body.end(), item.begin(), item.end()), r.body.end());
  }
  EXPECT_EQ(refusal_code(with(key_auth("Bearer", post1), "GET", base + "/messages?after=0")), 1);
  EXPECT_EQ(with(key_auth("Bearer", read1), "GET", base + "/messages?after=18446744073709551615").body,
            (Bytes{0x01, 0x00}));
  EXPECT_EQ(refusal_code(with(key_auth("Bearer", read1), "GET",
                              "/v1/groups/" + std::string(32, '0') + "/messages?after=0")),
            2);
}

// Racing commits from one epoch on separate connections: exactly one wins.
TEST_F(GroupsTest, RacingCommitsOneWins) {
  const Key32 post0 = secret(0x10);
  relay::GroupTokens tokens{records::derive_bearer_token(post0), records::derive_bearer_token(secret(1))};
  HttpReply r = with(bearer(alice_token_), "POST", "/v1/groups", tokens.to_versioned());
  ASSERT_EQ(r.body.size(), 17u);
  const std::string path = "/v1/groups/" + hex_encode(Bytes(r.body.begin() + 1, r.body.end())) + "/commit";
  constexpr int kRacers = 6;
  std::vector<int> status(kRacers, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRacers; ++i) {
    threads.emplace_back([&, i] {
      relay::GroupCommit c{0, secret(static_cast<uint8_t>(0x40 + i)), secret(0x60), Bytes{1}};
      Http own(*relay_);
      status[i] = own.send("POST", path, c.to_versioned(), key_auth("Bearer", post0)).status;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(status.begin(), status.end(), 200), 1);
  EXPECT_EQ(std::count(status.begin(), status.end(), 409), kRacers - 1);
}

// A request handled and then answered otherwise: the commit is stored and
// takes the epoch, while its poster is told Conflict; once used up, the
// route answers for itself again.
TEST_F(GroupsTest, HandledThenAnsweredOtherwiseKeepsWhatWasStored) {
  const Key32 post0 = secret(0x10), read0 = secret(0x11);
  const Key32 post1 = secret(0x20);
  relay::GroupTokens tokens{records::derive_bearer_token(post0), records::derive_bearer_token(read0)};
  HttpReply r = with(bearer(alice_token_), "POST", "/v1/groups", tokens.to_versioned());
  ASSERT_EQ(r.body.size(), 17u);
  const std::string base = "/v1/groups/" + hex_encode(Bytes(r.body.begin() + 1, r.body.end()));

  const Bytes conflict = relay::encode_refusal(records::RelayErrorCode::kConflict, "stale");
  relay_->set_fault(RouteId::kPostGroupCommit, FaultMode::handled_then_status(409, conflict).for_times(1));
  relay::GroupCommit commit{0, records::derive_bearer_token(post1), records::derive_bearer_token(secret(0x21)),
                            Bytes{0x5c}};
  r = with(key_auth("Bearer", post0), "POST", base + "/commit", commit.to_versioned());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, conflict);

  r = with(key_auth("Bearer", read0), "GET", base + "/messages?after=0");
  ASSERT_EQ(r.status, 200);
  auto page = relay::GroupStreamPage::from_versioned(r.body);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 1u) << "stored all the same";
  EXPECT_TRUE(page->items[0].commit);
  EXPECT_EQ(page->items[0].message, Bytes{0x5c});
  EXPECT_EQ(with(key_auth("Bearer", post1), "POST", base + "/messages", Bytes{0xbb}).status, 200)
      << "the next epoch's key posts";

  // Used up: the same commit again meets the relay's own answer.
  r = with(key_auth("Bearer", post0), "POST", base + "/commit", commit.to_versioned());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(refusal_code(r), 3);
  EXPECT_NE(r.body, conflict);
}

TEST_F(GroupsTest, BlobLifecycle) {
  const Key32 blob_key = secret(0x55);
  relay::BlobCreate create{5, records::derive_bearer_token(blob_key), relay::BlobRetention::kDeleteAfterRead};
  HttpReply r = with(bearer(alice_token_), "POST", "/v1/blobs", create.to_versioned());
  ASSERT_EQ(r.status, 200);
  auto created = relay::BlobCreated::from_versioned(r.body);
  ASSERT_TRUE(created);
  const std::string base = "/v1/blobs/" + hex_encode(created->blob_id);

  // Only the uploader stores chunks; more than announced is refused.
  EXPECT_EQ(refusal_code(with(bearer(owner_token_), "PUT", base + "/chunks/0", Bytes{1})), 1);
  r = with(bearer(alice_token_), "PUT", base + "/chunks/0", Bytes{1, 2, 3});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(refusal_code(with(bearer(alice_token_), "PUT", base + "/chunks/1", Bytes(3, 0))), 11);
  // Not readable before it is finished, and not finished while short.
  EXPECT_EQ(refusal_code(with(key_auth("Blob", blob_key), "GET", base + "/chunks/0")), 2);
  EXPECT_EQ(refusal_code(with(bearer(alice_token_), "POST", base + "/finish")), 0);
  EXPECT_TRUE(with(bearer(alice_token_), "PUT", base + "/chunks/1", Bytes{4, 5}).body.empty());
  r = with(bearer(alice_token_), "POST", base + "/finish");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(refusal_code(with(bearer(alice_token_), "PUT", base + "/chunks/2", Bytes{})), 3);

  // Readers present the key itself under "Blob".
  EXPECT_EQ(with(key_auth("Blob", blob_key), "GET", base + "/chunks/1").body, (Bytes{4, 5}));
  EXPECT_EQ(refusal_code(with(key_auth("Blob", create.key_token), "GET", base + "/chunks/0")), 1);
  EXPECT_EQ(refusal_code(with(bearer(blob_key), "GET", base + "/chunks/0")), 1);
  EXPECT_EQ(refusal_code(with(key_auth("Blob", blob_key), "GET", base + "/chunks/9")), 2);

  // Deleting by key, then it is gone.
  r = with(key_auth("Blob", blob_key), "DELETE", base);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(relay_->requests(RouteId::kDeleteBlobByKey), 1u);
  EXPECT_EQ(refusal_code(with(key_auth("Blob", blob_key), "GET", base + "/chunks/0")), 2);

  // A kept blob, in the request's older layout as in the new one, is read
  // by its key but deleted only by its uploader: every reader holds the key.
  const relay::BlobCreate kept{2, create.key_token};
  Bytes older_layout{0x01, 0x02};
  older_layout.insert(older_layout.end(), create.key_token.begin(), create.key_token.end());
  for (const Bytes& body : {kept.to_versioned(), older_layout}) {
    r = with(bearer(alice_token_), "POST", "/v1/blobs", body);
    ASSERT_EQ(r.status, 200);
    const std::string path = "/v1/blobs/" + hex_encode(relay::BlobCreated::from_versioned(r.body)->blob_id);
    ASSERT_TRUE(with(bearer(alice_token_), "PUT", path + "/chunks/0", Bytes{7, 8}).body.empty());
    ASSERT_TRUE(with(bearer(alice_token_), "POST", path + "/finish").body.empty());
    EXPECT_EQ(refusal_code(with(key_auth("Blob", blob_key), "DELETE", path)), 1);
    EXPECT_EQ(with(key_auth("Blob", blob_key), "GET", path + "/chunks/0").body, (Bytes{7, 8}));
    EXPECT_TRUE(with(bearer(alice_token_), "DELETE", path).body.empty());
  }

  // A second blob deleted by its uploader's session.
  r = with(bearer(alice_token_), "POST", "/v1/blobs", create.to_versioned());
  const std::string other = "/v1/blobs/" + hex_encode(relay::BlobCreated::from_versioned(r.body)->blob_id);
  EXPECT_EQ(refusal_code(with(bearer(owner_token_), "DELETE", other)), 1);
  EXPECT_TRUE(with(bearer(alice_token_), "DELETE", other).body.empty());
  EXPECT_EQ(relay_->requests(RouteId::kDeleteBlob), 4u);

  // A chunk over 4 MiB is refused.
  relay::BlobCreate big{5u << 20, create.key_token};
  r = with(bearer(alice_token_), "POST", "/v1/blobs", big.to_versioned());
  const std::string bigp = "/v1/blobs/" + hex_encode(relay::BlobCreated::from_versioned(r.body)->blob_id);
  EXPECT_EQ(refusal_code(with(bearer(alice_token_), "PUT", bigp + "/chunks/0",
                              Bytes((4u << 20) + 1, 0))),
            11);

  // The announced size is capped at the sealed size of the largest upload.
  struct Case {
    uint64_t size;
    int code;  // -1: created
    const char* why;
  };
  const Case cases[] = {
      {relay::kMaxBlobBytes, -1, "the largest upload, sealed"},
      {relay::kMaxBlobBytes + 1, 11, "one byte more"},
      {UINT64_MAX, 11, "the largest count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    relay::BlobCreate announced{c.size, create.key_token};
    HttpReply reply = with(bearer(alice_token_), "POST", "/v1/blobs", announced.to_versioned());
    if (c.code < 0) {
      EXPECT_TRUE(relay::BlobCreated::from_versioned(reply.body).has_value());
    } else {
      EXPECT_EQ(refusal_code(reply), c.code);
    }
  }
}

TEST_F(GroupsTest, LinkMailboxSides) {
  const std::string link = "/v1/link/" + std::string(32, 'c');
  HttpReply r = http_->send("PUT", link + "/b", Bytes{0xaa});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(http_->get(link + "/a?after=0").body, (Bytes{0x01, 0x00}));
  // A page of one message with sequence 1 and body AA: 01 01 01 01 AA.
  EXPECT_EQ(http_->get(link + "/b?after=0").body, (Bytes{0x01, 0x01, 0x01, 0x01, 0xaa}));
  EXPECT_EQ(http_->get(link + "/b?after=1").body, (Bytes{0x01, 0x00}));
  // Every lane counts from 1 on its own: another link's lane, and the other
  // lane of this one.
  const std::string other = "/v1/link/" + std::string(32, 'd');
  EXPECT_EQ(http_->send("PUT", other + "/b", Bytes{0xbb}).status, 200);
  EXPECT_EQ(http_->send("PUT", link + "/a", Bytes{0xcc}).status, 200);
  EXPECT_EQ(http_->send("PUT", link + "/b", Bytes{0xdd}).status, 200);
  EXPECT_EQ(http_->get(other + "/b?after=0").body, (Bytes{0x01, 0x01, 0x01, 0x01, 0xbb}));
  EXPECT_EQ(http_->get(link + "/a?after=0").body, (Bytes{0x01, 0x01, 0x01, 0x01, 0xcc}));
  EXPECT_EQ(http_->get(link + "/b?after=1").body, (Bytes{0x01, 0x01, 0x02, 0x01, 0xdd}));
  EXPECT_EQ(refusal_code(http_->send("PUT", link + "/c", Bytes{1})), 0);
  EXPECT_EQ(refusal_code(http_->send("PUT", "/v1/link/xyz/a", Bytes{1})), 0);
  for (const auto& rec : relay_->recorded_requests()) {
    if (rec.route == RouteId::kPutLinkMessage || rec.route == RouteId::kGetLinkMessages) {
      EXPECT_FALSE(rec.authorization.has_value());
    }
  }
}

TEST_F(GroupsTest, GifSearchAndMedia) {
  HttpReply r = with(bearer(alice_token_), "GET", "/api/gifs/search?q=cat&limit=20");
  ASSERT_EQ(r.status, 200);
  auto results = relay::decode_gif_results(r.body);
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ((*results)[0].id, "gif-cat");
  EXPECT_EQ((*results)[0].media, "/api/gifs/media/bb00");
  r = with(bearer(alice_token_), "GET", "/api/gifs/search?q=&limit=2");
  EXPECT_EQ(relay::decode_gif_results(r.body)->size(), 2u);
  EXPECT_EQ(refusal_code(http_->get("/api/gifs/search?q=cat&limit=20")), 1);
  EXPECT_EQ(refusal_code(with(bearer(alice_token_), "GET", "/api/gifs/search?q=cat")), 0);

  EXPECT_EQ(S(http_->get("/api/gifs/media/bb00").body), "GIF89a media cat");
  EXPECT_EQ(S(http_->get("/api/gifs/media/aa01").body), "GIF89a preview dog");
  EXPECT_EQ(refusal_code(http_->get("/api/gifs/media/BB00")), 0);
  EXPECT_EQ(refusal_code(http_->get("/api/gifs/media/ffff")), 2);

  CannedGif g;
  g.id = "x";
  g.preview_id = "01";
  g.media_id = "02";
  g.media_bytes = Bytes{7};
  relay_->set_gifs({g});
  EXPECT_EQ(http_->get("/api/gifs/media/02").body, Bytes{7});
}

TEST_F(GroupsTest, NonOwnersAreRefusedAndChangeNothing) {
  // The owner posts an announcement first, so that a clearing would show.
  ASSERT_EQ(with(bearer(owner_token_), "PUT", "/v1/admin/announcement", Bytes{0x01, 0x02, 'h', 'i', 0x00}).status,
            200);
  const Bytes info_before = http_->get("/v2/info").body;
  struct Case {
    const char* method;
    const char* path;
    std::optional<Bytes> body;
  };
  const Case routes[] = {
      {"GET", "/v1/admin/stats", std::nullopt},
      {"GET", "/v1/admin/suspended", std::nullopt},
      {"POST", "/v1/admin/suspend", Bytes{0x01, 0x05, 'o', 'w', 'n', 'e', 'r', 0x01}},
      {"PUT", "/v1/admin/announcement", Bytes{0x01, 0x03, 'b', 'y', 'e', 0x01}},
      {"DELETE", "/v1/admin/announcement", std::nullopt},
  };
  for (const Case& c : routes) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // Signed in, but not the owner: 403 with code 10, never Unauthorized,
    // which would send the client to authenticate again for nothing.
    HttpReply r = with(bearer(alice_token_), c.method, c.path, c.body);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(refusal_code(r), 10);
    // Not signed in at all stays Unauthorized.
    r = http_->send(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(refusal_code(r), 1);
    r = with(bearer(secret(0x77)), c.method, c.path, c.body);
    EXPECT_EQ(refusal_code(r), 1);
  }
  // A body that does not decode is still the owner refusal: who asks is
  // judged before what is asked.
  EXPECT_EQ(refusal_code(with(bearer(alice_token_), "POST", "/v1/admin/suspend", Bytes{0x07})), 10);
  EXPECT_EQ(with(bearer(owner_token_), "GET", "/v1/admin/suspended").body, (Bytes{0x01, 0x00}));
  EXPECT_EQ(http_->get("/v2/info").body, info_before);
}

// The owner named by username is the identity that held the name when the
// relay first saw it: a rename that frees the name hands nothing over.
TEST_F(GroupsTest, OwnerByUsernameStaysWithTheFirstHolder) {
  EXPECT_EQ(with(bearer(owner_token_), "GET", "/v1/admin/stats").status, 200);
  ASSERT_EQ(with(bearer(owner_token_), "PUT", "/v1/username", owner_.card("Owner", "formerowner").to_versioned()).status,
            200);
  Identity taker{3, "owner"};
  const Key32 taker_token = taker.sign_in(*http_, *relay_);
  HttpReply r = with(bearer(taker_token), "GET", "/v1/admin/stats");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(refusal_code(r), 10);
  EXPECT_EQ(with(bearer(owner_token_), "GET", "/v1/admin/stats").status, 200) << "the renamed owner stays owner";
}

TEST(Owner, SettingNamesAKeyAUsernameOrNobody) {
  const std::string key_hex = std::string(62, 'A') + "0f";
  std::array<uint8_t, 32> key{};
  key.fill(0xaa);
  key[31] = 0x0f;
  struct Case {
    const char* why;
    std::string text;
    std::optional<std::array<uint8_t, 32>> key;
    std::optional<std::string> username;
  };
  const Case cases[] = {
      {"64 hex digits, either case: a key", key_hex, key, std::nullopt},
      {"63 digits: a username", key_hex.substr(1), std::nullopt, key_hex.substr(1)},
      {"65 digits: a username", key_hex + "0", std::nullopt, key_hex + "0"},
      {"64 characters, one not hex", std::string(63, 'a') + "g", std::nullopt, std::string(63, 'a') + "g"},
      {"a name", "Boss", std::nullopt, "Boss"},
      {"empty: nobody", "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Options o;
    o.owner_username = "before";  // replaced whatever the text says
    apply_owner_setting(o, c.text);
    EXPECT_EQ(o.owner_key, c.key);
    EXPECT_EQ(o.owner_username, c.username);
  }
}

TEST_F(GroupsTest, AdministrationByTheOwner) {
  HttpReply r = with(bearer(owner_token_), "GET", "/v1/admin/stats");
  ASSERT_EQ(r.status, 200);
  auto stats = relay::AdminStats::from_versioned(r.body);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->signed_in_now, 2u);
  EXPECT_EQ(stats->suspended, 0u);
  EXPECT_FALSE(stats->owner_pinned);
  EXPECT_FALSE(stats->sfu_addr);

  // Suspending "alice" (01 05 alice 01): her session ends and she cannot
  // sign in again; the list shows her; lifting it lets her back.
  Bytes suspend = {0x01, 0x05, 'a', 'l', 'i', 'c', 'e', 0x01};
  r = with(bearer(owner_token_), "POST", "/v1/admin/suspend", suspend);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(refusal_code(with(bearer(alice_token_), "GET", "/v1/me")), 1);
  r = http_->send("POST", "/v1/auth/challenge",
                  relay::AuthChallengeRequest{alice_.id(), alice_.device}.to_versioned());
  EXPECT_EQ(refusal_code(r), 17);
  Bytes want = {0x01, 0x01};
  want.insert(want.end(), alice_.id().begin(), alice_.id().end());
  want.insert(want.end(), {0x01, 0x05, 'a', 'l', 'i', 'c', 'e'});
  EXPECT_EQ(with(bearer(owner_token_), "GET", "/v1/admin/suspended").body, want);
  EXPECT_EQ(refusal_code(with(bearer(owner_token_), "POST", "/v1/admin/suspend",
                              Bytes{0x01, 0x03, 'z', 'z', 'z', 0x01})),
            2);
  suspend.back() = 0x00;
  with(bearer(owner_token_), "POST", "/v1/admin/suspend", suspend);
  EXPECT_EQ(with(bearer(owner_token_), "GET", "/v1/admin/suspended").body, (Bytes{0x01, 0x00}));
  alice_.sign_in(*http_, *relay_, false);

  // The announcement "hi" at level warning: 01 02 68 69 01; the reply is the
  // Announcement with its id and time, and /v2/info carries it.
  r = with(bearer(owner_token_), "PUT", "/v1/admin/announcement", Bytes{0x01, 0x02, 'h', 'i', 0x01});
  ASSERT_EQ(r.status, 200);
  auto a = relay::Announcement::from_versioned(r.body);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, 1u);
  EXPECT_EQ(a->text, "hi");
  EXPECT_EQ(a->level, relay::AnnouncementLevel::kWarning);
  auto info = relay::decode_relay_info_v2(http_->get("/v2/info").body);
  ASSERT_TRUE(info);
  ASSERT_TRUE(info->body.announcement);
  EXPECT_EQ(*info->body.announcement, *a);
  EXPECT_TRUE(relay::verify_relay_info_v2(*info, relay_->relay_id()));
  EXPECT_EQ(refusal_code(with(bearer(owner_token_), "PUT", "/v1/admin/announcement",
                              Bytes{0x01, 0x02, '\t', 'x', 0x00})),
            0);
  r = with(bearer(owner_token_), "DELETE", "/v1/admin/announcement");
  EXPECT_TRUE(r.body.empty());
  EXPECT_FALSE(relay::decode_relay_info_v2(http_->get("/v2/info").body)->body.announcement);
}

// The owner cannot suspend their own identity, whether the owner setting
// names them by username (in another case here) or by key: the refusal is
// InvalidRequest, nothing is suspended and their session goes on.
TEST_F(GroupsTest, OwnerCannotSuspendTheirOwnAccount) {
  const Bytes own = {0x01, 0x05, 'O', 'W', 'N', 'E', 'R', 0x01};
  HttpReply r = with(bearer(owner_token_), "POST", "/v1/admin/suspend", own);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(refusal_code(r), 0);
  EXPECT_EQ(with(bearer(owner_token_), "GET", "/v1/admin/suspended").body, (Bytes{0x01, 0x00}));
  EXPECT_EQ(with(bearer(owner_token_), "GET", "/v1/me").status, 200);
  // Lifting names the same account and is refused the same way.
  Bytes lift = own;
  lift.back() = 0x00;
  EXPECT_EQ(refusal_code(with(bearer(owner_token_), "POST", "/v1/admin/suspend", lift)), 0);
}

TEST(Owner, PinnedByKey) {
  Identity boss(7, "boss");
  Options o;
  o.owner_key = boss.id();
  auto relay = start_relay(o);
  ASSERT_TRUE(relay);
  Http http(*relay);
  Key32 token = boss.sign_in(http, *relay);
  auto stats = relay::AdminStats::from_versioned(http.get("/v1/admin/stats", bearer(token)).body);
  ASSERT_TRUE(stats);
  EXPECT_TRUE(stats->owner_pinned);
  EXPECT_EQ(stats->accounts, 0u);
  const Bytes own = {0x01, 0x04, 'b', 'o', 's', 's', 0x01};
  EXPECT_EQ(refusal_code(http.send("POST", "/v1/admin/suspend", own, bearer(token))), 0);
  EXPECT_EQ(http.get("/v1/me", bearer(token)).status, 200);
}

}  // namespace
}  // namespace orv::test_relay
