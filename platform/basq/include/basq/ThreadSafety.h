#pragma once
// Which lock guards which member, said where the member is declared and
// checked by clang's thread-safety analysis (-Wthread-safety; the test
// script builds the folders that use these with it). Other compilers see
// nothing.
//
//   basq::CMutex m_lock;
//   int m_count GUARDED_BY(m_lock) = 0;    // read or written only under m_lock
//   void addLocked() REQUIRES(m_lock);     // the caller holds m_lock
//   void add() EXCLUDES(m_lock);           // takes m_lock itself
//
// basq's mutexes are capabilities and CMutexLock / CMutexUnlock are scoped
// holders, so `CMutexLock lock(m_lock);` counts as holding m_lock until the
// scope ends or lock.unlock(). NO_THREAD_SAFETY_ANALYSIS marks a function
// whose locking the analysis cannot follow (say why beside it).

#if defined(__clang__)
#define BASQ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BASQ_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) BASQ_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY BASQ_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) BASQ_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) BASQ_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) BASQ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) BASQ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) BASQ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) BASQ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) BASQ_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) BASQ_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS BASQ_THREAD_ANNOTATION(no_thread_safety_analysis)
