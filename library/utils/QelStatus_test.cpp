/*
 * Pins every status code to its exact text and checks that codes outside the table fall back to
 * "Unknown status".
 */
#include "utils/QelStatus.h"

#include <gtest/gtest.h>

using ovra::qel::qelStatusText;

TEST(QelStatus, EveryCodeHasItsExactText) {
    const std::pair<int, const char*> table[] = {
        {0, "Success"},
        {1, "Failed to start the pipeline"},
        {2, "Failed to parse the pipeline configuration"},
        {3, "Invalid pipeline configuration"},
        {10, "Fail to parse application arguments"},
        {20, "Pipeline fatal error"},
        {30, "Video encoding error"},
        {40, "Audio encoding error"},
        {100, "Streaming error"},
        {101, "Invalid streaming URL"},
        {102, "Failed to connect to the streaming server"},
        {103, "Failed to stream data on streaming server"},
        {104, "Invalid snapshot URL"},
        {200, "An error occured during capture"},
        {201, "Invalid monitor ID was provided, associated monitor not found"},
        {202, "Invalid window"},
        {205, "Invalid audio device"},
        {210, "Video capture error"},
        {211, "Audio capture error"},
        {212, "Resource not found"},
        {213, "Video input already in use by another app, cannot be streamed"},
    };
    for (const auto& [code, text] : table) EXPECT_EQ(qelStatusText(code), text) << code;
    // The size check catches a code added to the table without a matching row here.
    EXPECT_EQ(ovra::qel::qelStatusTable().size(), std::size(table));
    // at() and qelStatusText must give the same text for a known code.
    EXPECT_EQ(ovra::qel::qelStatusTable().at(201), qelStatusText(201));
}

TEST(QelStatus, CodesOutsideTheTableAreUnknown) {
    // Neighbours of real codes (4, 99, 214), a negative code and a large one must all miss the
    // table.
    for (int code : {4, -1, 7, 99, 214, 1000}) EXPECT_EQ(qelStatusText(code), "Unknown status") << code;
}
