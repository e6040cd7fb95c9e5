/*
 * Finds NDI senders through the runtime's finder and turns them into name/address records.
 * cSourceNdiLister owns one finder and one runtime reference; scanForSources creates the finder,
 * waits twice, merges by name and destroys it again. cDynamicSourceNdiLister runs the same
 * wait-then-read steps on its own thread, guarding the finder and the cache with separate mutexes
 * so readers never block on a finder wait. getJsonFormattedNdiSources performs one scan and writes
 * it as JSON.
 */
#include "DeviceListing/NdiSourceLister.h"

#include <chrono>
#include <map>

#include "DeviceListing/ListingUtils.h"
#include "utils/Log.h"

namespace ovra::qel {

// ordered_json keeps keys in insertion order, so "name" precedes "address"; the plain json
// overload stores keys sorted, giving "address" first.
void to_json(nlohmann::ordered_json& j, const cNdiSourceInfo& source) {
    j = nlohmann::ordered_json{{"name", source.getName()}, {"address", source.getAddress()}};
}

void to_json(nlohmann::json& j, const cNdiSourceInfo& source) {
    j = nlohmann::json{{"name", source.getName()}, {"address", source.getAddress()}};
}

// ---- cSourceNdiLister ---------------------------------------------------------------------------------------

cSourceNdiLister::cSourceNdiLister() : runtimeHeld_(NDIlib_initialize()) {}

// The finder goes before the runtime reference, since the finder was created from that runtime.
cSourceNdiLister::~cSourceNdiLister() {
    if (finder_) NDIlib_find_destroy(finder_);
    finder_ = nullptr;
    // Only a reference this lister took is given back: the engine and the NDI elements hold their own.
    if (runtimeHeld_) NDIlib_destroy();
}

std::vector<cNdiSourceInfo> cSourceNdiLister::getCachedSources() { return cache_; }

// Destroying the old finder first keeps at most one finder alive per lister.
bool cSourceNdiLister::initializeSourceFinder() {
    if (finder_) NDIlib_find_destroy(finder_);
    finder_ = NDIlib_find_create_v2(nullptr);
    return finder_ != nullptr;
}

void cSourceNdiLister::destroySourceFinder() {
    if (finder_) NDIlib_find_destroy(finder_);
    finder_ = nullptr;
}

// Without a finder this returns false immediately instead of waiting.
bool cSourceNdiLister::findSources() { return finder_ && NDIlib_find_wait_for_sources(finder_, waitTimeoutMs_); }

// Empty when there is no finder or the runtime returns no list; a null name or address becomes an
// empty text.
std::vector<cNdiSourceInfo> cSourceNdiLister::getCurrentSources() {
    std::vector<cNdiSourceInfo> sources;
    if (!finder_) return sources;
    uint32_t count = 0;
    const NDIlib_source_t* list = NDIlib_find_get_current_sources(finder_, &count);
    if (!list) return sources;
    sources.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        // Names come from the network: keep them valid UTF-8 so that every JSON writer can take them.
        sources.emplace_back(ToValidUtf8(list[i].p_ndi_name ? list[i].p_ndi_name : ""),
                             ToValidUtf8(list[i].p_url_address ? list[i].p_url_address : ""));
    }
    return sources;
}

void cSourceNdiLister::updateCurrentSources() { cache_ = getCurrentSources(); }

std::vector<cNdiSourceInfo> cSourceNdiLister::scanForSources() {
    std::map<std::string, std::string> seen;  // byte-wise order of names
    if (initializeSourceFinder()) {
        for (int pass = 0; pass < 2; ++pass) {
            if (!findSources()) continue;
            for (const auto& s : getCurrentSources()) seen[s.getName()] = s.getAddress();
        }
    }
    std::vector<cNdiSourceInfo> sources;
    sources.reserve(seen.size());
    for (const auto& [name, address] : seen) sources.emplace_back(name, address);
    cache_ = std::move(sources);
    destroySourceFinder();
    return cache_;
}

// ---- cDynamicSourceNdiLister --------------------------------------------------------------------------------

cDynamicSourceNdiLister::cDynamicSourceNdiLister() { waitTimeoutMs_ = 200; }

// Joining the thread here, before the base destructor destroys the finder, keeps the loop from
// touching a destroyed finder.
cDynamicSourceNdiLister::~cDynamicSourceNdiLister() {
    stop();
    thread_.reset();
}

std::vector<cNdiSourceInfo> cDynamicSourceNdiLister::getCachedSources() {
    std::lock_guard lock(listMutex_);
    return cache_;
}

bool cDynamicSourceNdiLister::initializeSourceFinder() {
    std::lock_guard lock(finderMutex_);
    return cSourceNdiLister::initializeSourceFinder();
}

void cDynamicSourceNdiLister::destroySourceFinder() {
    std::lock_guard lock(finderMutex_);
    cSourceNdiLister::destroySourceFinder();
}

bool cDynamicSourceNdiLister::findSources() {
    std::lock_guard lock(finderMutex_);
    return cSourceNdiLister::findSources();
}

// scoped_lock takes both mutexes together without ordering deadlock; the finder lock also covers
// reading the finder's list.
void cDynamicSourceNdiLister::updateCurrentSources() {
    std::scoped_lock lock(finderMutex_, listMutex_);
    utils::LogLine(this, "NdiSourceLister") << "Updating NDI source list.";
    cache_ = getCurrentSources();
}

bool cDynamicSourceNdiLister::getLoopMustExitConditionVariable() {
    std::lock_guard lock(exitMutex_);
    return mustExit_;
}

void cDynamicSourceNdiLister::setLoopMustExitConditionVariable(bool mustExit) {
    std::lock_guard lock(exitMutex_);
    mustExit_ = mustExit;
}

bool cDynamicSourceNdiLister::start() {
    if (running_) {
        utils::LogLine(this, "NdiSourceLister") << "Cannot start NDI source monitoring as it is already running.";
        return false;
    }
    utils::LogLine(this, "NdiSourceLister") << "Starting NDI source monitoring.";
    if (!initializeSourceFinder()) {
        utils::LogLine(this, "NdiSourceLister") << "Fail to start NDI source monitoring";
        return false;
    }
    // Cleared before the thread starts, so the true left by an earlier stop does not end the new
    // loop at once.
    setLoopMustExitConditionVariable(false);
    thread_ = std::make_unique<std::thread>([this] { sourceFinderThreadLoop(); });
    running_ = true;
    return true;
}

void cDynamicSourceNdiLister::stop() {
    if (!running_) return;
    utils::LogLine(this, "NdiSourceLister") << "Stopping NDI source monitoring ...";
    // Setting the flag and then notifying wakes the idle wait early; the loop can still be inside
    // a finder wait of up to 200 ms.
    setLoopMustExitConditionVariable(true);
    exitCondition_.notify_one();
    if (thread_ && thread_->joinable()) thread_->join();
    thread_.reset();
    // Only after the join, since the loop calls the finder.
    destroySourceFinder();
    running_ = false;
}

void cDynamicSourceNdiLister::sourceFinderThreadLoop() {
    try {
        for (;;) {
            if (getLoopMustExitConditionVariable()) break;
            if (findSources()) updateCurrentSources();
            std::unique_lock lock(exitMutex_);
            // The predicate catches a stop whose notify arrived before this wait began; true means
            // stop was requested.
            if (exitCondition_.wait_for(lock, std::chrono::milliseconds(idleWaitMs_), [this] { return mustExit_; }))
                break;
        }
    } catch (const std::exception& e) {
        // Nothing may end the process from this thread; the cache keeps the last list.
        utils::LogLine(this, "NdiSourceLister") << "NDI source monitoring failed: " << e.what();
    }
    utils::LogLine(this, "NdiSourceLister") << "NDI source monitoring's main loop exited properly.";
}

// ---- JSON ---------------------------------------------------------------------------------------------------

std::string getJsonFormattedNdiSources() {
    std::vector<cNdiSourceInfo> sources;
    {
        // The scope releases the lister's finder and runtime reference before the text is built.
        cSourceNdiLister lister;
        sources = lister.scanForSources();
    }
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& s : sources) list.push_back(s);
    // The records hold valid UTF-8 only; replacing keeps the writer from throwing whatever reaches it.
    return list.dump(0, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace ovra::qel
