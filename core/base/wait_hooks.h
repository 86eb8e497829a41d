// Wait hooks: what a thread holds that must not be held while it waits on
// the network. A store's read transaction is one: it is cheap while the
// thread reads, but a read made after a wait must see what was written
// during it. Code about to wait calls before_network_wait, which lets go of
// everything the thread registered; the holder takes it again when it next
// needs it. Each list is the calling thread's own.
#pragma once

namespace orv::wait_hooks {

// LetGo lets go of what ctx holds; it may run on the registering thread
// only, from before_network_wait.
using LetGo = void (*)(void* ctx);

// add registers the pair for this thread; remove takes it off again (a
// pair not registered is ignored).
void add(LetGo let_go, void* ctx);
void remove(LetGo let_go, void* ctx);

// before_network_wait runs every pair this thread registered, in the order
// added. The pairs stay registered.
void before_network_wait();

}  // namespace orv::wait_hooks
