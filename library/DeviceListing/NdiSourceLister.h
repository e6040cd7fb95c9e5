// NDI senders on the network, found through the NDI runtime's finder: once (a scan), or continuously on a thread of
// the lister's own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/ndi-interface/ndiruntime.h"

namespace ovra::qel {

// One NDI source. Texts the runtime leaves absent are empty; bytes that are not UTF-8 are replaced by U+FFFD, so a
// record always serialises.
class cNdiSourceInfo {
public:
    cNdiSourceInfo() = default;
    cNdiSourceInfo(std::string name, std::string address) : name_(std::move(name)), address_(std::move(address)) {}

    const std::string& getName() const { return name_; }
    const std::string& getAddress() const { return address_; }

    bool operator==(const cNdiSourceInfo& other) const = default;

private:
    std::string name_;
    std::string address_;
};

// {"name": ..., "address": ...}, in that order (an ordered_json keeps it).
void to_json(nlohmann::ordered_json& j, const cNdiSourceInfo& source);
void to_json(nlohmann::json& j, const cNdiSourceInfo& source);

class cSourceNdiLister {
public:
    cSourceNdiLister();
    virtual ~cSourceNdiLister();
    cSourceNdiLister(const cSourceNdiLister&) = delete;
    cSourceNdiLister& operator=(const cSourceNdiLister&) = delete;

    virtual std::vector<cNdiSourceInfo> getCachedSources();
    // Creates a finder, destroying the previous one; true when it was created.
    virtual bool initializeSourceFinder();
    virtual void destroySourceFinder();
    // Waits on the finder for at most the wait time-out; true when the source list changed.
    virtual bool findSources();
    // The finder's current sources, in the runtime's order.
    std::vector<cNdiSourceInfo> getCurrentSources();
    virtual void updateCurrentSources();
    // One complete scan: two waits, every name seen once (with its latest address), sorted by name. The finder
    // exists only during the scan.
    std::vector<cNdiSourceInfo> scanForSources();

protected:
    NDIlib_find_instance_t finder_ = nullptr;
    uint32_t waitTimeoutMs_ = 2500;
    std::vector<cNdiSourceInfo> cache_;

private:
    bool runtimeHeld_ = false;  // released on destruction only when it was taken
};

// The same finder driven by a thread of its own; the cache can be read from any thread.
class cDynamicSourceNdiLister : public cSourceNdiLister {
public:
    cDynamicSourceNdiLister();
    ~cDynamicSourceNdiLister() override;

    std::vector<cNdiSourceInfo> getCachedSources() override;
    bool initializeSourceFinder() override;
    void destroySourceFinder() override;
    bool findSources() override;
    void updateCurrentSources() override;

    // Starts the discovery thread; false when it runs already or no finder can be made.
    bool start();
    // Ends and joins the thread (within one finder wait) and destroys the finder; the cache is kept.
    void stop();
    void sourceFinderThreadLoop();

    uint32_t getLoopIdleMustExitTimeoutMs() const { return idleWaitMs_; }
    bool getLoopMustExitConditionVariable();
    void setLoopMustExitConditionVariable(bool mustExit);

private:
    bool running_ = false;
    std::mutex finderMutex_;
    std::mutex listMutex_;
    uint32_t idleWaitMs_ = 100;
    bool mustExit_ = false;
    std::mutex exitMutex_;
    std::condition_variable exitCondition_;
    std::unique_ptr<std::thread> thread_;
};

// One scan written as JSON: an array of {"name", "address"} objects, one member per line, or "[]".
std::string getJsonFormattedNdiSources();

}  // namespace ovra::qel
