// The end of a stream sent over SRT: how long a pipeline keeps its SRT connections after its end of stream.
#pragma once

#include <gst/gst.h>

#include <chrono>

namespace ovra::qel {

// The longest an end of stream waits for SRT peers, whatever latency they negotiated: a stop is never held up long
// by a peer that no longer answers.
inline constexpr std::chrono::milliseconds kSrtPlayOutLimit{2500};

// The time the peers of the SRT sinks in `pipeline` need after its end of stream to take everything it sent. A live
// SRT receiver hands each packet on one negotiated latency after it was sent and drops whatever it still holds when
// the sender closes; the sink closes without lingering, so the last part of the stream is lost unless the
// connection outlives that latency. Judged from each sink's statistics: zero without an SRT sink that has sent to a
// connected peer, at most kSrtPlayOutLimit.
std::chrono::milliseconds srtPlayOutTime(GstElement* pipeline);

// The same for one sink's "stats" structure: its own fields in caller mode, one structure per caller in listener
// mode.
std::chrono::milliseconds srtPlayOutTime(const GstStructure* stats);

}  // namespace ovra::qel
