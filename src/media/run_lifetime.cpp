#include "media/run_lifetime.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace morvanta::media {

struct RunLifetime::State {
  explicit State(int timeout) : join_timeout(timeout) {}

  const std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
  const std::chrono::milliseconds join_timeout;
  mutable std::mutex lock;
  std::condition_variable_any changed;  // the gate opened, the thread finished, or the state was freed
  std::stop_source stop;
  bool gate_open = true;
  std::optional<std::thread::id> thread;
  bool finished = false;
  bool joined = false;
  bool disposed = false;
  bool freed = false;

  void Finish() {
    std::lock_guard guard(lock);
    finished = true;
    FreeIfIdleLocked();
    changed.notify_all();
  }

  // Marks the state freed once both the thread has finished and the owner has disposed it; the
  // objects themselves go with the last reference to the state.
  void FreeIfIdleLocked() {
    if (freed || !finished || !disposed) return;
    freed = true;
    changed.notify_all();
  }
};

namespace {

void NameThread(std::string_view name) {
  // Linux keeps 15 characters plus the terminator.
  const std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace

RunLifetime::RunLifetime(int join_timeout_ms) : state_(std::make_shared<State>(join_timeout_ms)) {}

RunLifetime::~RunLifetime() { Dispose(); }

void RunLifetime::Start(std::string_view name, std::function<void()> body) {
  std::lock_guard guard(state_->lock);
  // The thread holds the state: it may end after the owner and this object are gone.
  std::thread thread([state = state_, name = std::string(name), body = std::move(body)]() mutable {
    NameThread(name);
    try {
      body();
    } catch (...) {
      // A run reports its own failures; whatever escapes still ends the run.
    }
    body = nullptr;  // release what the body holds before the owner learns that it ended
    state->Finish();
  });
  state_->thread = thread.get_id();
  thread.detach();
}

RunLifetime::Registration RunLifetime::WhileRunning(std::function<void()> callback) {
  std::lock_guard guard(state_->lock);
  if (state_->freed) return nullptr;
  return std::make_unique<std::stop_callback<std::function<void()>>>(state_->stop.get_token(), std::move(callback));
}

bool RunLifetime::Hold() {
  std::lock_guard guard(state_->lock);
  if (state_->finished || state_->freed) return false;
  state_->gate_open = false;
  return true;
}

bool RunLifetime::Resume() {
  std::lock_guard guard(state_->lock);
  if (!state_->freed) {
    state_->gate_open = true;
    state_->changed.notify_all();
  }
  return true;
}

bool RunLifetime::WaitWhileHeld() {
  std::unique_lock guard(state_->lock);
  if (state_->freed) return false;
  const std::stop_token token = state_->stop.get_token();
  state_->changed.wait(guard, token, [&] { return state_->gate_open || state_->freed; });
  return state_->gate_open && !state_->freed && !token.stop_requested();
}

void RunLifetime::Interrupt() {
  std::lock_guard guard(state_->lock);
  if (state_->freed) return;
  state_->stop.request_stop();
  state_->gate_open = true;
  state_->changed.notify_all();
}

void RunLifetime::Stop() {
  Interrupt();
  std::unique_lock guard(state_->lock);
  if (state_->joined || !state_->thread || state_->finished || *state_->thread == std::this_thread::get_id()) return;
  state_->joined = true;
  // Whether the thread ended in time is not looked at: a late thread frees the state itself.
  state_->changed.wait_for(guard, state_->join_timeout, [&] { return state_->finished; });
}

void RunLifetime::Dispose() {
  {
    std::lock_guard guard(state_->lock);
    if (state_->disposed) return;
    state_->disposed = true;
  }
  Stop();
  std::lock_guard guard(state_->lock);
  state_->FreeIfIdleLocked();
}

bool RunLifetime::Finished() const {
  std::lock_guard guard(state_->lock);
  return state_->finished;
}

bool RunLifetime::Stopping() const {
  std::lock_guard guard(state_->lock);
  return state_->freed || state_->stop.stop_requested();
}

bool RunLifetime::Held() const {
  std::lock_guard guard(state_->lock);
  return !state_->freed && !state_->gate_open;
}

std::chrono::steady_clock::duration RunLifetime::Elapsed() const {
  return std::chrono::steady_clock::now() - state_->created;
}

}  // namespace morvanta::media
