/*
 * Checks that a fresh record reports -1 rates and a zero period, and that the collector applies
 * its warm-up cutoff and computes the count, average, minimum, maximum and last value of a series.
 */
#include "Pipeline/SampleStats.h"

#include <gtest/gtest.h>

using namespace ovra::qel;

TEST(SampleStats, FreshRecordIsUnknown) {
    cCaptureAndStreamingSampleStats s;
    EXPECT_EQ(s.getVideoCaptureFps(), -1.0);
    EXPECT_EQ(s.getVideoEncodingFps(), -1.0);
    EXPECT_EQ(s.getVideoEncodingBitrateKbps(), -1.0);
    EXPECT_EQ(s.getStreamingBitrateKbps(), -1.0);
    EXPECT_EQ(s.getSamplePeriodStart(), 0.0);
    EXPECT_EQ(s.getSamplePeriodEnd(), 0.0);
}

TEST(SampleStats, CollectorSeries) {
    cSampleStatsCollector c;
    c.setMinTime(5);
    // 4.9 lies before the 5 s minimum, so this sample is refused and never counted.
    EXPECT_FALSE(c.addStat("fps", 99, 4.9, 4.9));
    EXPECT_TRUE(c.addStat("fps", 10, 5.0, 5.0));
    EXPECT_TRUE(c.addStat("fps", 30, 6.0, 6.0));
    EXPECT_TRUE(c.addStat("fps", 20, 7.0, 7.0));
    EXPECT_EQ(c.getStatNbSamplePeriod("fps"), 3u);
    // (10 + 30 + 20) / 3 = 20; the refused 99 would have changed this.
    EXPECT_EQ(c.getStatAverage("fps"), 20.0);
    EXPECT_EQ(c.getStatMin("fps"), 10.0);
    EXPECT_EQ(c.getStatMax("fps"), 30.0);
    EXPECT_EQ(c.getStatLastPeriod("fps"), 20.0);

    EXPECT_EQ(c.getStatNbSamplePeriod("none"), 0u);
    for (auto query : {&cSampleStatsCollector::getStatAverage, &cSampleStatsCollector::getStatMin,
                       &cSampleStatsCollector::getStatMax, &cSampleStatsCollector::getStatLastPeriod})
        EXPECT_EQ((c.*query)("none"), -1.0);

    // An unknown rate (-1) is averaged like any value.
    c.addStat("rate", -1, 6, 6);
    c.addStat("rate", 3, 7, 7);
    // (-1 + 3) / 2 = 1.
    EXPECT_EQ(c.getStatAverage("rate"), 1.0);
    EXPECT_EQ(c.getStatMin("rate"), -1.0);
}
