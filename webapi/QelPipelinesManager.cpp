#include "QelPipelinesManager.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace ovra::qel {

QelPipelinesManager::QelPipelinesManager(const QelAppPipeline::sTiming& timing) : timing_(timing) {}

QelPipelinesManager::~QelPipelinesManager() {
    // The pipelines are stopped by their destructors, outside the mutex.
    std::map<std::string, Entry> remaining;
    {
        std::lock_guard lock(pipelinesMutex_);
        remaining.swap(pipelines_);
    }
}

utils::LogLine QelPipelinesManager::log() const { return utils::LogLine(this, "QelPipelinesManager"); }

int QelPipelinesManager::addPipeline(const std::string& id, const std::string& arguments) {
    bool present = false;
    {
        std::lock_guard lock(pipelinesMutex_);
        present = pipelines_.count(id) != 0;
    }
    if (present) {
        log() << "Replacing pipeline " << id;
        deletePipeline(id);
    }

    auto created = createPipeline(id, arguments);
    Entry entry;
    int code = 0;
    if (auto* named = std::get_if<std::shared_ptr<QelAppPipeline>>(&created)) {
        entry = std::move(*named);
    } else {
        code = std::get<int>(created);
        entry = static_cast<int32_t>(code);
        log() << "Creation of pipeline " << id << " failed (" << code << ")";
    }

    Entry displaced;
    {
        std::lock_guard lock(pipelinesMutex_);
        auto& slot = pipelines_[id];
        displaced = std::move(slot);
        slot = std::move(entry);
    }
    if (auto* old = std::get_if<std::shared_ptr<QelAppPipeline>>(&displaced); old && *old) {
        log() << "Pipeline " << id << " was replaced meanwhile; stopping the replaced one";
        (*old)->stop();
    }
    return code;
}

bool QelPipelinesManager::findPipeline(const std::string& id, Entry& entry) {
    std::lock_guard lock(pipelinesMutex_);
    const auto it = pipelines_.find(id);
    if (it == pipelines_.end()) return false;
    entry = it->second;
    return true;
}

bool QelPipelinesManager::deletePipeline(const std::string& id) {
    std::shared_ptr<QelAppPipeline> named;
    {
        std::lock_guard lock(pipelinesMutex_);
        const auto it = pipelines_.find(id);
        if (it == pipelines_.end()) return false;
        if (auto* p = std::get_if<std::shared_ptr<QelAppPipeline>>(&it->second)) named = *p;
        pipelines_.erase(it);
    }
    log() << "Deleted pipeline " << id;
    if (named) {
        named->stop();
        named.reset();
        releaseFreedMemory();
    }
    return true;
}

// A pipeline's run frees megabytes of buffers across the allocator's arenas, which keep the pages; a host that starts
// and stops pipelines for days would see the engine's resident size climb by the cycle. Once a deleted pipeline is
// let go, the free pages go back to the system.
void QelPipelinesManager::releaseFreedMemory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

std::vector<std::pair<std::string, QelPipelinesManager::Entry>> QelPipelinesManager::snapshotEntries() {
    std::lock_guard lock(pipelinesMutex_);
    return {pipelines_.begin(), pipelines_.end()};
}

QelAppPipeline::CreateResult QelPipelinesManager::createPipeline(const std::string& id, const std::string& arguments) {
    return QelAppPipeline::create(id, arguments, timing_);
}

}  // namespace ovra::qel
