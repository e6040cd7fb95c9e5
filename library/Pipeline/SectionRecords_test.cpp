/*
 * Checks the queue's pipeline text with set and default fields, and that a fresh metric binding
 * has an empty element name and the undefined type, numbered 10.
 */
#include "Pipeline/SectionRecords.h"

#include <gtest/gtest.h>

using namespace ovra::qel;

TEST(SectionRecords, QueueText) {
    cQueue q("video-capture-queue-out");
    q.setMaxSizeBuffers(3);
    q.setLeaky("downstream");
    EXPECT_EQ(q.build(), " ! queue max-size-buffers=3 max-size-bytes=0 leaky=downstream name=video-capture-queue-out");
    EXPECT_EQ(cQueue("q").build(), " ! queue max-size-buffers=0 max-size-bytes=0 leaky=no name=q");
}

TEST(SectionRecords, FreshMetricConfigIsUndefined) {
    cMetricConfig m;
    EXPECT_EQ(m.getElementName(), "");
    EXPECT_EQ(m.getMetricType(), METRIC_UNDEFINED);
    EXPECT_EQ(static_cast<int>(m.getMetricType()), 10);
}
