/*
 * Checks quoteLaunchValue against gst_parse_launch itself: each value is embedded as a filesink
 * location, and the parsed pipeline is then inspected.
 */
#include "utils/LaunchQuote.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

using ovra::qel::utils::quoteLaunchValue;

// A hostile value stays one property value: nothing it holds adds elements, links or properties.
TEST(LaunchQuote, HostileValuesStayOnePropertyValue) {
    const std::string values[] = {
        "a ! filesink location=/tmp/x",
        "tab\there",
        "quote\"inside",
        "back\\slash\\",
        "\" ! fakesink name=evil \"",
        "STUDIO-PC (Camera 1)",
        "#!::r=live,m=publish",
        "\"unbalanced",
    };
    for (const auto& value : values) {
        GError* error = nullptr;
        GstElement* pipeline = gst_parse_launch(
            ("fakesrc ! filesink name=sink location=" + quoteLaunchValue(value)).c_str(), &error);
        ASSERT_EQ(error, nullptr) << value << ": " << (error ? error->message : "");
        ASSERT_NE(pipeline, nullptr);
        // Exactly two children shows the value added no element; reading location back shows it
        // arrived unchanged, including values that begin with a quote.
        EXPECT_EQ(GST_BIN_NUMCHILDREN(GST_BIN(pipeline)), 2) << value;
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        ASSERT_NE(sink, nullptr);
        gchar* location = nullptr;
        g_object_get(sink, "location", &location, nullptr);
        EXPECT_STREQ(location, value.c_str());
        g_free(location);
        gst_object_unref(sink);
        gst_object_unref(pipeline);
    }
}

TEST(LaunchQuote, EscapesOnlyQuotesAndBackslashes) {
    // An empty value still yields a pair of quotes, and blanks are never escaped.
    EXPECT_EQ(quoteLaunchValue(""), "\"\"");
    EXPECT_EQ(quoteLaunchValue("a b"), "\"a b\"");
    EXPECT_EQ(quoteLaunchValue("a\"b\\c"), "\"a\\\"b\\\\c\"");
}
