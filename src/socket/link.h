// The link holder: the socket a MySocket currently owns, and the references its threads hold
// to it.
//
// Threads: host threads install, detach and acquire the current link; a worker holds a
// reference to the link it was started with, acts on the state only while that link is still
// the current one (IfCurrent), and detaches it (only it) when its socket fails or ends.
// Lock order: the holder's lock may be taken under the workers' set-up lock, never the other
// way round; what runs under it (a state change) takes no other lock.
#pragma once

#include <atomic>

#include "platform/net.h"
#include "platform/thread.h"

namespace Orvanta::OvComm {

// One socket handle and the flag that tells its workers to stop. The object and each worker
// using the handle hold a reference; the handle is closed when the last one lets go, so a
// worker never calls into a handle value the platform may already have given to a new socket.
struct Link {
  explicit Link(platform::NativeSocket h) : handle(h) {}
  void Retain() { refs.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      platform::SocketClose(handle);
      delete this;
    }
  }

  const platform::NativeSocket handle;
  std::atomic<bool> cancelled{false};
  std::atomic<int> refs{1};
};

// A reference to a Link, let go when it goes out of scope.
class LinkRef {
 public:
  explicit LinkRef(Link* link) : link_(link) {}
  ~LinkRef() {
    if (link_) link_->Release();
  }
  LinkRef(const LinkRef&) = delete;
  LinkRef& operator=(const LinkRef&) = delete;
  LinkRef(LinkRef&& other) noexcept : link_(other.link_) { other.link_ = nullptr; }

  explicit operator bool() const { return link_ != nullptr; }
  Link* get() const { return link_; }
  Link* operator->() const { return link_; }

 private:
  Link* link_;
};

// The current link, or none. The holder owns one reference to it.
class LinkHolder {
 public:
  LinkHolder() = default;
  LinkHolder(const LinkHolder&) = delete;
  LinkHolder& operator=(const LinkHolder&) = delete;
  ~LinkHolder() {
    if (link_) link_->Release();
  }

  // The current link with a reference taken, or none.
  LinkRef Acquire() {
    platform::LockGuard guard(lock_);
    if (link_) link_->Retain();
    return LinkRef(link_);
  }

  bool Empty() {
    platform::LockGuard guard(lock_);
    return link_ == nullptr;
  }

  // Makes fresh, with the reference it was made with, the current link. The caller has made
  // sure there is none.
  void Install(Link* fresh) {
    platform::LockGuard guard(lock_);
    link_ = fresh;
  }

  // Detaches the current link (only when it is expected, if given) and hands over the
  // holder's reference; atDetach runs under the lock first. Null when nothing was detached.
  template <typename AtDetach>
  Link* Detach(Link* expected, AtDetach atDetach) {
    platform::LockGuard guard(lock_);
    if (!link_ || (expected && link_ != expected)) return nullptr;
    Link* dropped = link_;
    link_ = nullptr;
    atDetach();
    return dropped;
  }

  // Runs action under the lock when own is still the current link; returns whether it ran.
  template <typename Action>
  bool IfCurrent(const Link* own, Action action) {
    platform::LockGuard guard(lock_);
    if (link_ != own) return false;
    action();
    return true;
  }

 private:
  platform::Lock lock_;
  Link* link_ = nullptr;
};

}  // namespace Orvanta::OvComm
