// Turning an ERROR message of a pipeline's bus into a status code, by the element it comes from and its texts.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <string>

namespace ovra::qel {

class cMessageError {
public:
    // Parses an ERROR message (the caller keeps ownership). Any other message leaves texts empty and numbers 0.
    explicit cMessageError(GstMessage* message);

    int getQelStatus() const;

    int getVideoCaptureError() const;
    int getAudioCaptureError() const;
    int getStreamingError() const;
    int getVideoEncodingError() const { return 30; }
    int getAudioEncodingError() const { return 40; }

    const std::string& getSourceName() const { return sourceName_; }
    const std::string& getDebug() const { return debug_; }
    const std::string& getMessage() const { return message_; }
    int getCode() const { return code_; }
    uint32_t getDomain() const { return domain_; }
    const std::string& getDomainName() const { return domainName_; }

private:
    std::string sourceName_;
    std::string debug_;
    std::string message_;
    int code_ = 0;
    uint32_t domain_ = 0;
    std::string domainName_;
};

}  // namespace ovra::qel
