// Book-keeping of open connections for a graceful shutdown, shared by the TCP
// server and any other transport that serves HTTP over its own streams.
//
// A connection task registers a Conn, reports when a request begins and when
// it waits idle for the next one, and gives a closer that acts on its stream.
// The owner drains the set: idle connections close at once, busy ones after
// their answer, and new ones (accepted, no request begun yet) get a short
// grace to send their first request, which is then answered as the last.
// When the owner's time runs out it cuts what is left.
//
// At its connection cap the owner evicts one connection to make room: one
// closing after its last answer, else the one idle the longest, else the
// oldest that has not yet sent a whole request head (a silent or trickling
// client must not keep a real one out; a real client's head takes moments).
//
// Conn and ConnSet are safe for concurrent use; the closer is called without
// any lock held and must be safe to call from any thread (it posts the work
// to the stream's executor).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "base/context.h"
#include "base/error.h"

namespace zelvora::http {

class ConnSet;

class Conn {
 public:
  enum class Close {
    kNow,   // close the stream
    kSoon,  // drained before the first request: shorten the wait for it
  };

  // The session's side.
  void SetCloser(std::function<void(Close)> closer);
  // The connection now waits for its next request. False when the set is
  // draining: the session should close instead.
  bool EnterIdle();
  // The first bytes of a request have come; its head is being read.
  void EnterHead();
  // A request's head is read: it is being answered.
  void EnterActive();
  // The last answer is sent; the connection lingers before it closes.
  void EnterClosing();
  // True once the set drains: answer the request in progress, then close.
  bool Draining() const;
  // Ends the registration (the session's last act; later calls do nothing).
  void Done();

  // The owner's side.
  void Drain();
  void Cut();

 private:
  friend class ConnSet;
  enum class State { kNew, kHead, kIdle, kActive, kClosing, kEvicted };
  // Which connection makes room first at the cap: lower ranks first, then the
  // oldest; -1 for one that is not taken.
  static int EvictionRank(State s);
  void Call(std::unique_lock<std::mutex>& lk, Close how);

  std::shared_ptr<void> set_state_;
  mutable std::mutex mu_;
  std::function<void(Close)> closer_;
  State state_ = State::kNew;
  // Since when the connection is in its state (kNew, kHead, kIdle).
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
  bool draining_ = false;
  bool cut_ = false;
  bool done_ = false;
};

class ConnSet {
 public:
  ConnSet();
  // A new registration; nullptr once the set drains or is closed (the caller
  // then closes the connection itself).
  std::shared_ptr<Conn> Add();
  size_t Size() const;
  // Drains every connection and waits until none is left or ctx ends; then
  // cuts what is left and gives ctx's error.
  Error Shutdown(const Context& ctx);
  // Refuses new connections and cuts every open one.
  void CloseAll();
  // Closes one connection to make room for a new one: one closing anyway,
  // else the one idle the longest, else the oldest still before the end of a
  // request head; false when there is none (every one is being answered).
  bool EvictOne();
  // Blocks until the set is empty or the timeout passes; true when empty.
  bool WaitEmpty(std::chrono::steady_clock::duration timeout) const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace zelvora::http
