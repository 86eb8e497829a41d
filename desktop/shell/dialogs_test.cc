/*
 * Drives the dialog plugin through a real plugin registry with scripted dialogs in place of native
 * ones. A call goes in as command and payload text, the fake stores the options and the callback,
 * and the test then supplies an answer and compares the reply envelope. Grants go to a real
 * desktop state, so the tests can ask which paths were recorded and for which use. The message
 * boxes and the extension patterns are tested directly, without the registry.
 */
#include "desktop/shell/dialogs.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "desktop/state/testing/state_fixture.h"

namespace orv::desktop {
namespace {

// ScriptedDialogs: records what it was asked and answers later, when the
// test says, as a real dialog answers after the call returned.
class ScriptedDialogs final : public FileDialogs {
 public:
  // Keeps the callback instead of calling it, which lets a test look at the state between the call
  // and the answer.
  void open(const OpenDialogOptions& options, DialogDone done) override {
    opened.push_back(options);
    pending.push_back(std::move(done));
  }
  void save(const SaveDialogOptions& options, DialogDone done) override {
    saved.push_back(options);
    pending.push_back(std::move(done));
  }
  // Answers the oldest dialog still waiting, whether it was an open or a save, since both share
  // one queue.
  void answer(DialogAnswer a) {
    ASSERT_FALSE(pending.empty());
    // The callback is taken off the queue before it runs, so a dialog it might open would join an
    // already updated queue.
    auto done = std::move(pending.front());
    pending.pop_front();
    done(std::move(a));
  }
  std::vector<OpenDialogOptions> opened;
  std::vector<SaveDialogOptions> saved;
  std::deque<DialogDone> pending;
};

// One fresh set of dialogs, state and registry per case, so no grant or recorded option leaks from
// one table row into the next.
struct DialogWorld {
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  testing::StateWorld world;
  PluginRegistry registry{nullptr};
  DialogWorld() {
    // The sink copies the state handle, so it does not depend on this object's address; the reply
    // callback in call does, as it holds `this`.
    registry.add("dialog", dialog_plugin(dialogs, [state = world.state](PathGrant kind, const std::vector<std::string>& p) {
                   grant_dialog_paths(*state, kind, p);
                 }));
  }
  // Asking also uses the grant up: the last test on grants expects none left after its earlier
  // questions. Ask once per path.
  bool granted(PathGrant kind, const std::string& path) { return take_dialog_grant(*world.state, kind, path); }
  std::optional<std::string> last;
  void call(std::string_view cmd, std::string_view payload) {
    // Cleared before dispatch, because a refused call replies while dispatch is still running and
    // a later reset would wipe that answer.
    last.reset();
    registry.dispatch(main_window_site(), cmd, payload, [this](InvokeReply r) { last = reply_envelope(r); });
  }
};

// Covers the shape of the answer: text, list, null or error. The same one-path answer appears with
// and without `multiple`, to show that the request decides between text and list.
TEST(DialogPlugin, AnswersPathsOrNull) {
  struct Case {
    const char* why;
    const char* cmd;
    const char* payload;
    DialogAnswer answer;
    const char* want;
  };
  const std::vector<std::string> one{"/home/u/a.png"};
  const std::vector<std::string> two{"/home/u/a.png", "/home/u/b.txt"};
  const Case cases[] = {
      {"one file: a text, never a list", "plugin:dialog|open", R"({"options":{"multiple":false,"directory":false}})",
       DialogAnswer(std::optional(one)), R"({"ok":true,"value":"/home/u/a.png"})"},
      {"multiple: a list", "plugin:dialog|open", R"({"options":{"multiple":true,"directory":false}})",
       DialogAnswer(std::optional(two)), R"({"ok":true,"value":["/home/u/a.png","/home/u/b.txt"]})"},
      {"multiple with one chosen: still a list", "plugin:dialog|open", R"({"options":{"multiple":true}})",
       DialogAnswer(std::optional(one)), R"({"ok":true,"value":["/home/u/a.png"]})"},
      {"cancel: null", "plugin:dialog|open", R"({"options":{"multiple":false,"directory":false}})",
       DialogAnswer(std::optional<std::vector<std::string>>()), R"({"ok":true,"value":null})"},
      {"cancel of a list: null", "plugin:dialog|open", R"({"options":{"multiple":true}})",
       DialogAnswer(std::optional<std::vector<std::string>>()), R"({"ok":true,"value":null})"},
      {"save: a path", "plugin:dialog|save", R"({"options":{"defaultPath":"photo.jpg"}})",
       DialogAnswer(std::optional(one)), R"({"ok":true,"value":"/home/u/a.png"})"},
      {"save cancelled: null", "plugin:dialog|save", R"({"options":{"defaultPath":"photo.jpg"}})",
       DialogAnswer(std::optional<std::vector<std::string>>()), R"({"ok":true,"value":null})"},
      {"no dialog could be shown: an error text", "plugin:dialog|open", R"({"options":{}})",
       DialogAnswer(Err(std::string("the file dialog cannot be shown"))),
       R"({"ok":false,"error":"the file dialog cannot be shown"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    DialogWorld w;
    w.call(c.cmd, c.payload);
    // The dialog is still pending here, so a reply at this point could not have come from the
    // user's choice.
    EXPECT_FALSE(w.last.has_value()) << "answered before the dialog closed";
    w.dialogs->answer(c.answer);
    ASSERT_TRUE(w.last.has_value());
    EXPECT_EQ(*w.last, c.want);
  }
}

// Follows the options into the dialog and the chosen paths into the grants. The order matters:
// each dialog is answered before the next call, and the final check needs the earlier grants to be
// used up.
TEST(DialogPlugin, HandsTheOptionsOverAndRemembersChoices) {
  DialogWorld w;
  w.call("plugin:dialog|save", R"({"options":{"defaultPath":"notes.txt"}})");
  ASSERT_EQ(w.dialogs->saved.size(), 1u);
  EXPECT_EQ(w.dialogs->saved[0].default_path, std::optional<std::string>("notes.txt"));
  w.dialogs->answer(DialogAnswer(std::optional(std::vector<std::string>{"/tmp/notes.txt"})));
  // Asked with the wrong use first: this must fail and also leave the write grant in place for the
  // next line.
  EXPECT_FALSE(w.granted(PathGrant::kRead, "/tmp/notes.txt")) << "a saved path is granted for writing";
  EXPECT_TRUE(w.granted(PathGrant::kWrite, "/tmp/notes.txt"));
  EXPECT_FALSE(w.granted(PathGrant::kWrite, "/etc/passwd"));

  w.call("plugin:dialog|open",
         R"({"options":{"multiple":true,"directory":false,"filters":[{"name":"Pictures","extensions":["png","jpg"]}]}})");
  ASSERT_EQ(w.dialogs->opened.size(), 1u);
  // Compares the whole struct through its defaulted ==, in the order multiple, directory, filters,
  // title, so a member filled by mistake would fail as well.
  EXPECT_EQ(w.dialogs->opened[0], (OpenDialogOptions{true, false, {DialogFilter{"Pictures", {"png", "jpg"}}}, std::nullopt}));
  w.dialogs->answer(DialogAnswer(std::optional(std::vector<std::string>{"/tmp/a.png", "/tmp/b.jpg"})));
  EXPECT_FALSE(w.granted(PathGrant::kWrite, "/tmp/a.png")) << "an opened path is granted for reading";
  EXPECT_TRUE(w.granted(PathGrant::kRead, "/tmp/a.png"));
  EXPECT_TRUE(w.granted(PathGrant::kRead, "/tmp/b.jpg"));

  // A cancelled dialog and a failed one grant nothing.
  w.call("plugin:dialog|open", R"({"options":{}})");
  w.dialogs->answer(DialogAnswer(std::optional<std::vector<std::string>>()));
  w.call("plugin:dialog|open", R"({"options":{}})");
  w.dialogs->answer(DialogAnswer(Err(std::string("no dialog"))));
  // The three paths granted above were taken by the checks that asked for them, so an empty store
  // shows that neither the cancel nor the error added one. The lock is held because grants belongs
  // to grants_mu.
  conc::MutexLock lock(w.world.state->grants_mu);
  EXPECT_TRUE(w.world.state->grants.paths.empty());
}

// Each row breaks one rule of the option readers and pins the full error text the page gets. Text
// that is not JSON shares its message with a missing `options` member.
TEST(DialogPlugin, RefusesOptionsOfTheWrongType) {
  struct Case {
    const char* cmd;
    const char* payload;
    const char* want;
  };
  const Case cases[] = {
      {"plugin:dialog|open", R"({})", "invalid args `options` for command `open`: missing required key options"},
      {"plugin:dialog|open", R"({"options":[]})", "invalid args `options` for command `open`: expected an object"},
      {"plugin:dialog|open", R"({"options":{"multiple":"yes"}})",
       "invalid args `options` for command `open`: `multiple` must be a boolean"},
      {"plugin:dialog|open", R"({"options":{"directory":1}})",
       "invalid args `options` for command `open`: `directory` must be a boolean"},
      {"plugin:dialog|open", R"({"options":{"filters":{}}})",
       "invalid args `options` for command `open`: `filters` must be a list"},
      {"plugin:dialog|open", R"({"options":{"filters":[{"name":1,"extensions":[]}]}})",
       "invalid args `options` for command `open`: a filter must have a text `name` and a list of `extensions`"},
      {"plugin:dialog|open", R"({"options":{"filters":[{"name":"x"}]}})",
       "invalid args `options` for command `open`: a filter must have a text `name` and a list of `extensions`"},
      {"plugin:dialog|open", R"({"options":{"filters":[{"name":"x","extensions":[1]}]}})",
       "invalid args `options` for command `open`: an extension must be a text"},
      {"plugin:dialog|save", R"({"options":{"defaultPath":7}})",
       "invalid args `options` for command `save`: `defaultPath` must be a text"},
      {"plugin:dialog|open", R"({"options":{"title":["Choose a picture"]}})",
       "invalid args `options` for command `open`: `title` must be a text"},
      {"plugin:dialog|save", R"({"options":{"title":false}})",
       "invalid args `options` for command `save`: `title` must be a text"},
      {"plugin:dialog|save", R"(not json)", "invalid args `options` for command `save`: missing required key options"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    DialogWorld w;
    w.call(c.cmd, c.payload);
    // No answer is scripted: a refusal has to arrive during the call itself, without a dialog.
    ASSERT_TRUE(w.last.has_value());
    // The expected texts hold no quotes or backslashes, so they can be put into the envelope
    // without JSON escaping. A new row with such characters would need it.
    EXPECT_EQ(*w.last, std::string(R"({"ok":false,"error":")") + c.want + "\"}");
    EXPECT_TRUE(w.dialogs->opened.empty());
    EXPECT_TRUE(w.dialogs->saved.empty());
  }
}

// Every dialog is shown under its purpose: the page's words for the action
// when it gives them, else the dialog's kind, never the program's name.
TEST(DialogPlugin, TitlesEveryDialogByItsPurpose) {
  struct Case {
    const char* why;
    const char* cmd;
    const char* payload;
    const char* title;
  };
  const Case cases[] = {
      {"the page's words for the picture chooser", "plugin:dialog|open",
       R"({"options":{"multiple":false,"directory":false,"title":"Choose a picture"}})", "Choose a picture"},
      {"a file to open, untitled by the page", "plugin:dialog|open", R"({"options":{"multiple":false}})",
       "Open a file"},
      {"a folder to choose, untitled by the page", "plugin:dialog|open", R"({"options":{"directory":true}})",
       "Choose a folder"},
      {"an empty title counts as none", "plugin:dialog|open", R"({"options":{"title":""}})", "Open a file"},
      {"the page's words for saving a file", "plugin:dialog|save",
       R"({"options":{"defaultPath":"notes.txt","title":"Save notes.txt"}})", "Save notes.txt"},
      {"a place to save, untitled by the page", "plugin:dialog|save", R"({"options":{"defaultPath":"a.txt"}})",
       "Save a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    DialogWorld w;
    w.call(c.cmd, c.payload);
    const bool open = std::string_view(c.cmd) == "plugin:dialog|open";
    // Exactly one dialog was asked for, of either kind; this also guards the at(0) below.
    ASSERT_EQ(w.dialogs->opened.size() + w.dialogs->saved.size(), 1u);
    // The conditional evaluates just the branch for the command's kind, so the other, empty list
    // is not touched. The title is worked out from the options the plugin handed over, as the fake
    // shows no window.
    EXPECT_EQ(open ? dialog_title(w.dialogs->opened.at(0)) : dialog_title(w.dialogs->saved.at(0)), c.title);
  }
}

// Answers inside the call, unlike a native box, so the test can read the result on the next line.
// confirm and ask_before_close share answer_ok; alert has no answer to choose.
class FakeBoxes final : public MessageBoxes {
 public:
  void alert(const std::string& text, std::function<void()> done) override {
    shown.push_back("alert " + text);
    done();
  }
  void confirm(const std::string& text, std::function<void(bool)> done) override {
    shown.push_back("confirm " + text);
    done(answer_ok);
  }
  void ask_before_close(const std::string& text, std::function<void(bool)> done) override {
    shown.push_back("close? " + text);
    done(answer_ok);
  }
  bool answer_ok = true;
  std::vector<std::string> shown;
};

// Runs the kinds in turn against one set of boxes. answer_ok goes false after the first confirm
// and stays so, which is why the close question at the end reports false.
TEST(MessageBoxes, AlertConfirmAndTheCloseQuestion) {
  FakeBoxes boxes;
  std::optional<bool> got;
  ASSERT_TRUE(answer_script_dialog(boxes, ScriptDialogKind::kConfirm, "Delete?", [&](bool ok) { got = ok; }));
  EXPECT_EQ(got, std::optional<bool>(true));
  boxes.answer_ok = false;
  // Reset between steps, so that a callback that was never called shows as no value and not as the
  // previous answer.
  got.reset();
  ASSERT_TRUE(answer_script_dialog(boxes, ScriptDialogKind::kConfirm, "Really?", [&](bool ok) { got = ok; }));
  EXPECT_EQ(got, std::optional<bool>(false));
  got.reset();
  ASSERT_TRUE(answer_script_dialog(boxes, ScriptDialogKind::kAlert, "Saved", [&](bool ok) { got = ok; }));
  // Checks that the alert reported back at all; answer_ok is false by now and has no bearing on
  // it.
  EXPECT_TRUE(got.has_value());
  got.reset();
  ASSERT_TRUE(
      answer_script_dialog(boxes, ScriptDialogKind::kBeforeClose, "Not saved yet.", [&](bool ok) { got = ok; }));
  EXPECT_EQ(got, std::optional<bool>(false)) << "kept open";
  // A kind that is not handled must return false without showing a box; the list compared next has
  // four entries and none for "name?".
  EXPECT_FALSE(answer_script_dialog(boxes, ScriptDialogKind::kOther, "name?", [](bool) {}));
  EXPECT_EQ(boxes.shown,
            (std::vector<std::string>{"confirm Delete?", "confirm Really?", "alert Saved", "close? Not saved yet."}));
}

// The chooser matches names the way fnmatch does (bracket sets, no
// escapes), so the patterns are checked against real names with it.
TEST(ExtensionPattern, MatchesEveryCase) {
  struct Case {
    const char* why;
    std::string extension;
    std::string name;
    bool shown;
  };
  const Case cases[] = {
      {"a camera's upper-case name under a lower-case filter", "jpg", "IMG_0001.JPG", true},
      {"the lower-case name still", "jpg", "holiday.jpg", true},
      {"mixed case", "jpeg", "scan.JpEg", true},
      {"an upper-case filter shows lower-case names", "PNG", "a.png", true},
      {"digits as they are", "mp4", "clip.MP4", true},
      {"another extension is not shown", "png", "a.gif", false},
      {"the extension must end the name", "png", "a.png.txt", false},
      {"a pattern character in the filter matches only itself", "a*", "x.abc", false},
      {"and does match itself", "a*", "x.A*", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string pattern = extension_pattern(c.extension);
    // fnmatch returns 0 for a match, and FNM_NOESCAPE makes a backslash an ordinary character. For
    // "a*" the pattern is "*.[aA][*]": in "x.abc" the b is no star, so it fails, while "x.A*"
    // matches. For "png", "a.png.txt" fails because the name has to end where the pattern does.
    EXPECT_EQ(::fnmatch(pattern.c_str(), c.name.c_str(), FNM_NOESCAPE) == 0, c.shown) << pattern;
  }
}

}  // namespace
}  // namespace orv::desktop
