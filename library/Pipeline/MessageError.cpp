/*
 * Copies the source name, texts, code and domain of a GStreamer ERROR message into owned fields,
 * then maps them to a status number. The source element's exact name picks one per-element mapper,
 * and within that mapper the first matching substring of the message or debug text picks the code.
 * Unknown sources give 20, and every mapping is logged.
 */
#include "MessageError.h"

#include "Pipeline/NamedElements.h"
#include "utils/Log.h"

namespace ovra::qel {

namespace {
// A plain case-sensitive substring test.
bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }
}  // namespace

cMessageError::cMessageError(GstMessage* message) {
    if (!message || GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) return;
    if (GST_MESSAGE_SRC(message)) {
        // gst_object_get_name returns a copy, which is freed after being stored.
        gchar* name = gst_object_get_name(GST_MESSAGE_SRC(message));
        if (name) sourceName_ = name;
        g_free(name);
    }
    GError* error = nullptr;
    gchar* debug = nullptr;
    // Both outputs are owned copies; g_clear_error and g_free accept null, so a message without
    // debug text is handled.
    gst_message_parse_error(message, &error, &debug);
    if (debug) debug_ = debug;
    if (error) {
        if (error->message) message_ = error->message;
        code_ = error->code;
        domain_ = error->domain;
        if (const char* d = g_quark_to_string(error->domain)) domainName_ = d;
    }
    g_clear_error(&error);
    g_free(debug);
}

int cMessageError::getQelStatus() const {
    int status = 20;
    // Names must match exactly, so "VIDEO-CAPTURE-ELEMENT" gets 20. The last branch is a substring
    // match, so "filesrc3" and "multifilesrc0" both use the audio-capture mapping.
    if (sourceName_ == names::kVideoCaptureElement)
        status = getVideoCaptureError();
    else if (sourceName_ == names::kVideoEncodingElement)
        status = getVideoEncodingError();
    else if (sourceName_ == names::kAudioCaptureElement)
        status = getAudioCaptureError();
    else if (sourceName_ == names::kAudioEncodingElement)
        status = getAudioEncodingError();
    else if (sourceName_ == names::kStreamingOutElement)
        status = getStreamingError();
    else if (contains(sourceName_, "filesrc"))
        status = getAudioCaptureError();
    utils::LogLine(this, "cMessageError") << "status " << status << " for \"" << message_ << "\" (" << domainName_
                                          << " " << code_ << ") debug: " << debug_;
    return status;
}

int cMessageError::getVideoCaptureError() const {
    // The trailing period matters: "Resource not found." gives 212 here, while the audio mapper
    // matches the text without it.
    if (contains(message_, "Invalid window ID")) return 202;
    if (contains(message_, "Invalid window name")) return 202;
    if (contains(message_, "Resource not found.")) return 212;
    return 210;
}

int cMessageError::getAudioCaptureError() const {
    if (contains(message_, "CoreAudio device not found")) return 205;
    if (contains(message_, "Resource not found")) return 212;
    return 211;
}

int cMessageError::getStreamingError() const {
    // Order matters: the debug checks run before the message checks, so debug "Failed to connect"
    // gives 102 whatever the message says. The broad g-io-error check is placed after the specific
    // ones.
    if (contains(debug_, "No valid RTSP URL was provided")) return 101;
    if (contains(debug_, "Failed to connect")) return 102;
    if (contains(debug_, "Could not receive message")) return 103;
    if (contains(debug_, "Could not send message")) return 103;
    if (contains(message_, "Failed to connect")) return 102;
    if (contains(debug_, "domain g-io-error-quark")) return 103;
    if (contains(message_, "Failed to write to SRT socket: Connection does not exist")) return 102;
    return 100;
}

}  // namespace ovra::qel
