/*
 * Turns a command line or an argument string into the settings record cAppOptions. kOptions
 * defines every option, and sAppOptionFields::field maps each long name to the member it writes.
 * The constructor copies the table defaults into those members. The entry points parse,
 * parseFromString and parsePipelineString lead to parseSplit, which splits a string into tokens,
 * then to parseArguments, which turns any exception into status 10, then to runSteps. runSteps
 * lower-cases the arguments, lets cxxopts write straight into the bound members, picks a command
 * mode, then checks the values and derives a few more. applyDefaultConfigFile parses into a copy
 * and keeps the result only on success.
 */
#include "AppOptions.h"

// The library's regular-expression matcher recurses once per character and overflows the stack on a long argument
// (an argument string comes from the Web API); its plain matcher accepts the same option syntax.
#define CXXOPTS_NO_REGEX
#include <cxxopts.hpp>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <variant>

#include "DeviceListing/DeviceLister.h"
#include "utils/EngineUtils.h"
#include "utils/Log.h"
#include "utils/UrlParser.h"

namespace ovra::qel {

// Defined outside the anonymous namespace so that the header's extern declaration links to it.
const char* const kExcludeAppAudioDefault = "stravik";

namespace {

// parseSplit puts this in front of an argument string so the string parses like a real argv whose
// element 0 is the program name.
const char* const kProgramName = "MirelVideoEngine";
// Prefix of every status-10 refusal except an unknown option.
const char* const kArgumentError = "Error parsing application arguments: ";

// A command is only counted; a flag, text, integer or port option writes its record field.
enum class eKind { Command, Flag, Text, Int, Port };

using FieldPtr = std::variant<std::monostate, bool cAppOptions::*, std::string cAppOptions::*, int cAppOptions::*,
                              uint16_t cAppOptions::*>;

// One row per option: group picks the help section, name goes to cxxopts as written ("h,help" also
// gives -h), and defaultValue feeds both the constructor and cxxopts.
struct sOptionDef {
    const char* group;
    const char* name;  // long name, or "h,help"
    eKind kind;
    const char* defaultValue;  // nullptr: written only when given
    const char* argHelp;
    const char* help;
};

}  // namespace

// The option table, in definition order. Fields are bound in cAppOptions::bindField below.
namespace {
// Every entry whose kind is not Command needs a same-named entry in sAppOptionFields::field.
// Without one, std::get in runSteps throws std::bad_variant_access and every parse returns 10.
// performance-test is a Flag, not a command, so its value is stored and it changes the mode only
// after the checks.
const sOptionDef kOptions[] = {
    {"Commands", "h,help", eKind::Command, nullptr, "", "Print help"},
    {"Commands", "version", eKind::Command, nullptr, "", "Print version information and exit"},
    {"Commands", "list-ndi-sources", eKind::Command, nullptr, "", "List NDI sources and exit"},
    {"Commands", "list-source-devices", eKind::Command, nullptr, "", "List audio and video sources devices and exit"},
    {"Commands", "list-windows", eKind::Command, nullptr, "",
     "List available application windows, their label and window Id, and exit"},
    {"Commands", "ndi-supported", eKind::Command, nullptr, "",
     "Check for NDI availaibility. Exit with 0 if NDI is available and -1 otherwise."},
    {"Commands", "performance-test", eKind::Flag, nullptr, "",
     "run performance test suite to evalute MirelVideoEngine performance on your system. URL is mandatory for this "
     "command"},
    {"Commands", "web-api-mode", eKind::Command, nullptr, "", "Start the program in web API mode"},

    {"Web API", "web-api-address", eKind::Text, "127.0.0.1", "<ip>", "The IP address to use for Web API mode."},
    {"Web API", "web-api-port", eKind::Port, "53001", "<port>", "The port for the Web API mode."},
    {"Web API", "web-api-port-range-size", eKind::Int, "9", "<size>", "The port range size for the Web API mode."},

    {"", "url", eKind::Text, nullptr, "", "Streaming URL"},

    {"source", "video-source-type", eKind::Text, "monitor", "<monitor|window|ndi|input|test|blackmagic (mac only)>",
     "Video Source Type."},
    {"source", "video-source-module", eKind::Text, nullptr, "<default|test|blackmagic (mac only)> [deprecated]",
     "Video Source Module."},
    {"source", "video-source-id", eKind::Text, "0", "<id>", "Video source id."},
    {"source", "video-source-name", eKind::Text, "", "<name>", "Video source window Name."},
    {"source", "capture-cursor", eKind::Flag, "false", "<true|false>", "Capture mouse cursor."},
    {"source", "capture-click", eKind::Flag, "false", "<true|false|1|0>", "Capture mouse click (Mac only)."},
    {"source", "audio-source-type", eKind::Text, "default", "<default|test|window|ndi|file|blackmagic (mac only)>",
     "Audio Input Type."},
    {"source", "audio-source-module", eKind::Text, nullptr, "<default|test|window|ndi|file|blackmagic (mac only)>",
     "Audio Input Module."},
    {"source", "audio-source-id", eKind::Text, "auto", "<id|auto>", "Audio source ID."},
    {"source", "audio-source-name", eKind::Text, "", "<name>", "Audio source window name."},
    {"source", "audio-source-file-path", eKind::Text, "", "<path>", "Audio source file path."},
    {"source", "audio-source-file-format", eKind::Text, "auto", "<auto|wav|mp4>", "Audio file format."},
    {"source", "exclude-app-audio", eKind::Text, kExcludeAppAudioDefault, "<none|application executable name>",
     "Exclude application from desktop audio capture."},

    {"target", "video-encoding-processing-unit", eKind::Text, "auto", "<auto|gpu|cpu>",
     "Preferred processing unit for video encoder. Default: auto."},
    {"target", "h264-encoder", eKind::Text, "auto", "<auto|videotoolbox|openh264>",
     "H.264 encoder to use: openh264 (CPU only), videotoolbox (Mac only). Default: auto. (mac only)"},
    {"target", "h265-encoder", eKind::Text, "videotoolbox", "<videotoolbox>",
     "H.265 encoder to use: videotoolbox (Mac only). Default: videotoolbox"},
    {"target", "video-codec", eKind::Text, "h264", "<h264|h265>", "Video codec. h264 forced for RTMP."},
    {"target", "bitrate", eKind::Int, "5000", "<kbps>", "Video encoder bitrate in kbps."},
    {"target", "framerate", eKind::Text, "auto", "<auto|fps|fps-num/fps-denom>",
     "The video framerate (i.e 60, 30, 30000/1001, etc.)."},
    {"target", "width", eKind::Text, "auto", "<pixels|auto>", "The video width."},
    {"target", "height", eKind::Text, "auto", "<pixels|auto>", "The video height."},
    {"target", "vertical-flip", eKind::Flag, "false", "<true|false|1|0>", "Apply a vertical flip on video frame."},
    {"target", "audio-bitrate", eKind::Int, "64000", "<4000...650000>",
     "Audio bitrate (in bps) for Opus audio encoder."},
    {"target", "audio-bitrate-aac", eKind::Int, "0", "<bps>", "Audio bitrate (in bps) for AAC audio encoder."},
    {"target", "audio-codec", eKind::Text, "opus", "<opus|aac>", "Audio codec. aac forced for RTMP."},
    {"target", "audio-num-channels", eKind::Int, "2", "0..8", "Target number of audio channels. 0 for auto."},
    {"target", "streaming-protocol", eKind::Text, "auto", "<auto|rtsp|rtmp|srt|fake|play|snapshot>",
     "Streaming protocol."},
    {"target", "snapshot-path", eKind::Text, "", "<path/to/file>", "Image path used for snapshots (single frame)."},
    {"target", "protocol", eKind::Text, "tcp", "<tcp|udp>", "Internet protocol for RTSP."},

    {"opus", "audio-bandwidth", eKind::Text, "fullband", "<narrowband|mediumband|wideband|superwideband|fullband|auto>",
     "Audio Bandwidth for Opus audio encoder."},
    {"opus", "audio-bitrate-type", eKind::Text, "constrained-vbr", "<cbr|vbr|constrained-vbr>",
     "Audio Bitrate Type for Opus audio encoder only."},
    {"opus", "audio-type", eKind::Text, "generic", "<generic|voice|restricted-lowdelay>",
     "Audio Type for Opus audio encoder only."},
    {"opus", "audio-frame-size", eKind::Int, "20", "<5|10|20|40|60>",
     "Audio Frame Size (in ms) for Opus audio encoder only."},

    {"dev", "max-width", eKind::Text, "auto", "<pixels|auto>", "The maximum video width when 'auto' width is used."},
    {"dev", "max-height", eKind::Text, "auto", "<pixels|auto>", "The maximum video height when 'auto' height is used."},
    {"dev", "num-threads-video-encoding", eKind::Int, "4", "<number>", "Number of threads to encode the video."},
    {"dev", "num-slices-h264-encoding", eKind::Int, "4", "<number>",
     "Number of slices by frame to use be the H264 encoder; 0=auto."},
    {"dev", "stats-print-format", eKind::Text, "plain", "<plain|json>",
     "Specify the format used to output the statistics."},
    {"dev", "list-source-devices-print-format", eKind::Text, "json", "<json|plain>",
     "Specify the format used for devices listing."},

    {"performance", "performance-test-cfg-file", eKind::Text, nullptr, "<file>",
     "Path to a custom performance test configuration file."},
    {"performance", "performance-test-out-file", eKind::Text, "empty", "<file>",
     "Set performance test output file.\nSpecial values:\n  'auto'  - generate a unique filename\n  'empty' - print "
     "results to console "},

    {"dev", "video-capture-hdr", eKind::Flag, "false", "<true|false|1|0>", "Capture video using HDR."},
    {"dev", "video-pixel-format", eKind::Text, nullptr, "<420|422|444|420-10|422-10|444-10|422-16>",
     "The preferred chroma subsampling and depth used for YUV capture and H.265 encoding."},
    {"dev", "skip-encoding", eKind::Flag, nullptr, "",
     "Skip the video/audio encoding. Only applicable for a 'fake' streaming."},
    {"dev", "duration", eKind::Int, "0", "<seconds>", "Stop the pipeline after a set time. 0 for no limit"},
};

// cxxopts prints only these groups, in this order, for --help.
const char* const kHelpGroups[] = {"", "Commands", "source", "target", "opus", "dev", "Web API", "performance"};

// An argument holding one of these keeps its case.
const char* const kKeepCaseMarks[] = {"://",
                                      "file",
                                      "path",
                                      "app",
                                      "--video-source-name",
                                      "--video-source-id",
                                      "--audio-source-name",
                                      "--audio-source-id"};

// Options whose value is a URL, a name, an id or a path: given as a separate argument, that value keeps its case too.
const char* const kCaseSensitiveValueOptions[] = {"url",
                                                  "video-source-name",
                                                  "video-source-id",
                                                  "audio-source-name",
                                                  "audio-source-id",
                                                  "audio-source-file-path",
                                                  "exclude-app-audio",
                                                  "snapshot-path",
                                                  "performance-test-cfg-file",
                                                  "performance-test-out-file"};

// Linear search by long name; "h," is skipped so "help" finds the "h,help" row. Returns nullptr
// for an unknown name. Matching is exact, so the caller passes a lower-cased name.
const sOptionDef* findOption(const std::string& longName) {
    for (const auto& def : kOptions) {
        const char* name = def.name;
        if (std::strncmp(name, "h,", 2) == 0) name += 2;
        if (longName == name) return &def;
    }
    return nullptr;
}

// The key used by bindField and the control-character messages, e.g. "h,help" gives "help".
std::string essentialName(const sOptionDef& def) {
    return std::strncmp(def.name, "h,", 2) == 0 ? std::string(def.name + 2) : std::string(def.name);
}

// Commands and flags take no separate value, so the argument after them is read as a new option.
bool takesValue(const sOptionDef& def) {
    return def.kind == eKind::Text || def.kind == eKind::Int || def.kind == eKind::Port;
}

bool isCaseSensitiveValueOption(const std::string& name) {
    for (const char* option : kCaseSensitiveValueOptions)
        if (name == option) return true;
    return false;
}

// Checks bytes as unsigned, so UTF-8 bytes (0x80 and up) pass and only C0 controls and DEL count.
bool hasControlCharacter(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// Lower-cases the arguments in place, except those that name or hold a URL, a path, a name or an id.
void lowerCaseArguments(int argc, char* argv[]) {
    // Set when the previous argument was a value-taking "--name" without '='; the current argument
    // is then its value and is not read as an option.
    bool nextIsValue = false;
    bool nextKeepsCase = false;
    // After a bare "--" every remaining argument is positional and no longer starts an option
    // lookup.
    bool positionalOnly = false;
    for (int i = 0; i < argc; ++i) {
        char* arg = argv[i];
        // A value that follows a case-sensitive option keeps its case even if it holds no mark.
        bool keep = nextKeepsCase;
        const bool isValue = nextIsValue;
        // Both flags act on the next argument only, so they are cleared before this one is
        // examined.
        nextIsValue = nextKeepsCase = false;
        for (const char* mark : kKeepCaseMarks)
            if (std::strstr(arg, mark) != nullptr) keep = true;
        if (!keep)
            for (char* p = arg; *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
        // argv[0] may be lowered but is never looked up. A value is never read as an option even
        // if it starts with "--".
        if (i == 0 || isValue || positionalOnly) continue;
        if (std::strcmp(arg, "--") == 0) {
            positionalOnly = true;
            continue;
        }
        // "--name" without '=' takes the next argument as its value.
        if (std::strncmp(arg, "--", 2) != 0 || std::strchr(arg, '=') != nullptr) continue;
        // Lowered separately because the argument itself may have kept its case through a mark,
        // e.g. "--Snapshot-path" holds "path", and findOption matches only lower case.
        std::string name(arg + 2);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const sOptionDef* def = findOption(name);
        // An unknown name, a command or a flag leaves both flags cleared.
        if (def && takesValue(*def)) {
            nextIsValue = true;
            // For example, in "--audio-source-file-path /Music/A.wav" the path keeps its case
            // because of the option before it, not because of its own text.
            nextKeepsCase = isCaseSensitiveValueOption(name);
        }
    }
}

// Device id as the engine writes it: the platform's unsigned id read as signed, so a missing device reads "-1".
std::string audioDeviceIdText(const char* name) {
    return std::to_string(static_cast<int32_t>(cDeviceLister::getAudioDeviceID(name)));
}

}  // namespace

// The record field each option writes, by long name (a command has none).
struct sAppOptionFields {
    // Returns std::monostate for an unknown name and for a command.
    static FieldPtr field(const std::string& name);
};

namespace {
// Short local name for the lookup. sAppOptionFields is a friend of cAppOptions, so only it can
// take the addresses of the private members.
FieldPtr bindField(const std::string& name) { return sAppOptionFields::field(name); }
}  // namespace

cAppOptions::cAppOptions() {
    // Rows without a default keep the in-class initializer (empty text, 0 or false). An unbound
    // row yields monostate and matches none of the branches below, so it writes nothing.
    for (const auto& def : kOptions) {
        if (!def.defaultValue) continue;
        const FieldPtr field = bindField(essentialName(def));
        // Numbers go through std::stoi, e.g. "53001" becomes port 53001. A flag becomes true only
        // for the exact text "true", so every flag in the table starts false.
        if (auto p = std::get_if<std::string cAppOptions::*>(&field))
            this->*(*p) = def.defaultValue;
        else if (auto p = std::get_if<int cAppOptions::*>(&field))
            this->*(*p) = std::stoi(def.defaultValue);
        else if (auto p = std::get_if<uint16_t cAppOptions::*>(&field))
            this->*(*p) = static_cast<uint16_t>(std::stoi(def.defaultValue));
        else if (auto p = std::get_if<bool cAppOptions::*>(&field))
            this->*(*p) = std::strcmp(def.defaultValue, "true") == 0;
    }
    // The H.265 encoder reads "auto" until a parse writes the option's default.
    h265Encoder_ = "auto";
    // performanceTestOutFile_ has no row in the field table. It is set only at runSteps from
    // performanceTestOutFileOption_, and until then it means console output.
    performanceTestOutFile_.clear();
}

// argv is lower-cased in place, so the caller's strings change.
int cAppOptions::parse(int argc, char* argv[], bool skipChecks) {
    return parseArguments(argc, argv, skipChecks, eCommands::Allowed);
}

int cAppOptions::parseFromString(const std::string& arguments, bool skipChecks) {
    return parseSplit(arguments, skipChecks, eCommands::Allowed);
}

// Always runs the full checks, so a success means the record passed validate().
int cAppOptions::parsePipelineString(const std::string& arguments) {
    return parseSplit(arguments, false, eCommands::Refused);
}

// Each argv pointer points into a token's own buffer, so lowerCaseArguments edits the tokens. The
// tokens outlive parseArguments because they are destroyed only when this returns.
int cAppOptions::parseSplit(const std::string& arguments, bool skipChecks, eCommands commands) {
    std::vector<std::string> tokens;
    try {
        tokens = splitArguments(std::string(kProgramName) + " " + arguments);
    } catch (const std::exception& e) {
        // Keeps the string entry points from throwing: a failure while splitting becomes status
        // 10.
        return refuse(10, std::string(kArgumentError) + e.what());
    }
    std::vector<char*> argv;
    argv.reserve(tokens.size() + 1);
    for (auto& token : tokens) argv.push_back(token.data());
    // A closing null pointer, like the one after main's argv; it is not counted in argc.
    argv.push_back(nullptr);
    return parseArguments(static_cast<int>(tokens.size()), argv.data(), skipChecks, commands);
}

// Only a space separates tokens; a tab stays inside a token. For example, `--url "a b"` gives
// "--url" and "\"a b\"". An unbalanced quote joins the rest of the text into one token. Runs of
// spaces produce no empty tokens.
std::vector<std::string> cAppOptions::splitArguments(const std::string& text) {
    std::vector<std::string> tokens;
    std::string current;
    bool quoted = false;
    for (char c : text) {
        if (c == ' ' && !quoted) {
            if (!current.empty()) tokens.push_back(std::move(current));
            current.clear();
            continue;
        }
        if (c == '"' || c == '\'') quoted = !quoted;
        current.push_back(c);
    }
    if (!current.empty()) tokens.push_back(std::move(current));
    return tokens;
}

void cAppOptions::applyDefaultConfigFile(const std::string& path) {
    try {
        // Binary mode keeps a trailing '\r', which the code below removes itself.
        std::ifstream in(path, std::ios::binary);
        if (!in) return;
        std::string line;
        // Only the first line is read; any later lines are ignored.
        if (!std::getline(in, line)) return;
        // A file saved with Windows line ends keeps a carriage return before the newline.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) return;
        // Parsed into a copy: a line that is refused must leave nothing behind (neither values nor the error mode,
        // which would make every later run do nothing).
        cAppOptions candidate(*this);
        // Skip-checks, so no URL is needed yet and no validation runs; the command line parsed
        // later supplies the rest.
        if (candidate.parseFromString(line, true) == 0) {
            *this = std::move(candidate);
        } else {
            // refuse() stored the message in the copy, not in this record.
            std::cerr << "Ignoring the first line of " << path << ": " << candidate.lastError_ << std::endl;
        }
    } catch (const std::exception& e) {
        utils::LogLine(this, "cAppOptions") << "Cannot read " << path << ": " << e.what();
    } catch (...) {
        utils::LogLine(this, "cAppOptions") << "Cannot read " << path;
    }
}

// Stores the message for applyDefaultConfigFile, logs it and returns status unchanged (10 or 101).
int cAppOptions::refuse(int status, const std::string& message) {
    lastError_ = message;
    utils::LogLine(this, "cAppOptions") << message;
    return status;
}

// Every failure, including a throwing getter in validate(), std::stoi or a missing field binding,
// comes back as status 10, so parse never throws.
int cAppOptions::parseArguments(int argc, char* argv[], bool skipChecks, eCommands commands) {
    try {
        // argc below 1 would leave no argv[0] for cxxopts and for the program name in help.
        if (argc < 1 || argv == nullptr) return refuse(10, std::string(kArgumentError) + "no program name");
        for (int i = 0; i < argc; ++i)
            if (argv[i] == nullptr) return refuse(10, std::string(kArgumentError) + "missing argument");
        return runSteps(argc, argv, skipChecks, commands);
    } catch (const std::exception& e) {
        return refuse(10, std::string(kArgumentError) + e.what());
    } catch (...) {
        return refuse(10, std::string(kArgumentError) + "unexpected failure");
    }
}

// cxxopts writes every parsed value directly into this record's members through the bindings made
// below.
int cAppOptions::runSteps(int argc, char* argv[], bool skipChecks, eCommands commands) {
    // The command line as typed, before lower-casing.
    commandLine_.clear();
    // Starts after the program name and leaves a trailing blank, e.g. argv {prog, "--url", "X"}
    // gives "--url X ".
    for (int i = 1; i < argc; ++i) {
        commandLine_ += argv[i];
        commandLine_ += ' ';
    }

    // Runs after commandLine_ is built, so the recorded line keeps the caller's case.
    lowerCaseArguments(argc, argv);

    cxxopts::Options options(argv[0], "Capture and streaming application");
    options.positional_help("[<RTSP|RTMP|SRT>-URL]");
    options.set_width(120);
    // A command binds to a fresh bool that cxxopts owns; only its count is read later.
    for (const auto& def : kOptions) {
        auto adder = options.add_options(def.group);
        const FieldPtr field = bindField(essentialName(def));
        std::shared_ptr<cxxopts::Value> value;
        switch (def.kind) {
            case eKind::Command: value = cxxopts::value<bool>(); break;
            case eKind::Flag: value = cxxopts::value<bool>(this->*std::get<bool cAppOptions::*>(field)); break;
            case eKind::Text:
                value = cxxopts::value<std::string>(this->*std::get<std::string cAppOptions::*>(field));
                break;
            case eKind::Int: value = cxxopts::value<int>(this->*std::get<int cAppOptions::*>(field)); break;
            case eKind::Port: value = cxxopts::value<uint16_t>(this->*std::get<uint16_t cAppOptions::*>(field)); break;
        }
        // When an option with a default is absent, cxxopts writes the default into the bound
        // field. That is how h265Encoder_ moves from the constructor's "auto" to "videotoolbox".
        // Options without a default keep their previous value when absent.
        if (def.defaultValue) value->default_value(def.defaultValue);
        adder(def.name, def.help, value, def.argHelp);
    }
    // A bare argument fills --url.
    options.parse_positional("url");

    std::unique_ptr<cxxopts::ParseResult> result;
    try {
        // cxxopts throws for an unknown option, a missing value or a value that does not convert,
        // e.g. "--bitrate abc".
        result = std::make_unique<cxxopts::ParseResult>(options.parse(argc, argv));
    } catch (const cxxopts::exceptions::exception& e) {
        // The only place that sets ArgumentError.
        mode_ = eAppMode::ArgumentError;
        return refuse(10, std::string(kArgumentError) + e.what());
    }
    // "empty" becomes "" (console). Any other text, e.g. "auto", is passed on unchanged.
    performanceTestOutFile_ = performanceTestOutFileOption_ == "empty" ? "" : performanceTestOutFileOption_;

    // A control character has no place in any value; in a URL it makes the URL unusable.
    for (const auto& def : kOptions) {
        // Only text options are scanned; integers, ports and flags were already converted by
        // cxxopts. The first bad option in table order decides the message.
        if (def.kind != eKind::Text) continue;
        const std::string name = essentialName(def);
        if (!hasControlCharacter(this->*std::get<std::string cAppOptions::*>(bindField(name)))) continue;
        if (name == "url")
            return refuse(101, "Impossible to create a pipeline: The URL " + url_ + " is invalid or unsupported");
        return refuse(
            10, std::string(kArgumentError) + "Invalid value for --" + name + ": control characters are not allowed.");
    }

    // Checked in this order, so the first command given in this list wins, e.g. "--version --help"
    // prints help. A command returns 0 at once, skipping the unknown-option check, the
    // deprecated-option mapping and all pipeline checks.
    static const std::pair<const char*, eAppMode> kCommandModes[] = {
        {"help", eAppMode::Help},
        {"version", eAppMode::Version},
        {"list-ndi-sources", eAppMode::ListNdiSources},
        {"list-source-devices", eAppMode::ListSourceDevices},
        {"list-windows", eAppMode::ListWindows},
        {"ndi-supported", eAppMode::NdiCheck},
        {"web-api-mode", eAppMode::WebApi},
    };
    for (const auto& [name, mode] : kCommandModes) {
        if (result->count(name) == 0) continue;
        // Checked before anything is printed, so a pipeline string never prints help.
        if (commands == eCommands::Refused)
            return refuse(10, std::string(kArgumentError) + "--" + name + " is not allowed in pipeline arguments.");
        if (mode == eAppMode::Help) {
            std::cout << options.help(std::vector<std::string>(std::begin(kHelpGroups), std::end(kHelpGroups)))
                      << std::endl;
        } else if (mode == eAppMode::WebApi) {
            // Called only for their checks. If one throws, mode_ is not changed and parseArguments
            // returns 10.
            getWebApiPort();
            getWebApiAddress();
            checkWebApiPortRangeSize();
        }
        mode_ = mode;
        return 0;
    }

    // Reports only the first unmatched argument.
    if (!result->unmatched().empty()) return refuse(10, "Unknown option: " + result->unmatched().front());

    if (result->count("video-source-module")) {
        utils::LogLine(this, "cAppOptions")
            << "The --video-source-module parameter is deprecated. Please use --video-source-type instead.";
        // For example, "--video-source-module ndi" alone sets the type to "ndi". The module is
        // ignored only when the type was also given with a different value.
        if (result->count("video-source-type") && videoSourceType_ != videoSourceModule_) {
            utils::LogLine(this, "cAppOptions") << "Both --video-source-module and --video-source-type are set. "
                                                   "Using value from --video-source-type.";
        } else {
            videoSourceType_ = videoSourceModule_;
        }
    }
    if (result->count("audio-source-module")) {
        utils::LogLine(this, "cAppOptions")
            << "The --audio-source-module parameter is deprecated. Please use --audio-source-type instead.";
        if (result->count("audio-source-type") && audioSourceType_ != audioSourceModule_) {
            utils::LogLine(this, "cAppOptions") << "Both --audio-source-module and --audio-source-type are set. "
                                                   "Using value from --audio-source-type.";
        } else {
            audioSourceType_ = audioSourceModule_;
        }
    }

    // Returns before videoSourceNameGiven_ is set and before any URL or value check.
    if (skipChecks) return 0;

    // Set here and never cleared by a later parse of the same record.
    if (!videoSourceName_.empty()) videoSourceNameGiven_ = true;
    // mode_ is Pipeline unless an earlier parse on this record chose another mode; in that case
    // the checks below are skipped.
    if (mode_ != eAppMode::Pipeline && mode_ != eAppMode::PerformanceTest) return 0;

    // play, snapshot and fake run without a URL; every other protocol needs one.
    if (url_.empty() && streamingProtocol_ != "play" && streamingProtocol_ != "snapshot" &&
        streamingProtocol_ != "fake")
        return refuse(101, "Impossible to create a pipeline. The mandatory URL is missing");

    const eStreamingProtocol protocol = getStreamingProtocol();
    // A blank, quote or backslash cannot be part of a URL and would change the pipeline text it is written into.
    if (protocol == eStreamingProtocol::Invalid || (!url_.empty() && !utils::cQelUrlParser::IsSafeUrl(url_)))
        return refuse(101, "Impossible to create a pipeline: The URL " + url_ + " is invalid or unsupported");

    // Forced before validate(), so the codec checks already see "aac".
    if (protocol == eStreamingProtocol::Rtmp && getAudioCodec() == eAudioCodec::Opus) {
        utils::LogLine(this, "cAppOptions") << "Opus audio codec is not supported by RTMP. Audio codec forced to AAC.";
        audioCodec_ = "aac";
    }

    // Throws at the first bad value; parseArguments turns that into status 10.
    validate();

    // Forced after validate(), so the given codec and its settings are still checked first.
    if (protocol == eStreamingProtocol::Rtmp && getVideoCodec() == eVideoCodec::H265) {
        utils::LogLine(this, "cAppOptions")
            << "The H.265 video codec is not supported by RTMP. Video codec forced to H.264.";
        videoCodec_ = "h264";
    }

    // A performance test returns before audio presence and bitrateBps_ are worked out.
    if (performanceTest_) {
        mode_ = eAppMode::PerformanceTest;
        return 0;
    }

    updateAudioPresence();

    // Clamped rather than wrapped: validate() refused negative values, a huge one stays the largest rate.
    const int64_t bps = static_cast<int64_t>(bitrate_) * 1000;
    // For example, 5000 kbps gives 5,000,000 bps, while 3,000,000 kbps gives 3,000,000,000, above
    // INT32_MAX, so 2147483647 is stored.
    bitrateBps_ = bps > INT32_MAX ? INT32_MAX : static_cast<int>(bps);
    return 0;
}

// Only ever sets audioPresent_ to true and never clears it. The first matching case wins: a name,
// then "auto", then an explicit id, then the source type or file path.
void cAppOptions::updateAudioPresence() {
    if (!audioSourceName_.empty()) {
        audioPresent_ = true;
        audioSourceNameGiven_ = true;
    } else if (audioSourceId_ == "auto") {
        // At or above 22, "auto" counts as present without any lookup.
        if (utils::getMacOsCurrentDarwinMajorVersion() >= 22) {
            audioPresent_ = true;
        } else {
            // Older systems capture the loop-back device by its id.
            std::string id = "-1";
            // Tries the names in order and keeps the first id that is not "-1". If none is found,
            // audioSourceId_ becomes "-1" and audio stays absent, since the type-based case below
            // is not reached.
            for (const char* name : {"StravikAudio", "MirelLiveAudio", "Murmel 2ch"}) {
                id = audioDeviceIdText(name);
                if (id != "-1") break;
            }
            audioSourceId_ = id;
            if (id != "-1") audioPresent_ = true;
        }
    } else if (audioSourceId_ != "-1") {
        audioPresent_ = true;
    } else if (!audioSourceFilePath_.empty() || audioSourceType_ == "blackmagic" || audioSourceType_ == "ndi" ||
               audioSourceType_ == "test" || audioSourceType_ == "file") {
        audioPresent_ = true;
    }
}

FieldPtr sAppOptionFields::field(const std::string& name) {
    // Built once on first use. The lookup is a linear scan by exact long name and must cover every
    // kOptions row that is not a Command.
    static const std::pair<const char*, FieldPtr> kFields[] = {
        {"performance-test", FieldPtr(&cAppOptions::performanceTest_)},
        {"web-api-address", FieldPtr(&cAppOptions::webApiAddress_)},
        {"web-api-port", FieldPtr(&cAppOptions::webApiPort_)},
        {"web-api-port-range-size", FieldPtr(&cAppOptions::webApiPortRangeSize_)},
        {"url", FieldPtr(&cAppOptions::url_)},
        {"video-source-type", FieldPtr(&cAppOptions::videoSourceType_)},
        {"video-source-module", FieldPtr(&cAppOptions::videoSourceModule_)},
        {"video-source-id", FieldPtr(&cAppOptions::videoSourceId_)},
        {"video-source-name", FieldPtr(&cAppOptions::videoSourceName_)},
        {"capture-cursor", FieldPtr(&cAppOptions::captureCursor_)},
        {"capture-click", FieldPtr(&cAppOptions::captureClick_)},
        {"audio-source-type", FieldPtr(&cAppOptions::audioSourceType_)},
        {"audio-source-module", FieldPtr(&cAppOptions::audioSourceModule_)},
        {"audio-source-id", FieldPtr(&cAppOptions::audioSourceId_)},
        {"audio-source-name", FieldPtr(&cAppOptions::audioSourceName_)},
        {"audio-source-file-path", FieldPtr(&cAppOptions::audioSourceFilePath_)},
        {"audio-source-file-format", FieldPtr(&cAppOptions::audioSourceFileFormat_)},
        {"exclude-app-audio", FieldPtr(&cAppOptions::excludeAppAudio_)},
        {"video-encoding-processing-unit", FieldPtr(&cAppOptions::videoEncodingProcessingUnit_)},
        {"h264-encoder", FieldPtr(&cAppOptions::h264Encoder_)},
        {"h265-encoder", FieldPtr(&cAppOptions::h265Encoder_)},
        {"video-codec", FieldPtr(&cAppOptions::videoCodec_)},
        {"bitrate", FieldPtr(&cAppOptions::bitrate_)},
        {"framerate", FieldPtr(&cAppOptions::framerate_)},
        {"width", FieldPtr(&cAppOptions::width_)},
        {"height", FieldPtr(&cAppOptions::height_)},
        {"vertical-flip", FieldPtr(&cAppOptions::verticalFlip_)},
        {"audio-bitrate", FieldPtr(&cAppOptions::audioBitrate_)},
        {"audio-bitrate-aac", FieldPtr(&cAppOptions::audioBitrateAac_)},
        {"audio-codec", FieldPtr(&cAppOptions::audioCodec_)},
        {"audio-num-channels", FieldPtr(&cAppOptions::audioNumChannels_)},
        {"streaming-protocol", FieldPtr(&cAppOptions::streamingProtocol_)},
        {"snapshot-path", FieldPtr(&cAppOptions::snapshotPath_)},
        {"protocol", FieldPtr(&cAppOptions::protocol_)},
        {"audio-bandwidth", FieldPtr(&cAppOptions::audioBandwidth_)},
        {"audio-bitrate-type", FieldPtr(&cAppOptions::audioBitrateType_)},
        {"audio-type", FieldPtr(&cAppOptions::audioType_)},
        {"audio-frame-size", FieldPtr(&cAppOptions::audioFrameSize_)},
        {"max-width", FieldPtr(&cAppOptions::maxWidth_)},
        {"max-height", FieldPtr(&cAppOptions::maxHeight_)},
        {"num-threads-video-encoding", FieldPtr(&cAppOptions::numThreadsVideoEncoding_)},
        {"num-slices-h264-encoding", FieldPtr(&cAppOptions::numSlicesH264Encoding_)},
        {"stats-print-format", FieldPtr(&cAppOptions::statsPrintFormat_)},
        {"list-source-devices-print-format", FieldPtr(&cAppOptions::listSourceDevicesPrintFormat_)},
        {"performance-test-cfg-file", FieldPtr(&cAppOptions::performanceTestCfgFile_)},
        {"performance-test-out-file", FieldPtr(&cAppOptions::performanceTestOutFileOption_)},
        {"video-capture-hdr", FieldPtr(&cAppOptions::videoCaptureHdr_)},
        {"video-pixel-format", FieldPtr(&cAppOptions::videoPixelFormat_)},
        {"skip-encoding", FieldPtr(&cAppOptions::skipEncoding_)},
        {"duration", FieldPtr(&cAppOptions::duration_)},
    };
    for (const auto& [n, f] : kFields)
        if (name == n) return f;
    return std::monostate{};
}

}  // namespace ovra::qel
