// Helpers shared by the listings and the engine's reports.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace ovra::qel {

// Escapes a text for a hand-written JSON string: \b \t \n \f \r \" \/ \\ as two characters, other control bytes as
// \u00XX, and any byte sequence that is not valid UTF-8 as U+FFFD, so the result is always valid JSON.
std::string EscapeJson(const std::string& text);

// The text with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string ToValidUtf8(const std::string& text);

// Local time as "%FT%T%z", for instance 2024-03-05T14:07:09+0100.
std::string TimeToIsoString(const int64_t& secondsSinceEpoch);

}  // namespace ovra::qel

extern "C" {

// Sends the process's standard output (error) to a file until the matching revert. Returns the stream, or null when
// the file cannot be opened, in which case the stream stays where it was. Switches nest: only the outermost revert
// restores the first destination.
FILE* switchStdout(const char* path);
int revertStdout(void);
FILE* switchStderr(const char* path);
int revertStderr(void);

// A copy of text with every non-overlapping occurrence of word replaced; released with free(). An empty word gives
// a plain copy.
char* replaceWord(const char* text, const char* word, const char* replacement);

// True when the NDI runtime library can be opened by its file name through the system loader's search (the library
// path, the loader's cache and default folders; NDI_RUNTIME_DIR_V6 is not looked at) and has its version function. The
// version then receives the last five characters of the runtime's version text (empty text when that is shorter);
// otherwise it is left alone. Never throws.
bool checkLibraryNdiAvailable(std::string* version);
}
