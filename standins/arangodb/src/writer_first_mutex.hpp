#pragma once
// A reader/writer lock on which a waiting writer holds back new readers. The default lock lets
// readers in while a writer waits, so a steady stream of overlapping reads would keep every
// write waiting for as long as the stream lasts.
#include <pthread.h>

#include <system_error>

namespace arangodb_standin {

class WriterFirstMutex {
public:
    WriterFirstMutex() {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        const int failed = pthread_rwlock_init(&lock_, &attr);
        pthread_rwlockattr_destroy(&attr);
        if (failed) throw std::system_error(failed, std::generic_category(), "pthread_rwlock_init");
    }
    ~WriterFirstMutex() { pthread_rwlock_destroy(&lock_); }
    WriterFirstMutex(const WriterFirstMutex&) = delete;
    WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;

    void lock() { check(pthread_rwlock_wrlock(&lock_)); }
    bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
    void unlock() { pthread_rwlock_unlock(&lock_); }
    // A thread never takes the shared lock twice: with a writer waiting, the second would wait too.
    void lock_shared() { check(pthread_rwlock_rdlock(&lock_)); }
    bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }

private:
    static void check(int failed) {
        if (failed) throw std::system_error(failed, std::generic_category(), "pthread_rwlock");
    }

    pthread_rwlock_t lock_;
};

}  // namespace arangodb_standin
