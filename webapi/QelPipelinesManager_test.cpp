/*
 * Tests the pipeline map through its public calls: lookups and deletes of absent, failed and named
 * entries, replacing an identifier, adds of one identifier from several threads at once, and
 * stopping pipelines when the manager is destroyed. Pipelines are built from test video and audio
 * sources with the fake streaming protocol. Whether a pipeline runs is read from its engine, and
 * waitFor polls where starting is asynchronous. A subclass makes snapshotEntries public so the
 * tests can count entries and check their order.
 */
#include "QelPipelinesManager.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "testsupport/WaitFor.h"

using namespace ovra::qel;
using namespace ovra::qel::test;
using namespace std::chrono_literals;

namespace {

// Every successful add in these tests uses these arguments, and creation with them is expected to
// return 0.
const std::string kFake = "--video-source-type=test --audio-source-type=test --streaming-protocol=fake";

class Manager : public QelPipelinesManager {
public:
    using QelPipelinesManager::snapshotEntries;
};

// Returns null both when the identifier is absent and when it holds a creation code, so callers
// only need to test one pointer.
std::shared_ptr<QelAppPipeline> pipelineOf(QelPipelinesManager& manager, const std::string& id) {
    QelPipelinesManager::Entry entry;
    if (!manager.findPipeline(id, entry)) return nullptr;
    auto* named = std::get_if<std::shared_ptr<QelAppPipeline>>(&entry);
    return named ? *named : nullptr;
}

// Uses EXPECT because ASSERT cannot return from a function that returns a value; callers ASSERT on
// the pointer they get back.
std::shared_ptr<QelAppPipeline> startOne(QelPipelinesManager& manager, const std::string& id) {
    EXPECT_EQ(manager.addPipeline(id, kFake), 0);
    auto named = pipelineOf(manager, id);
    EXPECT_TRUE(named);
    if (named) {
        EXPECT_EQ(named->start(), 0);
    }
    return named;
}

}  // namespace

TEST(QelPipelinesManager, LooksUpAndDeletesEntries) {
    Manager manager;
    QelPipelinesManager::Entry entry;
    EXPECT_FALSE(manager.findPipeline("none", entry));
    EXPECT_FALSE(manager.deletePipeline("none"));

    // A width that is not a number makes creation fail with 10, and the identifier keeps that code
    // as its entry.
    EXPECT_EQ(manager.addPipeline("bad", "--width=abc --streaming-protocol=fake"), 10);
    ASSERT_TRUE(manager.findPipeline("bad", entry));
    ASSERT_TRUE(std::holds_alternative<int32_t>(entry));
    EXPECT_EQ(std::get<int32_t>(entry), 10);

    EXPECT_EQ(manager.addPipeline("b", kFake), 0);
    EXPECT_EQ(manager.addPipeline("a", kFake), 0);
    std::vector<std::string> ids;
    // The map is ordered, so identifiers come back sorted even though b was added before a.
    for (const auto& [id, e] : manager.snapshotEntries()) ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "bad"}));

    EXPECT_TRUE(manager.deletePipeline("bad")) << "an error entry is deleted like any other";
    EXPECT_FALSE(manager.findPipeline("bad", entry));
    EXPECT_TRUE(manager.deletePipeline("a"));
    EXPECT_EQ(manager.snapshotEntries().size(), 1u);
}

// A new start for an identifier stops the pipeline it held before the new one is made; a failed creation leaves the
// identifier with the code and the old pipeline gone.
TEST(QelPipelinesManager, ReplacingAnIdentifierStopsItsPipeline) {
    Manager manager;
    auto first = startOne(manager, "cam");
    ASSERT_TRUE(first);
    const auto firstEngine = first->getPipeline();
    // Starting is asynchronous, so the test waits for the first engine to run before it checks
    // that replacing stops it.
    ASSERT_TRUE(waitFor([&] { return firstEngine->isActive(); }));

    auto second = startOne(manager, "cam");
    ASSERT_TRUE(second);
    EXPECT_NE(first, second);
    EXPECT_FALSE(firstEngine->isActive());
    EXPECT_TRUE(second->getPipeline()->isActive());

    const auto secondEngine = second->getPipeline();
    // --help makes creation fail with 10; the running pipeline is still stopped, and only the code
    // stays under the identifier.
    EXPECT_EQ(manager.addPipeline("cam", "--help"), 10);
    EXPECT_FALSE(secondEngine->isActive());
    QelPipelinesManager::Entry entry;
    ASSERT_TRUE(manager.findPipeline("cam", entry));
    EXPECT_EQ(std::get<int32_t>(entry), 10);
    EXPECT_EQ(manager.snapshotEntries().size(), 1u);
}

// Several hosts' requests starting one identifier at once: one entry, and only the pipeline it holds runs.
TEST(QelPipelinesManager, OverlappingStartsOfOneIdentifierLeaveOnePipelineRunning) {
    Manager manager;
    std::vector<std::shared_ptr<QelAppPipeline>> seen(5);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        // Each thread starts whatever the map holds right after its own add, which another
        // thread's add may already have replaced.
        threads.emplace_back([&, i] {
            manager.addPipeline("same", kFake);
            seen[i] = pipelineOf(manager, "same");
            if (seen[i]) seen[i]->start();
        });
    }
    for (auto& t : threads) t.join();

    ASSERT_EQ(manager.snapshotEntries().size(), 1u);
    const auto kept = pipelineOf(manager, "same");
    ASSERT_TRUE(kept);
    EXPECT_TRUE(waitFor([&] { return kept->getPipeline()->isActive(); }));
    // Any pipeline a thread saw that the map no longer holds must not be running.
    for (const auto& named : seen) {
        if (named && named != kept) {
            EXPECT_FALSE(named->getPipeline()->isActive());
        }
    }
}

TEST(QelPipelinesManager, DestroyingTheManagerStopsEveryPipeline) {
    // The engines are kept outside the manager's scope so they can be checked after the manager's
    // destructor has run.
    std::shared_ptr<cCaptureAndStreamingPipeline> engines[2];
    {
        Manager manager;
        for (int i = 0; i < 2; ++i) {
            auto named = startOne(manager, "p" + std::to_string(i));
            ASSERT_TRUE(named);
            engines[i] = named->getPipeline();
        }
        for (auto& engine : engines) ASSERT_TRUE(waitFor([&] { return engine->isActive(); }));
    }
    for (auto& engine : engines) EXPECT_FALSE(engine->isActive());
}
