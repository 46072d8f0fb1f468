// Locks of the common library: an interface, a critical section and a scope guard.
#pragma once

#include <windows.h>

namespace CvCommon {
namespace Synchronize {

class Base {
 public:
  virtual ~Base() = default;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
};

class CriticalSection final : public Base {
 public:
  CriticalSection() noexcept { ::InitializeCriticalSection(&m_cs); }
  ~CriticalSection() override { ::DeleteCriticalSection(&m_cs); }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Lock() override { ::EnterCriticalSection(&m_cs); }
  void Unlock() override { ::LeaveCriticalSection(&m_cs); }
  // Takes the lock only when no other thread holds it.
  bool TryLock() { return ::TryEnterCriticalSection(&m_cs) != FALSE; }

 private:
  CRITICAL_SECTION m_cs;
};

// Locks on construction, unlocks on destruction.
class SingleLock {
 public:
  explicit SingleLock(Base* lock) : m_pLock(lock) { m_pLock->Lock(); }
  ~SingleLock() { m_pLock->Unlock(); }
  SingleLock(const SingleLock&) = delete;
  SingleLock& operator=(const SingleLock&) = delete;

 private:
  Base* m_pLock;
};

}  // namespace Synchronize
}  // namespace CvCommon
