// An engine retired for a relay change against the steps that create or
// open a vault on it, over the test relay and real data folders. The race
// between a relay change and a sign-up that took the old engine is played
// by calling the two steps in each order it can take.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/engine/sessions/lifecycle/lifecycle.h"
#include "core/engine/testing/accounts_world.h"

namespace orv::engine {
namespace {

using records::EngineErrorKind;
using testing::AccountsWorld;
using testing::Installation;
using testing::pw;

// retire_step_text renders a step's answer: "ok" or the error's code.
template <typename T>
std::string retire_step_text(const EngineResult<T>& r) {
  return r ? std::string("ok") : std::string(r.error().code());
}

// retire_folder_entries is how many entries the installation's data folder holds.
size_t retire_folder_entries(const Installation& inst) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(inst.path())) ++n;
  return n;
}

TEST(EngineRetirement, RelayChangeAndSignUpInEitherOrder) {
  struct Case {
    const char* why;
    std::vector<std::string> steps;
    // want: each step's outcome, whether "vault.bin" is there, and whether
    // the account name is still free on the relay.
    std::string want;
  };
  const Case cases[] = {
      {"the sign-up ran first: the relay change is refused and the account stands",
       {"sign_up", "retire"},
       "sign_up=ok retire=refused | vault | name taken"},
      {"the relay change ran first: the sign-up that took the old engine is refused before any relay request or "
       "file write",
       {"retire", "sign_up"},
       "retire=retired sign_up=relay_untrusted | no vault | name free"},
      {"a relay change that failed after the mark gives the engine back",
       {"retire", "keep", "sign_up"},
       "retire=retired keep sign_up=ok | vault | name taken"},
      {"a second relay change finds the engine still without a vault",
       {"retire", "sign_up", "retire"},
       "retire=retired sign_up=relay_untrusted retire=retired | no vault | name free"},
  };
  AccountsWorld w;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string name = "racer" + std::to_string(++n);
    auto inst = w.install();
    std::string got;
    for (const std::string& step : c.steps) {
      if (!got.empty()) got += " ";
      if (step == "sign_up") {
        got += "sign_up=" + retire_step_text(sign_up(*inst->engine, name, name + "_u", pw("correct horse")));
      } else if (step == "retire") {
        got += std::string("retire=") + (inst->engine->retire_if_no_vault() ? "retired" : "refused");
      } else {
        inst->engine->keep_after_all();
        got += "keep";
      }
    }
    got += inst->exists("vault.bin") ? " | vault" : " | no vault";
    if (!inst->exists("vault.bin")) {
      EXPECT_EQ(retire_folder_entries(*inst), 0u) << "a refused step leaves the data folder as it found it";
    }
    // A fresh installation tries the same account name: the relay refuses
    // it only when the first one registered it.
    auto other = w.install();
    auto probe = sign_up(*other->engine, name, name + "_v", pw("correct horse"));
    got += probe ? " | name free" : " | name taken";
    if (!probe) {
      EXPECT_EQ(probe.error().kind(), EngineErrorKind::kRelay);
      EXPECT_EQ(probe.error().relay_code(), records::RelayErrorCode::kAccountNameTaken);
    }
    EXPECT_EQ(got, c.want);
  }
}

// Every step that would write a vault for the old relay refuses a retired
// engine and writes nothing; once the mark is taken back, the same step on
// the same engine writes the vault, so the refusal is the mark's.
TEST(EngineRetirement, EveryStepThatMakesAVaultRefusesARetiredEngine) {
  struct Case {
    const char* why;
    std::function<std::string(Engine&, const std::string& name, const std::string& phrase)> step;
  };
  const Case cases[] = {
      {"sign-up",
       [](Engine& e, const std::string& name, const std::string&) {
         return retire_step_text(sign_up(e, name + "x", name + "_x", pw("correct horse")));
       }},
      {"sign-in as a new device",
       [](Engine& e, const std::string& name, const std::string&) {
         return retire_step_text(sign_in_account(e, name, pw("correct horse")));
       }},
      {"the reset with the recovery phrase as a new device",
       [](Engine& e, const std::string& name, const std::string& phrase) {
         return retire_step_text(reset_account_password(e, name, phrase, pw("another password")));
       }},
  };
  AccountsWorld w;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string name = "owner" + std::to_string(++n);
    auto main = w.install();
    auto made = sign_up(*main->engine, name, name + "_u", pw("correct horse"));
    ASSERT_TRUE(made.has_value()) << made.error().code();
    const std::string phrase(made->phrase.text());

    auto inst = w.install();
    ASSERT_TRUE(inst->engine->retire_if_no_vault());
    EXPECT_EQ(c.step(*inst->engine, name, phrase), "relay_untrusted");
    EXPECT_EQ(retire_folder_entries(*inst), 0u);
    EXPECT_EQ(inst->engine->status(), EngineStatus(NoVault{}));

    inst->engine->keep_after_all();
    EXPECT_EQ(c.step(*inst->engine, name, phrase), "ok");
    EXPECT_TRUE(inst->exists("vault.bin"));
  }
}

}  // namespace
}  // namespace orv::engine
