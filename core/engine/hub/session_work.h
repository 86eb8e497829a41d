// SessionWork: the session-bound work of areas that are built elsewhere
// (the active call and its media, the avatar cache, the peer-to-peer
// transport and the Trusted Friend channel), reached by the lifecycle steps
// when a session ends or begins. NoSessionWork does nothing until those
// areas are wired in.
//
// Thread contract: called with the engine's session lock held; an
// implementation must not take that lock and may take its own.
#pragma once

namespace orv::engine {

class Engine;
class UnlockedSession;

class SessionWork {
 public:
  virtual ~SessionWork() = default;
  // end_session_work ends the call (and drops its media connections) and
  // empties the avatar cache; never fails.
  virtual void end_session_work(Engine& engine) = 0;
  // stop_transport closes every open peer link of the session's transport
  // and, when its endpoint was started, waits for the endpoint to close.
  virtual void stop_transport(Engine& engine, UnlockedSession& session) = 0;
  // resume_trust loads the active identity's trust book and starts its
  // transport; reports nothing.
  virtual void resume_trust(Engine& engine, UnlockedSession& session) = 0;
};

class NoSessionWork final : public SessionWork {
 public:
  void end_session_work(Engine&) override {}
  void stop_transport(Engine&, UnlockedSession&) override {}
  void resume_trust(Engine&, UnlockedSession&) override {}
};

}  // namespace orv::engine
