#include "socket/ready_set.h"

#include <ovcomm/ReadySet.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>

#include "platform/errors.h"
#include "socket/socket_core.h"

namespace Orvanta::OvComm {

// --- A member's side ------------------------------------------------------------------------

void ReadyMember::Notify(ReadyList& s) { s.Notify(*this); }

void ReadyMember::Leave() {
  std::lock_guard<std::mutex> guard(lock);
  ReadyList* s = set.load();
  if (!s) return;
  std::lock_guard<std::mutex> inner(s->mutex_);
  s->Drop(*this);
}

// --- The set --------------------------------------------------------------------------------

ReadyList::~ReadyList() {
  std::unique_lock<std::mutex> guard(mutex_);
  while (!members_.empty()) {
    ReadyMember* m = members_.back();
    // A member's lock comes before the set's. One that is busy (its read thread telling this
    // set, or its socket leaving) is tried again once this lock has been let go for it; a
    // member still listed here cannot be gone, as leaving takes this lock.
    if (m->lock.try_lock()) {
      Drop(*m);
      m->lock.unlock();
    } else {
      guard.unlock();
      std::this_thread::yield();
      guard.lock();
    }
  }
}

int ReadyList::Add(ReadyMember& m) {
  std::lock_guard<std::mutex> guard(m.lock);
  ReadyList* current = m.set.load();
  if (current == this) return 0;
  if (current) return kErrIsConnected;
  std::lock_guard<std::mutex> inner(mutex_);
  try {
    const size_t room = members_.size() + 1;
    members_.reserve(room);
    listed_.reserve(room);
    scratch_.reserve(room);
  } catch (const std::bad_alloc&) {
    return kErrNoBuffers;
  }
  members_.push_back(&m);
  m.listed.store(false);
  // Published before the look at the member's queue: a chunk queued meanwhile is either seen
  // here, or its read thread finds the set and lists the member itself.
  m.set.store(this);
  if (m.Ready()) {
    m.listed.store(true);
    listed_.push_back(&m);
    if (waiters_ > 0) changed_.notify_all();
  }
  return 0;
}

bool ReadyList::Remove(ReadyMember& m) {
  std::lock_guard<std::mutex> guard(m.lock);
  if (m.set.load() != this) return false;
  std::lock_guard<std::mutex> inner(mutex_);
  Drop(m);
  return true;
}

void ReadyList::Drop(ReadyMember& m) {
  members_.erase(std::remove(members_.begin(), members_.end(), &m), members_.end());
  listed_.erase(std::remove(listed_.begin(), listed_.end(), &m), listed_.end());
  m.set.store(nullptr);
  m.listed.store(false);
}

void ReadyList::Notify(ReadyMember& m) {
  if (m.listed.exchange(true)) return;
  bool wake;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Never allocates: listed_ has room for every member, and a member is listed once.
    listed_.push_back(&m);
    wake = waiters_ > 0;
  }
  // After the mutex is let go, so that the woken host does not run into it.
  if (wake) changed_.notify_all();
}

int ReadyList::Collect(MySocket** ready, int max) {
  // Members handed out go to the back of the list, so that with more ready members than max a
  // later Wait hands out the others first.
  int n = 0;
  scratch_.clear();
  size_t kept = 0;
  for (size_t i = 0; i < listed_.size(); ++i) {
    ReadyMember* m = listed_[i];
    if (n >= max) {
      listed_[kept++] = m;
      continue;
    }
    m->listed.store(false);
    if (!m->Ready()) continue;  // no longer listed: its read thread lists it again
    ready[n++] = m->owner;
    // Still ready, so it stays listed, unless its read thread has just listed it again and
    // puts it on the list itself once this mutex is let go.
    if (!m->listed.exchange(true)) scratch_.push_back(m);
  }
  listed_.resize(kept);
  listed_.insert(listed_.end(), scratch_.begin(), scratch_.end());
  return n;
}

int ReadyList::Wait(MySocket** ready, int max, int milliseconds) {
  if (!ready || max < 1) return 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  std::unique_lock<std::mutex> guard(mutex_);
  for (;;) {
    if (woken_) {
      woken_ = false;
      return 0;
    }
    const int n = Collect(ready, max);
    if (n > 0 || milliseconds == 0) return n;
    if (milliseconds > 0 && std::chrono::steady_clock::now() >= deadline) return 0;
    ++waiters_;
    if (milliseconds < 0)
      changed_.wait(guard);
    else
      changed_.wait_until(guard, deadline);
    --waiters_;
  }
}

void ReadyList::Wake() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    woken_ = true;
  }
  changed_.notify_all();
}

// --- ReadySet -------------------------------------------------------------------------------

struct ReadySet::Impl : ReadyList {};

ReadySet::ReadySet() : m_impl(new Impl) {}

ReadySet::~ReadySet() { delete m_impl; }

bool ReadySet::Add(MySocket& socket) {
  const int error = m_impl->Add(socket.m_core->ready);
  if (error == 0) return true;
  socket.m_core->lastError.store(error);
  return false;
}

bool ReadySet::Remove(MySocket& socket) { return m_impl->Remove(socket.m_core->ready); }

int ReadySet::Wait(MySocket** ready, int max, int milliseconds) {
  return m_impl->Wait(ready, max, milliseconds);
}

void ReadySet::Wake() { m_impl->Wake(); }

}  // namespace Orvanta::OvComm
