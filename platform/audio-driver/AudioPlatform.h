// What an audio server plug-in takes from its platform, shared by the plug-in module and the server that loads it:
// reference-counted objects that cross the boundary between them, the host clock, the global work queue, the notice
// log, bundles and the vector helpers of the IO path.
//
// The plug-in and its host both link this one shared library, so an object created on one side is released on the
// other exactly as platform objects are. Every function here may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace pl {

// ---- Objects ---------------------------------------------------------------------------------------------------
// A reference is a pointer to an opaque object. Functions named *_create or *_copy* hand out a new reference that the
// caller releases; *_const and *_get* hand out borrowed references. Constant strings and the two booleans are
// immortal: retain and release leave them alone.

struct Object;
using ObjRef = Object*;

enum class Kind { String, Number, Boolean, Array, Dictionary, URL, UUID, Bundle };

ObjRef retain(ObjRef object);         // null is passed through
void release(ObjRef object);          // null is ignored
Kind kind(ObjRef object);             // object must not be null
bool is_kind(ObjRef object, Kind k);  // false for null
// Objects alive that are not immortal: the leak and over-release check of the tests.
std::size_t live_objects();

// Strings hold UTF-8 bytes; equality is byte for byte.
ObjRef str_const(const char* text);  // interned: the same text gives the same immortal object
ObjRef str_create(std::string_view text);
// printf-style format with one int argument ("%i", "%d"); null on a format that does not take one int.
ObjRef str_create_fmt_int(const char* format, int value);
bool str_equal(ObjRef a, ObjRef b);  // false unless both are strings with the same bytes
std::string str_utf8(ObjRef s);      // "" for null or a non-string

ObjRef bool_true();
ObjRef bool_false();
ObjRef bool_of(bool value);
bool bool_value(ObjRef b);  // false for null or a non-boolean

ObjRef num_create_i32(std::int32_t value);
ObjRef num_create_f64(double value);
// False for null or a non-number; a 64-bit float is truncated toward zero and saturated.
bool num_get_i32(ObjRef number, std::int32_t* out);
bool num_get_f64(ObjRef number, double* out);

// Arrays and dictionaries retain what they hold and release it with themselves. Dictionary keys are strings.
ObjRef array_create();
void array_append(ObjRef array, ObjRef value);
std::size_t array_count(ObjRef array);
ObjRef array_get(ObjRef array, std::size_t index);  // borrowed; null past the end
ObjRef dict_create();
void dict_set(ObjRef dict, ObjRef key, ObjRef value);
ObjRef dict_get(ObjRef dict, ObjRef key);  // borrowed; null when absent
std::size_t dict_count(ObjRef dict);

ObjRef url_create_file(std::string_view path);
std::string url_path(ObjRef url);  // "" for null or a non-URL

struct UUIDBytes {
    std::uint8_t b[16];
};
static_assert(sizeof(UUIDBytes) == 16);
// Null only when the object cannot be made.
ObjRef uuid_create(const UUIDBytes& bytes);
ObjRef uuid_const(const UUIDBytes& bytes);  // interned, immortal
bool uuid_equal(ObjRef a, ObjRef b);        // false unless both are UUIDs with the same bytes
UUIDBytes uuid_bytes(ObjRef uuid);          // zeros for null or a non-UUID
// Parses "443ABAB8-E7B3-491A-B985-BEB9187030DB" (either case); false on any other shape.
bool uuid_parse(std::string_view text, UUIDBytes* out);
std::string uuid_string(const UUIDBytes& bytes);  // upper case, 8-4-4-4-12

// ---- Host clock ------------------------------------------------------------------------------------------------
// Absolute host time in ticks; the time base converts ticks to nanoseconds (ns = ticks * numer / denom).
std::uint64_t host_time_now();
void host_timebase(std::uint32_t* numer, std::uint32_t* denom);

// ---- Global work queue -----------------------------------------------------------------------------------------
// Work runs in submission order on one worker thread, delayed work once its deadline on the host clock has come.
void queue_async(std::function<void()> work);
void queue_after(std::uint64_t delay_ns, std::function<void()> work);

// Virtual time, for tests: while enabled the host clock stands at a time the test sets, and queued work runs only
// inside queue_run_ready / virtual_time_advance, on the calling thread, so a delay of seconds costs no wait.
void virtual_time_enable(std::uint64_t start_ticks);
void virtual_time_disable();  // work still waiting is kept and runs on the worker again
bool virtual_time_enabled();
void virtual_time_advance(std::uint64_t ns);  // moves the clock, then runs what has come due
void queue_run_ready();                       // runs what is due now (virtual mode) or waits for it (real mode)
// Waits until no work is due or running (real mode) or runs what is due (virtual mode), then drops every delayed
// item not yet due. A host calls it before it unloads a module whose code the queued work may point into.
void queue_flush_and_drop_delayed();
std::size_t queue_pending();  // queued or delayed items not yet run

// ---- Notice log ------------------------------------------------------------------------------------------------
// Notice-level system log line (syslog) unless a sink is set; tests set one to read the lines.
void log_notice(const char* text);
void log_set_sink(std::function<void(std::string_view)> sink);  // an empty function restores syslog

// ---- Bundles ---------------------------------------------------------------------------------------------------
// A bundle is a folder with Contents/Resources; the host registers each one it loads under its identifier.
void bundle_register(std::string_view identifier, std::string_view root);
void bundle_unregister(std::string_view identifier);
ObjRef bundle_get_with_id(ObjRef identifier);  // borrowed; null when no bundle has that identifier
// A new URL of Contents/Resources/<name>.<type> when that file exists, else null.
ObjRef bundle_copy_resource_url(ObjRef bundle, ObjRef name, ObjRef type);
// The first string value after <key>key</key> in a bundle's Contents/Info.plist ("CFBundleIdentifier" gives the
// identifier; "CFPlugInFactories" the factory function's name); "" when there is none.
std::string bundle_info_string(std::string_view root, std::string_view key);

// ---- Vector helpers (IO path: no allocation, no lock, no system call) -------------------------------------------
// Blocks of 8 with a fixed count: at -O2 g++ vectorises only loops that need no remainder handling.
inline void vec_scale(float* samples, std::size_t n, float gain) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (std::size_t k = 0; k < 8; ++k) samples[i + k] *= gain;
    for (; i < n; ++i) samples[i] *= gain;
}
inline void vec_clear(float* samples, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) samples[i] = 0.0f;
}

}  // namespace pl
