// The named pipelines of the Web API, by identifier. The map's mutex is held only for lookups, inserts and erases:
// pipelines are created, started and stopped outside it. Whoever holds it may take a pipeline's own lock inside it,
// never the reverse. Reads of status, metrics and statistics take a copy of the entries and then only what each
// pipeline last published, so that they never wait for a pipeline that is starting, stopping or restarting.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "QelAppPipeline.h"

namespace ovra::qel {

class QelPipelinesManager {
public:
    // A named pipeline, or the code that creating the one for this identifier failed with.
    using Entry = std::variant<std::shared_ptr<QelAppPipeline>, int32_t>;

    explicit QelPipelinesManager(const QelAppPipeline::sTiming& timing = {});
    virtual ~QelPipelinesManager();
    QelPipelinesManager(const QelPipelinesManager&) = delete;
    QelPipelinesManager& operator=(const QelPipelinesManager&) = delete;

    // Replaces whatever the identifier holds (stopping its pipeline first) by a new named pipeline, not started.
    // 0, or the creation code, which the identifier then holds.
    int addPipeline(const std::string& id, const std::string& arguments);
    // A copy of the identifier's entry (keeping its pipeline alive); false when it is not in the map.
    bool findPipeline(const std::string& id, Entry& entry);
    // Removes the identifier and stops its pipeline; false when it is not in the map.
    bool deletePipeline(const std::string& id);

protected:
    // Makes the named pipeline for an identifier, or says why not; called without the map mutex. Tests answer codes
    // that no real source of theirs can give.
    virtual QelAppPipeline::CreateResult createPipeline(const std::string& id, const std::string& arguments);
    // Every entry, in identifier order, copied under the map mutex.
    std::vector<std::pair<std::string, Entry>> snapshotEntries();

private:
    static void releaseFreedMemory();
    utils::LogLine log() const;

    const QelAppPipeline::sTiming timing_;
    std::mutex pipelinesMutex_;  // guards pipelines_; taken before a pipeline's own lock, never after
    std::map<std::string, Entry> pipelines_;
};

}  // namespace ovra::qel
