#include "outlet.h"

#include <algorithm>
#include <atomic>

namespace ovcat {

Outlet::Outlet(Hub& hub, Write write)
    : hub_(hub), write_(std::move(write)), thread_([this] { Run(); }) {}

bool Outlet::Push(std::string bytes, std::size_t limit, bool refuse) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queued_ + bytes.size() > limit && !queue_.empty()) {
      if (refuse) return false;
      while (!queue_.empty() && queued_ + bytes.size() > limit) {
        queued_ -= queue_.front().size();
        lost_ += queue_.front().size();
        queue_.pop_front();
      }
    }
    queued_ += bytes.size();
    queue_.push_back(std::move(bytes));
  }
  wake_.notify_all();
  return true;
}

std::size_t Outlet::queued() {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t bytes = queued_ + sending_;
  if (bytes > 0) TellAt(0);
  return bytes;
}

bool Outlet::Room(std::size_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (queued_ + sending_ < limit) return true;
  TellAt(limit / 2);
  return false;
}

std::uint64_t Outlet::lost() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lost_;
}

bool Outlet::failed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}

bool Outlet::finished() {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_;
}

bool Outlet::Drain(Hub& hub, const std::function<bool()>& stopped, Clock::time_point deadline) {
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (failed_ || queued_ + sending_ == 0) return !failed_;
      TellAt(0);
    }
    if (hub.Locked(stopped) || Clock::now() >= deadline) return false;
    // The thread tells the hub once the queue is empty (asked for above); a far deadline is
    // waited for in steps.
    hub.Wait(seen, std::min(deadline, Clock::now() + std::chrono::seconds(1)));
  }
}

void Outlet::Abandon() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
}

bool Outlet::Settle(Clock::duration limit) {
  Abandon();
  std::unique_lock<std::mutex> lock(mutex_);
  if (!wake_.wait_for(lock, limit, [this] { return finished_; })) return false;
  lock.unlock();
  if (thread_.joinable()) thread_.join();
  return true;
}

void Outlet::Stop() {
  Abandon();
  if (thread_.joinable()) thread_.join();
}

namespace {
std::atomic<int> left_running{0};
}  // namespace

bool Outlet::AnyLeft() { return left_running.load() > 0; }

bool Outlet::Leave() {
  Abandon();
  std::lock_guard<std::mutex> lock(leave_mutex_);
  if (ended_) return false;
  left_ = true;
  ++left_running;
  return true;
}

void Outlet::NotifyHub() {
  std::lock_guard<std::mutex> lock(leave_mutex_);
  if (!left_) hub_.Notify();
}

void Outlet::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (stop_ || failed_) {
      finished_ = true;
      // Settle may be waiting for the end.
      wake_.notify_all();
      lock.unlock();
      bool left = false;
      {
        std::lock_guard<std::mutex> leave(leave_mutex_);
        ended_ = true;
        left = left_;
        if (!left) hub_.Notify();
      }
      if (left) {
        // Nobody owns the outlet any more: what the write holds goes now (a serial port is
        // closed, so that it can be opened again).
        write_ = nullptr;
        --left_running;
      }
      return;
    }
    std::string bytes = std::move(queue_.front());
    queue_.pop_front();
    queued_ -= bytes.size();
    sending_ = bytes.size();
    lock.unlock();
    const bool ok = write_(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    lock.lock();
    sending_ = 0;
    failed_ = !ok;
    // Told only when the main thread may be waiting for it: the failure, or the room or the end
    // of the queue it found wanting.
    const bool tell = failed_ || (tell_at_ != kNobody && queued_ <= tell_at_);
    if (!tell) continue;
    tell_at_ = kNobody;
    lock.unlock();
    NotifyHub();
    lock.lock();
  }
}

std::string Unsent(Outlet* outlet, const std::string& name) {
  if (outlet == nullptr) return "";
  const std::size_t left = outlet->queued();
  if (left == 0) return "";
  return std::to_string(left) + " bytes still queued for " + name + ", not sent";
}

}  // namespace ovcat
