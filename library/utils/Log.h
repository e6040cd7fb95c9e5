// The engine's diagnostic log. Lines read "[" object "][" pipeline name "] " message. The shipped configuration
// discards them; a sink can be installed (tests read what would have been logged, for instance that no secret is).
#pragma once

#include <atomic>
#include <functional>
#include <sstream>
#include <string>

namespace ovra::qel::utils {

using LogSink = std::function<void(const std::string& line)>;

// Installs the sink (an empty function discards again). Not meant to be switched while lines are being written.
void setLogSink(LogSink sink);
bool logEnabled();
void writeLogLine(const std::string& line);

// One log line, written when the object goes out of scope. Formatting costs nothing while logging is off.
class LogLine {
public:
    LogLine(const void* object, const std::string& name);
    explicit LogLine(const std::string& name);
    ~LogLine();
    LogLine(const LogLine&) = delete;
    LogLine& operator=(const LogLine&) = delete;

    template <typename T> LogLine& operator<<(const T& value) {
        if (enabled_) text_ << value;
        return *this;
    }

private:
    bool enabled_;
    std::ostringstream text_;
};

}  // namespace ovra::qel::utils
