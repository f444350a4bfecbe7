#include "base/context.h"

#include <map>
#include <thread>
#include <vector>

namespace zelvora {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

struct Context::State {
  bool never_ends = false;
  std::optional<Clock::time_point> deadline;

  std::mutex mu;
  std::condition_variable cv;
  Error err;                                          // guarded by mu
  uint64_t next_id = 1;                               // guarded by mu
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  bool running_callbacks = false;                     // guarded by mu
  std::thread::id canceller;                          // guarded by mu

  // Ends the state with err unless it has ended already.
  void End(const Error& reason) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard<std::mutex> g(mu);
      if (err) return;
      err = reason;
      cbs.swap(callbacks);
      running_callbacks = true;
      canceller = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
    {
      std::lock_guard<std::mutex> g(mu);
      running_callbacks = false;
    }
    cv.notify_all();
  }

  // Adds fn unless the state has ended; returns its id, or 0 when ended.
  uint64_t Add(std::function<void()> fn) {
    std::lock_guard<std::mutex> g(mu);
    if (err) return 0;
    uint64_t id = next_id++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }

  // Removes the callback unless the end has already taken it.
  bool TryRemove(uint64_t id) {
    std::lock_guard<std::mutex> g(mu);
    return callbacks.erase(id) > 0;
  }

  void Remove(uint64_t id) {
    std::unique_lock<std::mutex> lk(mu);
    if (callbacks.erase(id) > 0) return;
    // Already taken by End: wait until it has run, unless we are inside it.
    if (canceller != std::this_thread::get_id()) {
      cv.wait(lk, [&] { return !running_callbacks; });
    }
  }
};

namespace {

// now + d, held at the clock's limits instead of overflowing (a timeout of
// duration::max() means "no time limit in practice").
Clock::time_point SaturatingAdd(Clock::time_point t, Clock::duration d) {
  if (d > Clock::duration::zero() && t > Clock::time_point::max() - d) return Clock::time_point::max();
  if (d < Clock::duration::zero() && t < Clock::time_point::min() - d) return Clock::time_point::min();
  return t + d;
}

// One thread ends contexts whose deadline has passed. A context that ends
// earlier takes its entry out, so long deadlines of short-lived contexts do
// not pile up.
class DeadlineTimer {
 public:
  using Key = std::pair<Clock::time_point, uint64_t>;

  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }

  Key Add(Clock::time_point when, std::weak_ptr<Context::State> s) {
    Key key;
    {
      std::lock_guard<std::mutex> g(mu_);
      key = Key(when, next_seq_++);
      queue_.emplace(key, std::move(s));
      if (!started_) {
        started_ = true;
        std::thread([this] { Loop(); }).detach();
      }
    }
    cv_.notify_one();
    return key;
  }

  void Remove(const Key& key) {
    std::lock_guard<std::mutex> g(mu_);
    queue_.erase(key);
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      if (Clock::now() < it->first.first) {
        // A copy: Remove may erase the entry while this waits, and the wait
        // reads its time point again on waking.
        const Clock::time_point when = it->first.first;
        cv_.wait_until(lk, when);
        continue;
      }
      auto s = it->second.lock();
      queue_.erase(it);
      if (s) {
        lk.unlock();
        s->End(ErrDeadlineExceeded);
        lk.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<Context::State>> queue_;
  uint64_t next_seq_ = 0;
  bool started_ = false;
};

std::shared_ptr<Context::State> BackgroundState() {
  static auto s = [] {
    auto st = std::make_shared<Context::State>();
    st->never_ends = true;
    return st;
  }();
  return s;
}

}  // namespace

Registration::Registration(std::shared_ptr<void> state, uint64_t id) : state_(std::move(state)), id_(id) {}
Registration::Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Stop();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}
Registration::~Registration() { Stop(); }
void Registration::Stop() {
  if (state_ && id_ != 0) static_cast<Context::State*>(state_.get())->Remove(id_);
  state_.reset();
  id_ = 0;
}

Context::Context() : s_(BackgroundState()) {}
Context Context::Background() { return Context(); }

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto child = std::make_shared<State>();
  child->deadline = parent.s_->deadline;
  if (!parent.s_->never_ends) {
    std::weak_ptr<State> weak = child;
    std::weak_ptr<State> parent_weak = parent.s_;
    uint64_t id = parent.s_->Add([weak, parent_weak] {
      auto c = weak.lock();
      auto p = parent_weak.lock();
      if (c && p) c->End(p->err);
    });
    if (id == 0) {
      child->End(parent.Err());
    } else {
      // When the child ends first, it leaves the parent's list so that
      // long-lived parents do not collect dead children.
      child->Add([parent_weak, id] {
        if (auto p = parent_weak.lock()) p->Remove(id);
      });
    }
  }
  std::weak_ptr<State> weak = child;
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->End(ErrCanceled);
  };
  return {Context(child), cancel};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  if (parent.s_->deadline && *parent.s_->deadline <= deadline) return WithCancel(parent);
  auto [ctx, cancel] = WithCancel(parent);
  ctx.s_->deadline = deadline;
  if (deadline <= Clock::now()) {
    ctx.s_->End(ErrDeadlineExceeded);
  } else {
    auto key = DeadlineTimer::Get().Add(deadline, ctx.s_);
    ctx.s_->Add([key] { DeadlineTimer::Get().Remove(key); });
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, SaturatingAdd(Clock::now(), timeout));
}

bool Context::Done() const {
  if (s_->never_ends) return false;
  std::lock_guard<std::mutex> g(s_->mu);
  return static_cast<bool>(s_->err);
}

Error Context::Err() const {
  if (s_->never_ends) return Error();
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->err;
}

std::optional<Clock::time_point> Context::Deadline() const { return s_->deadline; }

void Context::Wait() const {
  std::unique_lock<std::mutex> lk(s_->mu);
  s_->cv.wait(lk, [&] { return static_cast<bool>(s_->err); });
}

bool Context::SleepFor(Clock::duration d) const {
  auto until = SaturatingAdd(Clock::now(), d);
  std::unique_lock<std::mutex> lk(s_->mu);
  return !s_->cv.wait_until(lk, until, [&] { return static_cast<bool>(s_->err); });
}

Registration Context::OnDone(std::function<void()> fn) const {
  if (s_->never_ends) return Registration();
  uint64_t id = s_->Add(fn);
  if (id == 0) {
    fn();
    return Registration();
  }
  return Registration(s_, id);
}

void Context::releaseWaker(Registration& reg, std::unique_lock<std::mutex>& lk) const {
  if (!reg.state_ || reg.id_ == 0) return;
  if (static_cast<State*>(reg.state_.get())->TryRemove(reg.id_)) {
    reg.state_.reset();
    reg.id_ = 0;
    return;
  }
  lk.unlock();
  reg.Stop();
  lk.lock();
}

Registration Context::registerWaker(std::mutex* mu, std::condition_variable* cv) const {
  if (s_->never_ends) return Registration();
  uint64_t id = s_->Add([mu, cv] {
    std::lock_guard<std::mutex> g(*mu);
    cv->notify_all();
  });
  if (id == 0) return Registration();  // already ended: WaitUntil sees Done()
  return Registration(s_, id);
}

}  // namespace zelvora
