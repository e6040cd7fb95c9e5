/*
 * Builds ERROR messages as if posted by an identity element carrying the name to be matched, or by
 * no element, runs them through cMessageError, and compares the status and parsed fields with
 * expected values. An EOS message checks that non-error messages leave every field at its default.
 */
#include "Pipeline/MessageError.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

using ovra::qel::cMessageError;

namespace {

// An ERROR message as an element of the given name (null: no source) would post it.
int statusOf(const char* sourceName, const char* message, const char* debug) {
    // Only the element's name is read by the mapping, so any factory serves.
    GstElement* source = sourceName ? gst_element_factory_make("identity", sourceName) : nullptr;
    GError* error = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_FAILED, message);
    // A null source produces a message without a source, which maps to 20.
    GstMessage* msg = gst_message_new_error(source ? GST_OBJECT(source) : nullptr, error, debug);
    const int status = cMessageError(msg).getQelStatus();
    gst_message_unref(msg);
    // gst_message_new_error copies the GError, so the caller's copy is freed separately.
    g_error_free(error);
    if (source) gst_object_unref(source);
    return status;
}

// The rows pin down the fine points: "Resource not found" without a period gives 210 from video
// capture but 212 from audio capture; upper-case names fall to 20; debug text outranks message
// text; and unmatched streaming errors give 100.
TEST(ErrorMapping, MapsByElementNameAndTexts) {
    struct Case {
        const char* source;
        const char* message;
        const char* debug;
        int status;
    } cases[] = {
        {"video-capture-element", "Invalid window ID 42", nullptr, 202},
        {"video-capture-element", "Invalid window name", "", 202},
        {"video-capture-element", "Resource not found.", nullptr, 212},
        {"video-capture-element", "Resource not found", nullptr, 210},
        {"video-capture-element", "anything", nullptr, 210},
        {"video-encoding-element", "Resource not found.", nullptr, 30},
        {"audio-capture-element", "CoreAudio device not found", nullptr, 205},
        {"audio-capture-element", "Resource not found", nullptr, 212},
        {"audio-capture-element", "boom", nullptr, 211},
        {"audio-encoding-element", "boom", nullptr, 40},
        {"filesrc3", "boom", nullptr, 211},
        {"multifilesrc0", "Resource not found", nullptr, 212},
        {"streaming-out-element", "x", "No valid RTSP URL was provided", 101},
        {"streaming-out-element", "x", "...Failed to connect.", 102},
        {"streaming-out-element", "x", "Could not receive message", 103},
        {"streaming-out-element", "x", "Could not send message", 103},
        {"streaming-out-element", "Failed to connect", "", 102},
        {"streaming-out-element", "Failed to connect", nullptr, 102},
        {"streaming-out-element", "nothing known", "gst stuff domain g-io-error-quark code 5", 103},
        {"streaming-out-element", "Failed to write to SRT socket: Connection does not exist", nullptr, 102},
        {"streaming-out-element", "Connection refused: Could not connect to 127.0.0.1", "refused", 100},
        {"VIDEO-CAPTURE-ELEMENT", "Invalid window ID", nullptr, 20},
        {"muxer", "boom", nullptr, 20},
        {nullptr, "boom", nullptr, 20},
    };
    // The failure output prints the source, message and debug text, with "(null)" for absent
    // values, to identify the row.
    for (const auto& c : cases)
        EXPECT_EQ(statusOf(c.source, c.message, c.debug), c.status)
            << (c.source ? c.source : "(null)") << " / " << c.message << " / " << (c.debug ? c.debug : "(null)");
}

// A null debug text reads back as an empty string. The domain name is the string form of the
// GStreamer stream-error quark.
TEST(ErrorMapping, ParsesTheMessageFields) {
    GstElement* source = gst_element_factory_make("identity", "streaming-out-element");
    GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "text");
    GstMessage* msg = gst_message_new_error(GST_OBJECT(source), error, nullptr);
    cMessageError parsed(msg);
    EXPECT_EQ(parsed.getSourceName(), "streaming-out-element");
    EXPECT_EQ(parsed.getMessage(), "text");
    EXPECT_EQ(parsed.getDebug(), "");
    EXPECT_EQ(parsed.getCode(), GST_STREAM_ERROR_FAILED);
    EXPECT_EQ(parsed.getDomainName(), "gst-stream-error-quark");
    gst_message_unref(msg);
    g_error_free(error);

    // The same named source is reused to show that a non-error message does not even read the
    // source name.
    GstMessage* eos = gst_message_new_eos(GST_OBJECT(source));
    cMessageError notAnError(eos);
    EXPECT_EQ(notAnError.getSourceName(), "");
    EXPECT_EQ(notAnError.getCode(), 0);
    EXPECT_EQ(notAnError.getDomain(), 0u);
    gst_message_unref(eos);
    gst_object_unref(source);
}

}  // namespace
