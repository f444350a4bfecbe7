/*
 * Tracks open connections so that an owner can drain, evict or cut them while sessions report
 * their progress. Each Conn guards its phase and flags with its own mutex, and the set's State has
 * another; where both are held, the set's is taken first. Done removes a Conn and wakes the waits
 * in Shutdown and WaitEmpty.
 */
#include "http/conn.h"

#include <vector>

namespace zelvora::http {

struct ConnSet::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::unordered_set<std::shared_ptr<Conn>> conns;
  bool closed = false;
};

// Expects lk to hold mu_ and releases it if there is a closer, so callers must not touch guarded
// members afterwards. The closer is copied first because Done may clear it once the lock is gone.
void Conn::Call(std::unique_lock<std::mutex>& lk, Close how) {
  if (!closer_) return;
  auto c = closer_;
  lk.unlock();
  c(how);
}

void Conn::SetCloser(std::function<void(Close)> closer) {
  std::unique_lock lk(mu_);
  closer_ = std::move(closer);
  // Drain or Cut may have run before a closer existed; their flags let the missed call be made
  // now.
  if (cut_ || (draining_ && state_ == State::kIdle)) {
    Call(lk, Close::kNow);
  } else if (draining_ && state_ == State::kNew) {
    Call(lk, Close::kSoon);
  }
}

bool Conn::EnterIdle() {
  std::lock_guard lk(mu_);
  if (draining_ || cut_ || state_ == State::kEvicted) return false;
  state_ = State::kIdle;
  since_ = std::chrono::steady_clock::now();
  return true;
}

void Conn::EnterHead() {
  std::lock_guard lk(mu_);
  // kEvicted is final: none of the Enter methods leaves it.
  if (state_ == State::kEvicted) return;
  // A first request's head counts from the connection's start.
  if (state_ != State::kNew) since_ = std::chrono::steady_clock::now();
  state_ = State::kHead;
}

void Conn::EnterActive() {
  std::lock_guard lk(mu_);
  if (state_ != State::kEvicted) state_ = State::kActive;
}

void Conn::EnterClosing() {
  std::lock_guard lk(mu_);
  if (state_ != State::kEvicted) state_ = State::kClosing;
}

bool Conn::Draining() const {
  std::lock_guard lk(mu_);
  return draining_ || cut_;
}

void Conn::Drain() {
  std::unique_lock lk(mu_);
  draining_ = true;
  if (state_ == State::kIdle) {
    Call(lk, Close::kNow);
  } else if (state_ == State::kNew) {
    Call(lk, Close::kSoon);
  }
}

void Conn::Cut() {
  std::unique_lock lk(mu_);
  cut_ = true;
  Call(lk, Close::kNow);
}

void Conn::Done() {
  std::shared_ptr<ConnSet::State> st;
  {
    std::lock_guard lk(mu_);
    if (done_) return;
    done_ = true;
    closer_ = nullptr;
    // The lock on mu_ ends with this block, before st->mu is taken. EvictOne locks in the opposite
    // order, so holding both here could deadlock.
    st = std::static_pointer_cast<ConnSet::State>(set_state_);
  }
  if (!st) return;
  std::lock_guard lk(st->mu);
  for (auto it = st->conns.begin(); it != st->conns.end(); ++it) {
    if (it->get() == this) {
      st->conns.erase(it);
      break;
    }
  }
  st->cv.notify_all();
}

ConnSet::ConnSet() : st_(std::make_shared<State>()) {}

std::shared_ptr<Conn> ConnSet::Add() {
  auto c = std::make_shared<Conn>();
  c->set_state_ = st_;
  std::lock_guard lk(st_->mu);
  // Tested under the lock that guards the insert, so a connection is either in Shutdown's snapshot
  // or refused.
  if (st_->closed) return nullptr;
  st_->conns.insert(c);
  return c;
}

size_t ConnSet::Size() const {
  std::lock_guard lk(st_->mu);
  return st_->conns.size();
}

namespace {
// Copies the pointers so that callers can drain or cut without the set's lock, which Done needs.
std::vector<std::shared_ptr<Conn>> Snapshot(ConnSet::State& st, bool close) {
  std::lock_guard lk(st.mu);
  if (close) st.closed = true;
  return {st.conns.begin(), st.conns.end()};
}
}  // namespace

Error ConnSet::Shutdown(const Context& ctx) {
  for (auto& c : Snapshot(*st_, true)) c->Drain();
  std::unique_lock lk(st_->mu);
  if (ctx.WaitUntil(lk, st_->cv, [&] { return st_->conns.empty(); })) return {};
  // CloseAll locks the same non-recursive mutex again.
  lk.unlock();
  CloseAll();
  return ctx.Err();
}

int Conn::EvictionRank(State s) {
  switch (s) {
    case Conn::State::kClosing:
      return 0;
    case Conn::State::kIdle:
      return 1;
    case Conn::State::kNew:
    case Conn::State::kHead:
      return 2;
    default:
      return -1;
  }
}

bool ConnSet::EvictOne() {
  std::shared_ptr<Conn> pick;
  {
    std::lock_guard lk(st_->mu);
    // Above every rank, so the first eligible connection is taken whatever its age.
    int best_rank = 3;
    std::chrono::steady_clock::time_point oldest{};
    for (const auto& c : st_->conns) {
      std::lock_guard clk(c->mu_);
      if (c->done_) continue;
      const int rank = Conn::EvictionRank(c->state_);
      if (rank < 0) continue;
      if (rank < best_rank || (rank == best_rank && c->since_ < oldest)) {
        pick = c;
        best_rank = rank;
        oldest = c->since_;
      }
    }
    if (!pick) return false;
  }
  std::unique_lock lk(pick->mu_);
  // It may have begun to be answered meanwhile: then it is not taken.
  if (pick->done_ || Conn::EvictionRank(pick->state_) < 0) return false;
  // Marked under the lock, so the session cannot become active again and a second EvictOne passes
  // over it. It still counts in Size until Done.
  pick->state_ = Conn::State::kEvicted;
  pick->Call(lk, Conn::Close::kNow);
  return true;
}

void ConnSet::CloseAll() {
  for (auto& c : Snapshot(*st_, true)) c->Cut();
}

bool ConnSet::WaitEmpty(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, timeout, [&] { return st_->conns.empty(); });
}

}  // namespace zelvora::http
