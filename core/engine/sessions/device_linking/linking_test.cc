// Device linking between engines through the test relay over HTTP: the whole
// link between a signed-in engine and a new one, and each end against a
// scripted peer that follows the protocol but sends what a case needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "core/crypto/random.h"
#include "core/engine/state/devices/device_ops.h"
#include "core/engine/sessions/lifecycle/lifecycle.h"
#include "core/engine/state/friends/friend_store.h"
#include "core/engine/sessions/device_linking/link_journal.h"
#include "core/engine/sessions/device_linking/link_proofs.h"
#include "core/engine/sessions/device_linking/link_slot.h"
#include "core/engine/sessions/device_linking/linking_existing.h"
#include "core/engine/sessions/device_linking/linking_new.h"
#include "core/engine/hub/relay_session/relay_session.h"
#include "core/engine/testing/killing_relay.h"
#include "core/engine/testing/link_fixture.h"
#include "core/identity/device_records.h"
#include "core/linking/frames.h"
#include "core/linking/handshake.h"
#include "core/linking/pairing.h"
#include "core/storage/vault.h"

namespace orv::engine {
namespace {

using linking::LinkFrame;
using linking::LinkFrameKind;
using linking::LinkRole;
using test_relay::RouteId;
using testing::Device;
using testing::LinkWorld;
using testing::clock_timing;
using testing::fast_timing;
using testing::files_in;

const char kPassword[] = "correct horse";

// Completion runs complete_device_link on a thread of its own.
class Completion {
 public:
  Completion(Engine& engine, LinkTiming timing)
      : timing_(std::move(timing)), thread_([this, &engine] {
          result_ = complete_device_link(engine, timing_);
          finished_.store(true);
        }) {}
  ~Completion() {
    if (thread_.joinable()) thread_.join();
  }
  EngineResult<void> result() {
    thread_.join();
    return result_;
  }
  // finished: complete_device_link has returned.
  bool finished() const { return finished_.load(); }

 private:
  LinkTiming timing_;
  EngineResult<void> result_ = Err(EngineError::internal());
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

std::string code_of(const PairingOffer& offer) { return std::string(offer.code.text()); }

// wait_until_taken returns once complete_device_link has taken the code out
// of the slot (it then reacts to resets only through its signal).
void wait_until_taken(Engine& engine) {
  while (engine.link_slot().has_pending()) std::this_thread::yield();
}

Key32 identity_key_of(Engine& engine) {
  SessionGuard guard = engine.lock_session();
  return (*engine.unlocked_session(guard))->identity().keys.identity_key();
}

template <typename F>
auto with_session(Engine& engine, F&& f) {
  SessionGuard guard = engine.lock_session();
  return f(**engine.unlocked_session(guard));
}

std::vector<Id16> relay_active(Device& d, const Key32& identity) {
  auto list = d.relay->get_device_list({}, identity);
  if (!list || !*list) return {};
  return (*list)->body.active;
}

TEST(DeviceLinkTest, TwoEnginesLinkAndTheNewDeviceStandsOnItsOwn) {
  LinkWorld w;
  auto a = w.signed_in({0, 1});
  // Identity 0 has a friend and a trust book; both must arrive.
  records::FriendEntry bob;
  bob.username = "bob";
  bob.state = records::FriendshipState::kFriends;
  bob.time_ms = 99;
  Key32 bob_key{};
  bob_key.fill(0xb0);
  const Key32 main_key = identity_key_of(*a->engine);
  // A real book: the new device reads it as its own (one that does not
  // decode would be damage there, and go).
  trust::TrustBook asked;
  asked.owner = main_key;
  asked.peers[bob_key] = trust::TrustEntry{trust::TrustState::kOutgoingPending, std::nullopt, std::nullopt, true, false};
  const Bytes book = trust::encode_trust_book(asked);
  with_session(*a->engine, [&](UnlockedSession& s) {
    ASSERT_TRUE(put_friend(*s.identity().store, from_stored_entry(bob_key, bob)).has_value());
    ASSERT_TRUE(s.identity().store->kv_put(kTrustNamespace, as_bytes(kTrustBookKey), book).has_value());
  });

  // The shown expiry is on the engine's clock (a test clock here, years
  // away from the system's), as every expiry check is.
  const uint64_t before = w.clock->now_unix_ms();
  auto offer = start_device_link(*a->engine, {1, 0, 1});
  ASSERT_TRUE(offer.has_value()) << offer.error().display();
  EXPECT_EQ(offer->expires_at_ms, before + 120'000);
  const std::string code = code_of(*offer);
  EXPECT_EQ(code.size(), 64u);
  EXPECT_TRUE(code.back() == '0' || code.back() == 'G');

  Completion completion(*a->engine, fast_timing());
  auto b = w.device();
  // An earlier account left a seed file (which would make this installation
  // read as a main device) and an identity's state behind.
  std::filesystem::create_directories(b->engine->config().data_dir);
  for (const char* leftover : {"vault.key.seed", "identity-2.state"}) {
    ASSERT_TRUE(fs::write_file_atomic(fs::PosixFileSystem::instance(),
                                      b->engine->config().data_dir + "/" + leftover, Bytes(72, 0x0f)));
  }
  // Typed in lower case with spaces: it still reads.
  std::string typed = code;
  std::transform(typed.begin(), typed.end(), typed.begin(), [](char c) { return c == '-' ? ' ' : std::tolower(c); });
  auto info = link_device(*b->engine, typed, kPassword, fast_timing());
  ASSERT_TRUE(info.has_value()) << info.error().display();
  auto done = completion.result();
  ASSERT_TRUE(done.has_value()) << done.error().display();

  // The new device is unlocked as a linked device of the same account, with
  // the lowest index active, and no seed-wrapped key on disk.
  EXPECT_EQ(info->identity, main_key);
  EXPECT_EQ(info->username, "alice");
  EXPECT_TRUE(info->online);
  const EngineState state = b->engine->state();
  ASSERT_TRUE(std::holds_alternative<Unlocked>(state.status));
  EXPECT_TRUE(state.linked_device);
  const std::vector<std::string> files = files_in(b->engine->config().data_dir);
  for (const char* want : {"vault.bin", "device-0.bin", "device-1.bin", "identity-0.db", "identity-1.db",
                           "identity-0.state", "identity-1.state"}) {
    EXPECT_NE(std::find(files.begin(), files.end(), want), files.end()) << want;
  }
  EXPECT_EQ(std::find(files.begin(), files.end(), "vault.key.seed"), files.end());
  EXPECT_EQ(std::find(files.begin(), files.end(), "identity-2.state"), files.end());

  Id16 burner_device{};
  with_session(*b->engine, [&](UnlockedSession& s) {
    EXPECT_TRUE(s.linked_device());
    EXPECT_EQ(s.vault_record().identity_indexes, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(s.vault_record().account_name, "alice");
    EXPECT_EQ(s.identity().index, 0u);
    EXPECT_NE(s.identity().device_id, (Id16{0xa0, 0x01}));
    burner_device = identity::identity_device_id(s.vault_key(), s.vault_record().device_id, 1);
    auto carried = collect_friends_and_trust_book(*s.identity().store);
    ASSERT_TRUE(carried.has_value());
    ASSERT_EQ(carried->friends.size(), 1u);
    EXPECT_EQ(carried->friends[0].identity, bob_key);
    EXPECT_EQ(to_stored_entry(carried->friends[0]), bob);
    EXPECT_EQ(carried->trust_book, book);
    // It authenticates as itself: a fresh token of its own works.
    auto token = b->engine->session_cache().relay_session_token({}, s.identity().keys, s.identity().device_id, true);
    ASSERT_TRUE(token.has_value()) << relay::to_string(token.error());
    auto me = b->relay->get_me({}, relay::KeyRef(token->span()));
    ASSERT_TRUE(me.has_value()) << relay::to_string(me.error());
  });

  // Both identities' lists carry the new device, next to the old one.
  auto listed = list_devices(*b->engine);
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, (Id16{0xa0, 0x01}));
  // The new device dates its own row from its joining; when the old one
  // joined it cannot know.
  EXPECT_EQ((*listed)[1], (DeviceView{info->device, true, false, (*listed)[1].added_at_ms}));
  EXPECT_TRUE((*listed)[1].added_at_ms.has_value());
  EXPECT_FALSE((*listed)[0].added_at_ms.has_value());
  auto seen_by_a = list_devices(*a->engine);
  ASSERT_TRUE(seen_by_a.has_value());
  EXPECT_EQ(seen_by_a->size(), 2u);
  if (seen_by_a->size() == 2u) {
    EXPECT_TRUE((*seen_by_a)[1].added_at_ms.has_value()) << "the old device saw it join";
  }
  identity::IdentityKeys burner = *identity::derive_identity_keys(*identity::derive_identity_seed(a->seed, 1));
  const std::vector<Id16> burner_list = relay_active(*a, burner.identity_key());
  EXPECT_NE(std::find(burner_list.begin(), burner_list.end(), burner_device), burner_list.end());
  // The existing device keeps its active identity.
  EXPECT_EQ(identity_key_of(*a->engine), main_key);

  // The code served one device: a third one finds it used.
  auto c = w.device();
  auto again = link_device(*c->engine, code, kPassword, fast_timing());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), EngineError::link_failed());
  EXPECT_TRUE(files_in(c->engine->config().data_dir).empty());

  // The linked device may offer a code too, for what it holds, from the
  // seeds in its vault.
  auto from_b = start_device_link(*b->engine, {0});
  ASSERT_TRUE(from_b.has_value()) << from_b.error().display();
  Completion by_b(*b->engine, fast_timing());
  auto third = link_device(*c->engine, code_of(*from_b), kPassword, fast_timing());
  ASSERT_TRUE(third.has_value()) << third.error().display();
  ASSERT_TRUE(by_b.result().has_value());
  EXPECT_EQ(third->identity, main_key);
  auto three = list_devices(*a->engine);
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->size(), 3u);
}

TEST(DeviceLinkTest, NewDeviceChecksBeforeTouchingTheRelay) {
  LinkWorld w;
  auto a = w.signed_in();
  const std::string good = std::string(linking::format_pairing_code(*linking::new_pairing_secret()).text());
  std::string with_u = good;
  with_u[0] = 'U';
  struct Case {
    const char* why;
    Engine* engine;
    std::string code;
    std::string password;
    EngineError want;
  };
  auto b = w.device();
  const Case cases[] = {
      {"a U in the code", b->engine.get(), with_u, kPassword, EngineError::invalid_input("pairing code")},
      {"51 symbols", b->engine.get(), good.substr(0, 63), kPassword, EngineError::invalid_input("pairing code")},
      {"7 characters of password", b->engine.get(), good, "1234567", EngineError::invalid_input("password")},
      {"1,025 bytes of password", b->engine.get(), good, std::string(1025, 'p'),
       EngineError::invalid_input("password")},
      {"a vault already here", a->engine.get(), good, kPassword, EngineError::vault_exists()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const uint64_t info_before = w.requests(RouteId::kGetInfoV2);
    auto r = link_device(*c.engine, c.code, c.password, fast_timing());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(w.requests(RouteId::kGetInfoV2), info_before) << "nothing was sent";
    EXPECT_EQ(w.requests(RouteId::kGetLinkMessages), 0u);
  }

  // A code whose mailbox holds nothing fails at once, without waiting.
  auto r = link_device(*b->engine, good, kPassword, clock_timing(*w.clock, 1'000'000));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EngineError::link_failed());
  EXPECT_EQ(w.requests(RouteId::kGetLinkMessages), 1u);
  EXPECT_TRUE(files_in(b->engine->config().data_dir).empty());
}

TEST(DeviceLinkTest, CodesExpireByTheEngineClock) {
  LinkWorld w;
  auto a = w.signed_in();
  auto b = w.device();

  // The new device refuses an announcement older than 120 s before it
  // writes anything.
  auto offer = start_device_link(*a->engine, {0});
  ASSERT_TRUE(offer.has_value());
  w.clock->advance(120'001);
  const uint64_t puts = w.requests(RouteId::kPutLinkMessage);
  auto late = link_device(*b->engine, code_of(*offer), kPassword, fast_timing());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), EngineError::link_expired());
  EXPECT_EQ(w.requests(RouteId::kPutLinkMessage), puts) << "no first handshake message";

  // The existing device refuses to wait on an old code at all.
  const uint64_t reads = w.requests(RouteId::kGetLinkMessages);
  auto stale = complete_device_link(*a->engine, fast_timing());
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), EngineError::link_expired());
  EXPECT_EQ(w.requests(RouteId::kGetLinkMessages), reads);
  auto none = complete_device_link(*a->engine, fast_timing());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), EngineError::link_failed()) << "the code was used up by the attempt";

  // Waiting with nobody coming: empty reads back off from 20 ms and the
  // code expires once 120 s have passed since it was made.
  offer = start_device_link(*a->engine, {0});
  ASSERT_TRUE(offer.has_value());
  std::vector<uint32_t> delays;
  auto waited = complete_device_link(*a->engine, clock_timing(*w.clock, 30'000, &delays));
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error(), EngineError::link_expired());
  EXPECT_EQ(delays, (std::vector<uint32_t>{20, 40, 80, 160, 320}));
}

TEST(DeviceLinkTest, ResetsEndAWaitWithTheirOutcome) {
  struct Case {
    const char* why;
    std::function<void(Engine&)> reset;
    EngineError want;
  };
  const Case cases[] = {
      {"cancel", [](Engine& e) { cancel_device_link(e); }, EngineError::link_expired()},
      {"a new code", [](Engine& e) { ASSERT_TRUE(start_device_link(e, {0}).has_value()); },
       EngineError::link_expired()},
      {"a lock",
       [](Engine& e) { lock_engine(e); },
       EngineError::locked()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    LinkWorld w;
    auto a = w.signed_in();
    ASSERT_TRUE(start_device_link(*a->engine, {0}).has_value());
    // Real timed waits: the reset must wake the waiter, not a timer.
    Completion completion(*a->engine, LinkTiming{});
    wait_until_taken(*a->engine);
    c.reset(*a->engine);
    auto r = completion.result();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST(DeviceLinkTest, StartChecksTheIdentitiesAndVoidsTheOldCodeFirst) {
  LinkWorld w;
  auto a = w.signed_in({0});
  auto twice = start_device_link(*a->engine, {0, 0});
  ASSERT_TRUE(twice.has_value()) << "repeats are dropped";
  EXPECT_TRUE(a->engine->link_slot().has_pending());
  for (std::vector<uint32_t> bad : {std::vector<uint32_t>{}, std::vector<uint32_t>{0, 2}}) {
    auto r = start_device_link(*a->engine, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), EngineError::invalid_input("identities"));
    EXPECT_FALSE(a->engine->link_slot().has_pending()) << "the earlier code is void all the same";
  }
  auto none = complete_device_link(*a->engine, fast_timing());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), EngineError::link_failed());

  auto locked = w.device();
  auto r = start_device_link(*locked->engine, {0});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EngineError::no_vault());
}

// ---------------------------------------------------------------------------
// The new device against a scripted existing device that sends a crafted
// bundle.

SecretBuffer crafted_bundle(const std::vector<uint32_t>& indexes, const Key32& relay_id) {
  records::DeviceLinkBundle bundle;
  bundle.account_name = *records::AccountName::normalize("alice");
  bundle.relay_id = relay_id;
  for (uint32_t n : indexes) {
    records::LinkedIdentity id;
    id.index = n;
    id.seed = *crypto::random_secret<32>();
    id.username = *records::Username::parse("alice");
    bundle.identities.push_back(std::move(id));
  }
  return SecretBuffer(bundle.to_versioned());
}

TEST(DeviceLinkTest, CraftedBundlesFailAndWriteNothing) {
  LinkWorld w;
  const Key32 relay_id = w.server->relay_id();
  Key32 foreign = relay_id;
  foreign[0] ^= 0x01;
  struct Case {
    const char* why;
    std::vector<uint32_t> indexes;
    Key32 relay_id;
    EngineError want;
  };
  const Case cases[] = {
      {"no identity", {}, relay_id, EngineError::link_failed()},
      {"identity 1 twice", {1, 1}, relay_id, EngineError::link_failed()},
      {"identity 3", {0, 3}, relay_id, EngineError::link_failed()},
      {"another relay", {0}, foreign, EngineError::relay_untrusted()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto a = w.device();
    auto b = w.device();
    const linking::PairingSecret secret = *linking::new_pairing_secret();
    const linking::MailboxId mailbox = linking::link_mailbox_id(secret);
    const linking::LinkPsk psk = linking::link_psk(secret);
    const uint64_t created_at = w.clock->now_unix_ms();
    const LinkTiming timing = fast_timing();
    LinkMailbox lane(*a->engine, mailbox, LinkRole::kA, timing);
    ASSERT_TRUE(lane.put(linking::link_announce_record(psk, mailbox, created_at)).has_value());

    {
      SecretBuffer probe = crafted_bundle(c.indexes, c.relay_id);
      auto back = records::DeviceLinkBundle::from_versioned(probe.span());
      ASSERT_TRUE(back.has_value()) << "the crafted bundle decodes";
    }
    auto chunks = linking::take_link_bundle_chunks(crafted_bundle(c.indexes, c.relay_id).span());
    ASSERT_TRUE(chunks.has_value());
      auto [waiter, receiver] = make_link_channel();
    EngineResult<LinkExchange> exchange = Err(EngineError::internal());
    std::thread existing([&, chunks = std::move(chunks).value(), cancel = &receiver]() mutable {
      exchange = run_link_exchange(*a->engine, mailbox, psk, std::move(chunks), cancel, created_at, created_at,
                                   fast_timing());
    });
    auto r = link_device(*b->engine, std::string(linking::format_pairing_code(secret).text()), kPassword,
                         fast_timing());
    // The new device sends nothing after refusing; end the scripted wait.
    waiter.send(EngineError::link_expired());
    existing.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want);
    EXPECT_FALSE(exchange.has_value()) << "no proofs were sent";
    auto lane_b = lane.read_all(0);
    ASSERT_TRUE(lane_b.has_value());
    EXPECT_EQ(lane_b->size(), 1u) << "the new device got as far as the handshake, and no further";
    EXPECT_TRUE(files_in(b->engine->config().data_dir).empty());
    EXPECT_EQ(b->engine->state().status, EngineStatus(NoVault{}));
  }
}

// ---------------------------------------------------------------------------
// The existing device against a scripted new device.

struct ScriptedNewDevice {
  // device_id is the id the proofs name for every identity; junk_first and
  // junk_before_proofs put a message of random bytes on lane "b" before the
  // first handshake message and before the proofs.
  Id16 device_id{};
  bool junk_first = false;
  bool junk_before_proofs = false;
  // confirm: after a done frame, post the confirmation as a running new
  // device does.
  bool confirm = true;
};

// run_scripted plays the new device with b's relay and clock and returns the
// verdict frame's kind.
EngineResult<LinkFrameKind> run_scripted(Device& b, const std::string& code, const ScriptedNewDevice& s) {
  const linking::PairingSecret secret = *linking::parse_pairing_code(code);
  const linking::MailboxId mailbox = linking::link_mailbox_id(secret);
  const linking::LinkPsk psk = linking::link_psk(secret);
  const LinkTiming timing = fast_timing();
  LinkMailbox lane(*b.engine, mailbox, LinkRole::kB, timing);
  auto page = ORV_TRY(lane.read_all(0));
  if (page.size() != 1) return Err(EngineError::link_failed());
  const uint64_t created_at = *linking::check_link_announce(psk, mailbox, page[0].body);
  auto junk = [&](size_t n) -> EngineResult<void> {
    Bytes bytes(n);
    (void)crypto::random_fill(bytes);
    return lane.put(bytes);
  };
  if (s.junk_first) ORV_TRY(junk(48));
  auto init = *linking::link_handshake_initiator(psk);
  ORV_TRY(lane.put(init.first_message));
  lane.start_wait(created_at, b.engine->now_ms(), 1);
  const Bytes second = ORV_TRY(lane.next());
  auto link = linking::finish_link_handshake(init.state, second);
  if (!link) return Err(EngineError::link_failed());

  linking::LinkChunkAssembly assembly;
  SecretBuffer encoded;
  for (;;) {
    const Bytes m = ORV_TRY(lane.next());
    auto plain = linking::link_decrypt(link->transport, m);
    if (!plain) return Err(EngineError::link_failed());
    auto added = linking::add_link_bundle_chunk(assembly, plain->span());
    if (!added) return Err(EngineError::link_failed());
    if (*added) {
      encoded = std::move(**added);
      break;
    }
  }
  auto bundle = records::DeviceLinkBundle::from_versioned(encoded.span());
  if (!bundle) return Err(EngineError::link_failed());
  std::vector<LinkProof> proofs;
  for (const records::LinkedIdentity& id : bundle->identities) {
    auto keys = *identity::derive_identity_keys(id.seed);
    olm::Account account = *identity::new_olm_account();
    proofs.push_back(*prove_link_possession(id.index, account, keys, s.device_id, b.engine->now_ms(),
                                            link->handshake_hash));
  }
  if (s.junk_before_proofs) ORV_TRY(junk(64));
  const Bytes payload = encode_link_proofs(proofs);
  const SecretBuffer frame = linking::encode_link_frame(LinkFrame::proofs(payload));
  ORV_TRY(lane.put(*linking::link_encrypt(link->transport, frame.span())));
  const Bytes verdict = ORV_TRY(lane.next());
  auto plain = linking::link_decrypt(link->transport, verdict);
  if (!plain) return Err(EngineError::link_failed());
  auto decoded = linking::decode_link_frame(plain->span());
  if (!decoded) return Err(EngineError::link_failed());
  if (decoded->kind == LinkFrameKind::kDone && s.confirm) {
    ORV_TRY(lane.put(linking::link_confirm_tag(link->handshake_hash)));
  }
  return decoded->kind;
}

// late_timing waits a real millisecond between empty reads and, once late
// is set, also moves the test clock on by step_ms, so a wait that should
// end on time does so only after the test let it. Each empty read counts
// one in `reads` when given.
LinkTiming late_timing(TestClock& clock, const std::atomic<bool>& late, uint64_t step_ms = 10'000,
                       std::atomic<uint64_t>* reads = nullptr) {
  LinkTiming fast = fast_timing();
  LinkTiming t;
  t.sleep = [fast, &clock, &late, step_ms, reads](uint32_t delay, std::stop_token stop) {
    if (reads != nullptr) reads->fetch_add(1);
    fast.sleep(delay, stop);
    if (late.load()) clock.advance(step_ms);
  };
  return t;
}

TEST(DeviceLinkTest, ExistingDeviceJudgesTheNewDevicesIdAgainstItsList) {
  const Id16 own_device{0xa0, 0x01};
  const Id16 revoked{0x5e, 0x5e};
  const Id16 fresh{0xf2, 0xe5};
  struct Case {
    const char* why;
    ScriptedNewDevice script;
    bool revoke_first;
    LinkFrameKind verdict;
    bool linked;
    bool publishes;
    EngineError want = EngineError::link_failed();
  };
  const Case cases[] = {
      {"a fresh id, after junk in both places", {fresh, true, true}, false, LinkFrameKind::kDone, true, true},
      {"an id already active: accepted without publishing", {own_device}, false, LinkFrameKind::kDone, true, false},
      {"a revoked id: the failed frame", {revoked}, true, LinkFrameKind::kFailed, false, false},
      {"done, but the new device never says it runs: revoked again once the window is over",
       {fresh, false, false, false}, false, LinkFrameKind::kDone, false, true, EngineError::link_expired()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    LinkWorld w;
    auto a = w.signed_in();
    auto b = w.device();
    if (c.revoke_first) {
      // Only an active device can be revoked: the id joins the list first.
      auto joined = with_session(*a->engine, [&](UnlockedSession& s) {
        records::DeviceList list = s.identity().account.own_devices.value_or(records::DeviceList{});
        identity::add_own_device(list, revoked);
        return sync_own_device_list(*a->engine, s, list, {});
      });
      ASSERT_TRUE(joined.has_value()) << joined.error().display();
      ASSERT_TRUE(revoke_device(*a->engine, hex_encode(revoked)).has_value());
    }
    auto offer = start_device_link(*a->engine, {0});
    ASSERT_TRUE(offer.has_value());
    std::atomic<bool> late{false};
    Completion completion(*a->engine, late_timing(*w.clock, late));
    const uint64_t publications = w.requests(RouteId::kPutDeviceList);
    auto verdict = run_scripted(*b, code_of(*offer), c.script);
    late = true;
    auto done = completion.result();
    ASSERT_TRUE(verdict.has_value()) << verdict.error().display();
    EXPECT_EQ(*verdict, c.verdict);
    EXPECT_EQ(done.has_value(), c.linked);
    if (!c.linked) {
      EXPECT_EQ(done.error(), c.want);
    }
    EXPECT_EQ(w.requests(RouteId::kPutDeviceList) > publications, c.publishes);
    const std::vector<Id16> active = relay_active(*a, identity_key_of(*a->engine));
    EXPECT_EQ(std::find(active.begin(), active.end(), c.script.device_id) != active.end(), c.linked);
    EXPECT_FALSE(with_session(*a->engine, [&](UnlockedSession& s) { return load_link_journal(*a->engine, s); })
                     .value()
                     .has_value())
        << "the link record is gone once the link ended";
  }
}

TEST(DeviceLinkTest, ExistingDeviceSendsFailedWhenAnIdentityHasNoProof) {
  // Two proofs for two identities, but both for identity 1: identity 0 has
  // none, and the failed frame goes out.
  LinkWorld w;
  auto a = w.signed_in({0, 1});
  auto b = w.device();
  auto offer = start_device_link(*a->engine, {0, 1});
  ASSERT_TRUE(offer.has_value());
  Completion completion(*a->engine, fast_timing());

  const linking::PairingSecret secret = *linking::parse_pairing_code(code_of(*offer));
  const linking::MailboxId mailbox = linking::link_mailbox_id(secret);
  const linking::LinkPsk psk = linking::link_psk(secret);
  const LinkTiming timing = fast_timing();
  LinkMailbox lane(*b->engine, mailbox, LinkRole::kB, timing);
  const uint64_t created_at = *linking::check_link_announce(psk, mailbox, (*lane.read_all(0))[0].body);
  auto init = *linking::link_handshake_initiator(psk);
  ASSERT_TRUE(lane.put(init.first_message).has_value());
  lane.start_wait(created_at, w.clock->now_unix_ms(), 1);
  auto link = *linking::finish_link_handshake(init.state, *lane.next());
  linking::LinkChunkAssembly assembly;
  std::optional<SecretBuffer> whole;
  while (!whole) {
    auto plain = *linking::link_decrypt(link.transport, *lane.next());
    whole = *linking::add_link_bundle_chunk(assembly, plain.span());
  }
  auto bundle = *records::DeviceLinkBundle::from_versioned(whole->span());
  ASSERT_EQ(bundle.identities.size(), 2u);
  // Only the proof for identity 1, sent twice: the count matches but
  // identity 0 has none.
  auto keys = *identity::derive_identity_keys(bundle.identities[1].seed);
  olm::Account account = *identity::new_olm_account();
  LinkProof p = *prove_link_possession(1, account, keys, Id16{9}, 1, link.handshake_hash);
  const Bytes payload = encode_link_proofs({p, p});
  const SecretBuffer frame = linking::encode_link_frame(LinkFrame::proofs(payload));
  ASSERT_TRUE(lane.put(*linking::link_encrypt(link.transport, frame.span())).has_value());
  auto verdict = *linking::link_decrypt(link.transport, *lane.next());
  EXPECT_EQ(linking::decode_link_frame(verdict.span())->kind, LinkFrameKind::kFailed);
  auto done = completion.result();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), EngineError::link_failed());
}

TEST(DeviceLinkTest, LinkRecordLayout) {
  LinkJournal j;
  j.mailbox.fill(0x11);
  j.confirm.fill(0x22);
  j.confirm_by_ms = 0x0102030405060708ull;
  j.devices = {{0, Id16{0xc0}}, {2, Id16{0xc2}}};
  const Bytes bytes = encode_link_journal(j);
  // Version, mailbox, tag, confirm-by (little-endian), count, then entries.
  EXPECT_EQ(hex_encode(ByteView(bytes).subspan(0, 1)), "01");
  EXPECT_EQ(hex_encode(ByteView(bytes).subspan(49, 9)), "080706050403020102");
  EXPECT_EQ(hex_encode(ByteView(bytes).subspan(58, 4)), "00000000");
  EXPECT_EQ(bytes.size(), 58u + 2 * 20);
  EXPECT_EQ(decode_link_journal(bytes), j);

  struct Case {
    const char* why;
    std::function<void(Bytes&)> change;
  };
  const Case cases[] = {
      {"another version", [](Bytes& b) { b[0] = 2; }},
      {"a trailing byte", [](Bytes& b) { b.push_back(0); }},
      {"an entry cut short", [](Bytes& b) { b.pop_back(); }},
      {"a count the bytes do not hold", [](Bytes& b) { b[57] = 3; }},
      {"more entries than identities", [](Bytes& b) {
         b[57] = 4;
         b.resize(58 + 4 * 20);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Bytes changed = bytes;
    c.change(changed);
    EXPECT_FALSE(decode_link_journal(changed).has_value());
  }
}

TEST(DeviceLinkTest, JoinedLinkRecordLayout) {
  JoinedLink j;
  j.mailbox.fill(0x11);
  j.confirm.fill(0x22);
  const Bytes bytes = encode_joined_link(j);
  // Version, mailbox, tag; nothing follows.
  EXPECT_EQ(hex_encode(bytes), "01" + std::string(32, '1') + std::string(64, '2'));
  EXPECT_EQ(decode_joined_link(bytes), j);
  Bytes other_version = bytes;
  other_version[0] = 2;
  Bytes longer = bytes;
  longer.push_back(0);
  Bytes shorter = bytes;
  shorter.pop_back();
  for (const Bytes& changed : {other_version, longer, shorter}) {
    EXPECT_FALSE(decode_joined_link(changed).has_value());
  }
}

// ---------------------------------------------------------------------------
// A link that did not finish leaves no device in the account's list.

// KillAtListPut kills the process (through the killing relay under it) right
// after the relay took the next device-list PUT once armed: the relay holds
// the list naming the new device, and the answer never comes.
class KillAtListPut final : public testing::ForwardingRelay {
 public:
  explicit KillAtListPut(std::shared_ptr<testing::KillingRelay> killing)
      : ForwardingRelay(killing), killing_(std::move(killing)) {}
  void arm() { armed_.store(true); }
  relay::RelayResult<void> put_device_list(std::stop_token stop, relay::SessionRef session,
                                           const relay::SignedDeviceList& list) override {
    if (armed_.exchange(false)) killing_->arm(1);
    return inner_->put_device_list(stop, session, list);
  }

 private:
  std::shared_ptr<testing::KillingRelay> killing_;
  std::atomic<bool> armed_{false};
};

std::vector<Id16> sorted(std::vector<Id16> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(DeviceLinkTest, ALinkThatDidNotFinishLeavesNoDeviceInTheList) {
  struct Case {
    const char* why;
    bool kill;  // else the relay loses the PUT's reply and the process lives
    std::vector<uint32_t> identities = {0};
    uint32_t lost_put = 1;  // which device-list PUT of the link loses its reply
  };
  const Case cases[] = {
      {"the reply to the list naming the new device lost", false},
      {"the old device killed at that reply, then reopened from its files", true},
      {"two identities, the second list's reply lost: both lists are taken back", false, {0, 1}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    LinkWorld w;
    testing::TempDir left;
    const std::string left_dir = left.path() + "/engine";
    std::atomic<bool> dead{false};
    std::shared_ptr<KillAtListPut> killer;
    std::string a_dir;
    auto a = w.signed_in(c.identities, "alice", [&](std::shared_ptr<relay::RelayApi> inner) -> std::shared_ptr<relay::RelayApi> {
      auto killing = std::make_shared<testing::KillingRelay>(inner, [&] {
        // What a process killed here leaves on disk is its folder as it is.
        std::filesystem::copy(a_dir, left_dir, std::filesystem::copy_options::recursive);
        dead.store(true);
      });
      killer = std::make_shared<KillAtListPut>(killing);
      return killer;
    });
    a_dir = a->engine->config().data_dir;
    const Key32 identity = identity_key_of(*a->engine);
    const std::vector<Id16> before = relay_active(*a, identity);
    ASSERT_EQ(before.size(), 1u);
    const Key32 burner = identity::derive_identity_keys(*identity::derive_identity_seed(a->seed, 1))->identity_key();
    const std::vector<Id16> burner_before = relay_active(*a, burner);

    auto offer = start_device_link(*a->engine, c.identities);
    ASSERT_TRUE(offer.has_value()) << offer.error().display();
    if (c.kill) {
      killer->arm();
    } else {
      w.server->set_fault(RouteId::kPutDeviceList,
                          test_relay::FaultMode::dropped_connection().from_request(c.lost_put).for_times(1));
    }
    Completion completion(*a->engine, fast_timing());
    auto b = w.device();
    // The new device's waits run out on the clock once the old one is dead.
    auto linked = link_device(*b->engine, code_of(*offer), kPassword, late_timing(*w.clock, dead));
    auto completed = completion.result();
    ASSERT_FALSE(linked.has_value()) << "no done frame came";
    EXPECT_TRUE(files_in(b->engine->config().data_dir).empty()) << "the new device wiped itself";

    std::unique_ptr<Device> reopened;
    Device* old_device = a.get();
    if (c.kill) {
      ASSERT_TRUE(dead.load());
      EXPECT_EQ(linked.error(), EngineError::link_expired());
      // A restart: a new engine on the folder the dead one left.
      reopened = w.device();
      std::filesystem::copy(left_dir, reopened->engine->config().data_dir, std::filesystem::copy_options::recursive);
      auto unlocked = unlock_engine(*reopened->engine, as_bytes(std::string_view("password")));
      ASSERT_TRUE(unlocked.has_value()) << unlocked.error().display();
      old_device = reopened.get();
    } else {
      ASSERT_FALSE(completed.has_value());
      EXPECT_EQ(linked.error(), EngineError::link_failed()) << "the failed frame came";
    }
    Engine& old_engine = *old_device->engine;
    EXPECT_EQ(relay_active(*old_device, identity), before) << "no entry for a device that exists nowhere";
    EXPECT_EQ(relay_active(*old_device, burner), burner_before);
    auto listed = list_devices(old_engine);
    ASSERT_TRUE(listed.has_value()) << listed.error().display();
    EXPECT_EQ(listed->size(), 1u);
    EXPECT_FALSE(with_session(old_engine, [&](UnlockedSession& s) { return load_link_journal(old_engine, s); })
                     .value()
                     .has_value());

    // A relink works and adds one entry: the new device's.
    auto again = start_device_link(old_engine, c.identities);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    Completion relink(old_engine, fast_timing());
    auto d = w.device();
    auto joined = link_device(*d->engine, code_of(*again), kPassword, fast_timing());
    ASSERT_TRUE(joined.has_value()) << joined.error().display();
    auto relinked = relink.result();
    ASSERT_TRUE(relinked.has_value()) << relinked.error().display();
    std::vector<Id16> want = before;
    want.push_back(joined->device);
    EXPECT_EQ(sorted(relay_active(*old_device, identity)), sorted(want));
    if (c.identities.size() > 1) {
      EXPECT_EQ(relay_active(*old_device, burner).size(), burner_before.size() + 1);
    }
  }
}

// KillAfterDone kills the process, once armed, right after the relay took
// the first link message that follows a device-list PUT: the done frame.
class KillAfterDone final : public testing::ForwardingRelay {
 public:
  explicit KillAfterDone(std::shared_ptr<testing::KillingRelay> killing)
      : ForwardingRelay(killing), killing_(std::move(killing)) {}
  void arm() { armed_.store(true); }
  relay::RelayResult<void> put_device_list(std::stop_token stop, relay::SessionRef session,
                                           const relay::SignedDeviceList& list) override {
    if (armed_.load()) listed_.store(true);
    return inner_->put_device_list(stop, session, list);
  }
  relay::RelayResult<void> put_link_message(std::stop_token stop, const Id16& link, bool side,
                                            ByteView message) override {
    if (listed_.exchange(false)) killing_->arm(1);
    return inner_->put_link_message(stop, link, side, message);
  }

 private:
  std::shared_ptr<testing::KillingRelay> killing_;
  std::atomic<bool> armed_{false};
  std::atomic<bool> listed_{false};
};

TEST(DeviceLinkTest, ARestartAfterDoneKeepsAConfirmedDeviceAndTakesBackAnUnconfirmedOne) {
  struct Case {
    const char* why;
    bool confirmed;
  };
  const Case cases[] = {
      {"the new device runs and confirmed", true},
      {"the new device never confirmed, and the window is over", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    LinkWorld w;
    testing::TempDir left;
    const std::string left_dir = left.path() + "/engine";
    std::string a_dir;
    std::shared_ptr<KillAfterDone> killer;
    auto a = w.signed_in({0}, "alice", [&](std::shared_ptr<relay::RelayApi> inner) -> std::shared_ptr<relay::RelayApi> {
      killer = std::make_shared<KillAfterDone>(std::make_shared<testing::KillingRelay>(inner, [&] {
        std::filesystem::copy(a_dir, left_dir, std::filesystem::copy_options::recursive);
      }));
      return killer;
    });
    a_dir = a->engine->config().data_dir;
    const Key32 identity = identity_key_of(*a->engine);
    const std::vector<Id16> before = relay_active(*a, identity);
    auto offer = start_device_link(*a->engine, {0});
    ASSERT_TRUE(offer.has_value());
    killer->arm();
    Completion completion(*a->engine, fast_timing());
    auto b = w.device();
    const Id16 scripted_id{0xf2, 0xe5};
    Id16 new_device{};
    if (c.confirmed) {
      auto linked = link_device(*b->engine, code_of(*offer), kPassword, fast_timing());
      ASSERT_TRUE(linked.has_value()) << linked.error().display();
      new_device = linked->device;
    } else {
      auto verdict = run_scripted(*b, code_of(*offer), {scripted_id, false, false, false});
      ASSERT_TRUE(verdict.has_value()) << verdict.error().display();
      EXPECT_EQ(*verdict, LinkFrameKind::kDone);
      new_device = scripted_id;
      w.clock->advance(2 * linking::kLinkConfirmWindowMs + 1);
    }
    (void)completion.result();

    auto reopened = w.device();
    std::filesystem::copy(left_dir, reopened->engine->config().data_dir, std::filesystem::copy_options::recursive);
    auto unlocked = unlock_engine(*reopened->engine, as_bytes(std::string_view("password")));
    ASSERT_TRUE(unlocked.has_value()) << unlocked.error().display();
    std::vector<Id16> want = before;
    if (c.confirmed) want.push_back(new_device);
    EXPECT_EQ(sorted(relay_active(*reopened, identity)), sorted(want));
    EXPECT_FALSE(
        with_session(*reopened->engine, [&](UnlockedSession& s) { return load_link_journal(*reopened->engine, s); })
            .value()
            .has_value());
  }
}


// AfterProofs arms the new device's killing relay at the request that puts
// its proofs on the lane (its second lane message): from there on the
// existing device may list it, and every later request is one of the
// steps in which the link may finish on the new device alone. Reads of the
// lane bypass the count, so that the steps are numbered the same however
// often the new device had to look for the answer; a dead process reads
// nothing either.
class AfterProofs final : public testing::ForwardingRelay {
 public:
  AfterProofs(std::shared_ptr<relay::RelayApi> relay, std::shared_ptr<testing::KillingRelay> killing, bool cut,
              uint64_t nth)
      : ForwardingRelay(killing), relay_(std::move(relay)), killing_(std::move(killing)), cut_(cut), nth_(nth) {}
  relay::RelayResult<std::vector<relay::LinkMessage>> get_link_messages(std::stop_token stop, const Id16& link,
                                                                        bool side, uint64_t after) override {
    if (!cut_ && killing_->died()) return Err(relay::RelayFailure::transport());
    return relay_->get_link_messages(stop, link, side, after);
  }
  relay::RelayResult<void> put_link_message(std::stop_token stop, const Id16& link, bool side,
                                            ByteView message) override {
    if (puts_.fetch_add(1) + 1 == 2) {
      if (cut_) {
        killing_->arm_cut(nth_);
      } else {
        killing_->arm(nth_);
      }
    }
    return inner_->put_link_message(stop, link, side, message);
  }

 private:
  std::shared_ptr<relay::RelayApi> relay_;
  std::shared_ptr<testing::KillingRelay> killing_;
  const bool cut_;
  const uint64_t nth_;
  std::atomic<uint32_t> puts_{0};
};

// kReadsToListC bounds the empty reads of its lane the existing device makes
// after the new device's proofs are on it and before it lists the device:
// one read finds them, and the rest is margin.
constexpr uint64_t kReadsToListC = 1'000;

// A first link in which the new device C is killed, or loses one answer,
// at each of its relay requests from its proofs on; C restarts over the
// files it left when killed. Either C is linked and the existing device A
// heard the link finish, or C learnt at once that it was not linked and A
// does not list it. Then a second link adds D, and every device that works
// stays in the account's list, signs in as itself and syncs.
TEST(DeviceLinkTest, ALinkThatFinishedOnTheNewDeviceAloneSurvivesTheNextLink) {
  for (const bool cut : {false, true}) {
    bool covered_all = false;
    for (uint64_t n = 1; n < 32 && !covered_all; ++n) {
      SCOPED_TRACE(std::string(cut ? "answer lost at" : "killed after") + " request " + std::to_string(n) +
                   " from the proofs on");
      LinkWorld w;
      auto a = w.signed_in({0});
      auto watcher = w.device();
      const Key32 identity = identity_key_of(*a->engine);
      const std::vector<Id16> before = relay_active(*a, identity);
      ASSERT_EQ(before.size(), 1u);

      auto offer = start_device_link(*a->engine, {0});
      ASSERT_TRUE(offer.has_value()) << offer.error().display();
      // A's wait for the confirmation runs out on the clock only once C is
      // back (or has answered), so a confirmation that never comes fails
      // the case instead of hanging it.
      std::atomic<bool> back{false};
      std::atomic<uint64_t> a_reads{0};
      Completion completion(*a->engine, late_timing(*w.clock, back, 10'000, &a_reads));

      testing::TempDir left;
      const std::string left_dir = left.path() + "/engine";
      std::string c_dir;
      std::shared_ptr<testing::KillingRelay> killing;
      auto c = w.device(nullptr, false, [&](std::shared_ptr<relay::RelayApi> inner) -> std::shared_ptr<relay::RelayApi> {
        killing = std::make_shared<testing::KillingRelay>(inner, [&] {
          std::filesystem::copy(c_dir, left_dir, std::filesystem::copy_options::recursive);
        });
        return std::make_shared<AfterProofs>(inner, killing, cut, n);
      });
      c_dir = c->engine->config().data_dir;
      auto linked = link_device(*c->engine, code_of(*offer), kPassword, fast_timing());
      if (!killing->died()) {
        // Every step of the link came before the n-th request.
        killing->disarm();
        ASSERT_TRUE(linked.has_value()) << linked.error().display();
        covered_all = true;
      }
      SCOPED_TRACE(killing->killed_at());

      std::unique_ptr<Device> c_again;
      Device* c_now = c.get();
      bool c_linked = linked.has_value();
      if (killing->died() && !cut) {
        // The restart comes once A listed C, as a restart that finds C
        // listed; a restart before that is refused by the relay outright.
        // C's proofs were on the lane before it died, so A lists C within
        // a few reads of its lane; a link that ends, or reads on and on,
        // without listing C fails the case instead of hanging it.
        const uint64_t reads_then = a_reads.load();
        bool listed = false;
        while (!(listed = relay_active(*watcher, identity).size() >= 2) && !completion.finished() &&
               a_reads.load() - reads_then < kReadsToListC) {
          std::this_thread::yield();
        }
        if (!listed) listed = relay_active(*watcher, identity).size() >= 2;
        if (!listed) {
          // A's wait for the confirmation may run out now, so that it ends.
          back.store(true);
          FAIL() << "A never listed C, whose proofs it had";
        }
        c_again = w.device();
        std::filesystem::copy(left_dir, c_again->engine->config().data_dir, std::filesystem::copy_options::recursive);
        auto unlocked = unlock_engine(*c_again->engine, as_bytes(std::string_view(kPassword)));
        ASSERT_TRUE(unlocked.has_value()) << unlocked.error().display();
        c_now = c_again.get();
        c_linked = true;
      }
      back.store(true);
      auto completed = completion.result();
      if (c_linked) {
        EXPECT_TRUE(completed.has_value()) << "A never heard the link finish: " << completed.error().display();
        auto key = with_session(*c_now->engine, [](UnlockedSession& s) { return s.vault_key().clone(); });
        EXPECT_FALSE(load_joined_link(*c_now->engine, key).value().has_value()) << "C's confirmation is not out";
      } else {
        EXPECT_TRUE(files_in(c_dir).empty()) << "C was told it was not linked, yet kept the account";
        EXPECT_EQ(relay_active(*watcher, identity), before) << "A lists a device that gave up";
      }
      const std::vector<Id16> first = relay_active(*watcher, identity);
      EXPECT_EQ(first.size(), c_linked ? 2u : 1u);

      // The second link, with no fault, adds D and keeps every device.
      auto second = start_device_link(*a->engine, {0});
      ASSERT_TRUE(second.has_value()) << second.error().display();
      Completion relink(*a->engine, fast_timing());
      auto d = w.device();
      auto joined = link_device(*d->engine, code_of(*second), kPassword, fast_timing());
      ASSERT_TRUE(joined.has_value()) << joined.error().display();
      auto relinked = relink.result();
      ASSERT_TRUE(relinked.has_value()) << relinked.error().display();
      // A later settle on A, as its next unlock runs it, changes nothing.
      ASSERT_TRUE(with_session(*a->engine, [&](UnlockedSession& s) { return settle_device_link(*a->engine, s); })
                      .has_value());
      std::vector<Id16> want = first;
      want.push_back(joined->device);
      EXPECT_EQ(sorted(relay_active(*watcher, identity)), sorted(want)) << "a working device left the list";

      std::vector<Device*> working = {a.get(), d.get()};
      if (c_linked) working.push_back(c_now);
      for (Device* device : working) {
        auto synced = with_session(*device->engine, [&](UnlockedSession& s) {
          device->engine->session_cache().clear_session();
          return device->engine->account_sync().sync_account(*device->engine, s, {});
        });
        EXPECT_TRUE(synced.has_value()) << synced.error().display();
        auto listed = list_devices(*device->engine);
        ASSERT_TRUE(listed.has_value()) << listed.error().display();
        EXPECT_EQ(listed->size(), want.size());
      }
    }
    EXPECT_TRUE(covered_all) << "the new device's steps outnumber the cases";
  }
}

}  // namespace
}  // namespace orv::engine
