/*
 * Implements the writer-preferring reader/writer lock with one mutex guarding the three counters;
 * writers sleep on writerGo_ and readers on readersGo_, and each unlock decides which of the two
 * groups to wake.
 */
#include "internal/repository/script_lock.h"

namespace kesh::repository {

void ScriptLock::lock() {
    std::unique_lock lk(mutex_);
    ++waitingWriters_;
    // Counting itself as waiting before it sleeps is what turns new readers away in lock_shared
    // and try_lock_shared.
    writerGo_.wait(lk, [this] { return !writerActive_ && activeReaders_ == 0; });
    --waitingWriters_;
    writerActive_ = true;
}

void ScriptLock::unlock() {
    std::lock_guard lk(mutex_);
    writerActive_ = false;
    // Writers first: readers that arrived while this writer ran wait behind the next one.
    if (waitingWriters_ > 0) {
        writerGo_.notify_one();
    } else {
        readersGo_.notify_all();
    }
}

void ScriptLock::lock_shared() {
    std::unique_lock lk(mutex_);
    readersGo_.wait(lk, [this] { return !writerActive_ && waitingWriters_ == 0; });
    ++activeReaders_;
}

bool ScriptLock::try_lock_shared() {
    std::lock_guard lk(mutex_);
    if (writerActive_ || waitingWriters_ > 0) return false;
    ++activeReaders_;
    return true;
}

void ScriptLock::unlock_shared() {
    std::lock_guard lk(mutex_);
    // Only the last reader out wakes a writer; readers turned away meanwhile are woken later by
    // unlock once no writer waits.
    if (--activeReaders_ == 0 && waitingWriters_ > 0) writerGo_.notify_one();
}

ScriptLock& ProcessScriptLock() {
    static ScriptLock lock;
    return lock;
}

}  // namespace kesh::repository
