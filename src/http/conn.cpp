#include "http/conn.h"

#include <vector>

namespace zelvora::http {

struct ConnSet::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::unordered_set<std::shared_ptr<Conn>> conns;
  bool closed = false;
};

void Conn::Call(std::unique_lock<std::mutex>& lk, Close how) {
  if (!closer_) return;
  auto c = closer_;
  lk.unlock();
  c(how);
}

void Conn::SetCloser(std::function<void(Close)> closer) {
  std::unique_lock lk(mu_);
  closer_ = std::move(closer);
  if (cut_ || (draining_ && state_ == State::kIdle)) {
    Call(lk, Close::kNow);
  } else if (draining_ && state_ == State::kNew) {
    Call(lk, Close::kSoon);
  }
}

bool Conn::EnterIdle() {
  std::lock_guard lk(mu_);
  if (draining_ || cut_) return false;
  state_ = State::kIdle;
  return true;
}

void Conn::EnterActive() {
  std::lock_guard lk(mu_);
  state_ = State::kActive;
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
  if (st_->closed) return nullptr;
  st_->conns.insert(c);
  return c;
}

size_t ConnSet::Size() const {
  std::lock_guard lk(st_->mu);
  return st_->conns.size();
}

namespace {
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
  lk.unlock();
  CloseAll();
  return ctx.Err();
}

void ConnSet::CloseAll() {
  for (auto& c : Snapshot(*st_, true)) c->Cut();
}

bool ConnSet::WaitEmpty(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, timeout, [&] { return st_->conns.empty(); });
}

}  // namespace zelvora::http
