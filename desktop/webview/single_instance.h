// One program per profile: a launch that finds the profile held asks the
// program holding it to show its window, over the session bus, and ends;
// the program holding it answers under its name on the bus while its loop
// runs.
//
// Thread contract: main thread only (GLib's default context).
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>

#include "core/base/result.h"
#include "desktop/shell/instance.h"
#include "desktop/tray/tray.h"

namespace orv::desktop {

// ProfileHold: what claiming the profile leaves this launch.
struct ProfileHold {
  // shown_instead: another program holds the profile and has shown its
  // window; this launch ends without a window of its own.
  bool shown_instead = false;
  // lock: the profile's lock, held while it lives; empty when the
  // profile's folders cannot be found (set-up then fails with its own
  // message) or when shown_instead.
  std::optional<InstanceLock> lock;
  // bus_name: the name a later launch finds this program under; empty
  // without a lock.
  std::string bus_name;
};

// hold_profile takes the profile's lock for this launch. When another
// program holds it, that program is asked to show its window; one that
// does not answer is ending, and the lock is awaited (for a bounded time)
// and then taken over. With the lock held, the engine's folder is made, so
// that it is there before anything of the account is written into it. An
// error is the start-up failure's text.
Result<ProfileHold, std::string> hold_profile();

// Raiser: this program's name on the session bus while it holds the
// profile and its loop runs, so that a later launch can ask it to show its
// window (through `app`, which must outlive it). Let go, the name is given
// up at once: a launch that asks after that waits for the lock instead of
// for an answer that cannot come.
struct Raiser {
  Raiser(const std::string& bus_name, TrayApp& app);
  ~Raiser();
  Raiser(const Raiser&) = delete;
  Raiser& operator=(const Raiser&) = delete;
  GApplication* app;
};

}  // namespace orv::desktop
