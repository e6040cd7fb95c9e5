// A reader/writer lock that never starves writers: once a writer waits, new readers wait behind it, so a host that
// polls the slide show's state without pause cannot hold off a slide change.
#pragma once

#include <condition_variable>
#include <mutex>

namespace kesh::repository {

class ScriptLock {
public:
    void lock();
    void unlock();
    void lock_shared();
    // False when a writer holds the lock or waits for it.
    bool try_lock_shared();
    void unlock_shared();

private:
    std::mutex mutex_;
    std::condition_variable readersGo_;
    std::condition_variable writerGo_;
    int activeReaders_ = 0;
    int waitingWriters_ = 0;
    bool writerActive_ = false;
};

// The one lock of the process that every repository's script runs share.
ScriptLock& ProcessScriptLock();

}  // namespace kesh::repository
