/*
 * Pins the JSON wire format of the Web API's records and the reading of the pipeline-start body.
 * Writing goes through write, which serialises a record or vector of records and compares the
 * exact text. Reading goes through readConfig, which runs ParseTo on a copy of the body and also
 * checks that the copy came back unchanged. Engine listings enter through toSourceDevice,
 * toSourceWindow and toSourceNdi before being written. A rejected body yields an Error with code
 * 400 and the JSON library's exception text, an accepted one code 200.
 */
#include "QelAppJson.h"

#include <gtest/gtest.h>

#include <vector>

#include "QelJsonParser.h"
#include "QelRecordsFromEngine.h"

using namespace ovra::qel;

namespace {

// Each call constructs its own QelAppJsonParser and returns the serialised text that the tests
// compare byte for byte.
template <typename T> std::string write(const T& value) { return QelAppJsonParser().ConvertToSerializedString(value); }

// ParseTo, also checking that the body is left as it was.
Error readConfig(const std::string& body, QelAppPipelineConfig& config) {
    // ParseTo is handed a mutable copy so that the check below can tell whether it altered the
    // text it was given.
    std::string text = body;
    const Error result = QelAppJsonParser().ParseTo(text, config);
    EXPECT_EQ(text, body);
    return result;
}

// Every field is set to a non-default value, including a negative error code and counters, so the
// golden text shows each key with its type.
QelAppPipelineStatus sampleStatus() {
    QelAppPipelineStatus s;
    s.pipelineId = "cam1";
    s.pipelineStatus = "Running";
    s.pipelineParameters = "--streaming-protocol=fake";
    s.pipelineCreationTimestamp = "c";
    s.pipelineStartTimestamp = "s";
    // An empty string is still written, as "pipelineStopTimestamp":"" in the golden text.
    s.pipelineStopTimestamp = "";
    s.pipelineRunningtime = "0:00:05.00";
    s.pipelineErrorCode = -3;
    s.pipelineErrorString = "Unknown status";
    s.pipelineAudioEnabled = true;
    s.pipelineRestartAttemps = 4;
    s.pipelineSuccessfulAttemps = 2;
    s.streamOutputBitrateKbps = 2500;
    s.streamUrl = "rtmp://127.0.0.1/live/key";
    s.streamStatus = "good";
    return s;
}

}  // namespace

// Every written record, byte for byte: key names, key order, which values are strings and which are numbers.
TEST(WireModel, GoldenTexts) {
    EXPECT_EQ(write(QelAppInfoApp{"MirelVideoEngine", "v26.2"}), R"({"name":"MirelVideoEngine","version":"v26.2"})");
    EXPECT_EQ(write(QelAppInfoApi{"QelApp Web API", "1.0"}), R"({"name":"QelApp Web API","version":"1.0"})");
    EXPECT_EQ(write(std::vector<QelAppSourceNdi>{{"HOST (Cam)", "10.0.0.2:5961"}, {"B", ""}}),
              R"j([{"name":"HOST (Cam)","address":"10.0.0.2:5961"},{"name":"B","address":""}])j");
    // The members are given as id, width, height, application, label, yet the text puts
    // application and label first: key order comes from the writer, not from member order, and
    // width and height stay numbers while id is a string.
    EXPECT_EQ(write(std::vector<QelAppSourceWindow>{{"42", 1920, 1080, "Editor", "Doc / 1"}}),
              R"([{"id":"42","application":"Editor","label":"Doc / 1","width":1920,"height":1080}])");
    // The key order differs from the order sampleStatus sets the fields: pipelineErrorCode comes
    // third, and streamUrl precedes streamOutputBitrateKbps.
    EXPECT_EQ(write(sampleStatus()),
              R"({"pipelineId":"cam1","pipelineStatus":"Running","pipelineErrorCode":-3,)"
              R"("pipelineErrorString":"Unknown status","pipelineParameters":"--streaming-protocol=fake",)"
              R"("pipelineCreationTimestamp":"c","pipelineStartTimestamp":"s","pipelineStopTimestamp":"",)"
              R"("pipelineRunningtime":"0:00:05.00","pipelineAudioEnabled":true,"pipelineRestartAttemps":4,)"
              R"("pipelineSuccessfulAttemps":2,"streamUrl":"rtmp://127.0.0.1/live/key",)"
              R"("streamOutputBitrateKbps":2500,"streamStatus":"good"})");
    // A value-initialised status still writes every key, with empty strings, zeros and false; none
    // is omitted.
    EXPECT_EQ(write(std::vector<QelAppPipelineStatus>{QelAppPipelineStatus{}}),
              R"([{"pipelineId":"","pipelineStatus":"","pipelineErrorCode":0,"pipelineErrorString":"",)"
              R"("pipelineParameters":"","pipelineCreationTimestamp":"","pipelineStartTimestamp":"",)"
              R"("pipelineStopTimestamp":"","pipelineRunningtime":"","pipelineAudioEnabled":false,)"
              R"("pipelineRestartAttemps":0,"pipelineSuccessfulAttemps":0,"streamUrl":"",)"
              R"("streamOutputBitrateKbps":0,"streamStatus":""}])");
    // An empty statistics list is written as [] rather than left out.
    EXPECT_EQ(write(QelAppPipelineMetrics{"cam1", {}}), R"({"pipelineId":"cam1","statistics":[]})");
    EXPECT_EQ(write(QelAppPipelineMetrics{"cam1", {"a"}}), R"({"pipelineId":"cam1","statistics":["a"]})");
    // Empty vectors of every record kind give exactly [], with no whitespace.
    EXPECT_EQ(write(std::vector<QelAppSourceNdi>{}), "[]");
    EXPECT_EQ(write(std::vector<QelAppSourceWindow>{}), "[]");
    EXPECT_EQ(write(std::vector<QelAppSourceDevice>{}), "[]");
    EXPECT_EQ(write(std::vector<QelAppPipelineStatus>{}), "[]");
}

// Optional members appear only when set, always as strings, and uid comes last whatever the member order.
TEST(WireModel, DeviceOptionalKeys) {
    // The five trailing members are the optional ones; {} leaves them unset, so only name, type,
    // module and id are written.
    QelAppSourceDevice bare{"Cam", "video", "default", "0", {}, {}, {}, {}, {}};
    EXPECT_EQ(write(std::vector<QelAppSourceDevice>{bare}),
              R"([{"name":"Cam","type":"video","module":"default","id":"0"}])");

    // uid is the fifth member but is written last, after idx, width, height and hdr.
    QelAppSourceDevice full{"Display 1", "monitor", "default", "1", "U-1", "3", "2560", "1440", "true"};
    EXPECT_EQ(write(std::vector<QelAppSourceDevice>{full}),
              R"([{"name":"Display 1","type":"monitor","module":"default","id":"1","idx":"3","width":"2560",)"
              R"("height":"1440","hdr":"true","uid":"U-1"}])");

    QelAppSourceDevice someOf = bare;
    // Set to an empty string, uid is still written: an optional counts as present when it holds a
    // value, whatever that value is.
    someOf.uid = "";
    someOf.height = "720";
    EXPECT_EQ(write(std::vector<QelAppSourceDevice>{someOf}),
              R"([{"name":"Cam","type":"video","module":"default","id":"0","height":"720","uid":""}])");
}

// Text from outside: escapes as JSON requires, raw UTF-8 and "/" kept, and bytes that are not UTF-8 replaced by
// U+FFFD instead of failing the whole reply.
TEST(WireModel, TextEscapingAndInvalidUtf8) {
    // The UTF-8 form of U+FFFD, which each rejected byte is expected to become.
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"Caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xA5", "Caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xA5"},
        {"a/b\\c\"d", R"(a/b\\c\"d)"},
        {std::string("\b\t\n\f\r\x01\x1f", 7), R"(\b\t\n\f\r\u0001\u001f)"},
        {"Win\xFF"
         "dow",
         "Win" + replacement + "dow"},
        {"cut \xC3", "cut " + replacement},
        {"\xC0\xAF", replacement + replacement},
        {"\xED\xA0\x80 surrogate", replacement + replacement + replacement + " surrogate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // Only the label varies between cases, so any difference in the text comes from how that
        // label was escaped.
        EXPECT_EQ(write(std::vector<QelAppSourceWindow>{{"1", 2, 3, "App", c.in}}),
                  R"([{"id":"1","application":"App","label":")" + c.out + R"(","width":2,"height":3}])");
    }
    // The replacement also applies to other records' text fields, here the NDI source name.
    EXPECT_EQ(write(std::vector<QelAppSourceNdi>{{"HOST (\xFE)", "1.2.3.4"}}),
              R"j([{"name":"HOST ()j" + replacement + R"j()","address":"1.2.3.4"}])j");
}

// Records filled from the engine's own listings.
TEST(WireModel, FromEngineRecords) {
    // With a nullopt uid and empty width, height and hdr, only the four required keys are written;
    // the fifth member ("avfvideosrc") never appears in the text.
    InputDevice camera{"Cam", "video", "default", "0", "avfvideosrc", std::nullopt, {}, {}, {}};
    EXPECT_EQ(write(std::vector<QelAppSourceDevice>{toSourceDevice(camera)}),
              R"([{"name":"Cam","type":"video","module":"default","id":"0"}])");
    InputDevice display{"Display", "monitor", "default", "7", "x", "UID-7", 3840u, 2160u, false};
    // Numeric width and height and the boolean hdr are written as strings ("3840", "2160",
    // "false"), with uid still last.
    EXPECT_EQ(write(std::vector<QelAppSourceDevice>{toSourceDevice(display)}),
              R"([{"name":"Display","type":"monitor","module":"default","id":"7","width":"3840","height":"2160",)"
              R"("hdr":"false","uid":"UID-7"}])");

    // The numeric id -5 is written as the string "-5", and the invalid byte in the title is
    // replaced as in the escaping test.
    cQelWindowInfo window(-5, "Notes \xFF", cWindowDimension(800, 600), "Writer");
    EXPECT_EQ(write(std::vector<QelAppSourceWindow>{toSourceWindow(window)}),
              R"([{"id":"-5","application":"Writer","label":"Notes )"
              "\xEF\xBF\xBD"
              R"(","width":800,"height":600}])");

    EXPECT_EQ(write(std::vector<QelAppSourceNdi>{toSourceNdi(cNdiSourceInfo("H (A)", "1.2.3.4:5"))}),
              R"j([{"name":"H (A)","address":"1.2.3.4:5"}])j");
}

// Reading the start body: both keys required and strings, pipelineId first, the target replaced only on success.
TEST(WireModel, ReadingThePipelineConfig) {
    struct Case {
        std::string body;
        std::string error;  // empty: accepted
        // Defaulted to empty so that the rejected cases need not spell them out.
        std::string id = {};
        std::string params = {};
    } cases[] = {
        {R"({"pipelineId":"a","pipelineParams":"--x"})", "", "a", "--x"},
        {R"( {"pipelineParams":"","other":[1,{}],"pipelineId":"b"} )", "", "b", ""},
        {"",
         "[json.exception.parse_error.101] parse error at line 1, column 1: attempting to parse an empty input; "
         "check that your input string or stream contains the expected JSON"},
        {"{}", "[json.exception.out_of_range.403] key 'pipelineId' not found"},
        {R"({"pipelineId":"a"})", "[json.exception.out_of_range.403] key 'pipelineParams' not found"},
        {R"({"PipelineId":"a","pipelineParams":""})", "[json.exception.out_of_range.403] key 'pipelineId' not found"},
        {R"({"pipelineId":1})", "[json.exception.type_error.302] type must be string, but is number"},
        {R"({"pipelineId":"a","pipelineParams":null})",
         "[json.exception.type_error.302] type must be string, but is null"},
        {R"({"pipelineId":"a","pipelineParams":["x"]})",
         "[json.exception.type_error.302] type must be string, but is array"},
        {"[]", "[json.exception.type_error.304] cannot use at() with array"},
        {R"("text")", "[json.exception.type_error.304] cannot use at() with string"},
        {"true", "[json.exception.type_error.304] cannot use at() with boolean"},
    };
    // Converting a value held in the insertion-ordered form reads the same way.
    const auto ordered = nlohmann::ordered_json::parse(R"({"pipelineParams":"q","pipelineId":"o"})");
    // The ordered form holds pipelineParams first; the conversion picks the keys out by name all
    // the same.
    EXPECT_EQ(ordered.get<QelAppPipelineConfig>().pipelineId, "o");
    // Called directly, the conversion throws the library's out_of_range instead of returning an
    // Error.
    EXPECT_THROW(nlohmann::ordered_json::object().get<QelAppPipelineConfig>(), nlohmann::json::out_of_range);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Pre-filled with sentinel values, so a rejected read that wrote anything into the target
        // would show.
        QelAppPipelineConfig config{"kept", "kept too"};
        const Error result = readConfig(c.body, config);
        if (c.error.empty()) {
            EXPECT_EQ(result.code, 200) << result.message;
            // The success message is compared exactly, spelling included.
            EXPECT_EQ(result.message, "Sucessfully Parsed!");
            EXPECT_EQ(config.pipelineId, c.id);
            EXPECT_EQ(config.pipelineParams, c.params);
        } else {
            // An empty body, a missing or misspelt key, a wrong type and a non-object body all
            // give 400; keys match case-sensitively, and {} reports pipelineId, which is read
            // first.
            EXPECT_EQ(result.code, 400);
            EXPECT_EQ(result.message, c.error);
            EXPECT_EQ(config.pipelineId, "kept");
            EXPECT_EQ(config.pipelineParams, "kept too");
        }
    }
}

// Syntax faults are parse errors whose wording comes from the library; only the kind and place are pinned.
TEST(WireModel, SyntaxErrorsAndLargeBodies) {
    // 2^20 opening brackets and nothing else fail one past the last byte, at column 1048577; with
    // one dropped and 2^20-1 closers added, the nest about a million deep parses and fails only at
    // at().
    const std::string oneMiB(1 << 20, '[');
    // Forty bytes of JSON around 1048512 'a' characters, 1048552 bytes in all, just under 1 MiB,
    // and the body must be accepted.
    const std::string okBody = R"({"pipelineId":"big","pipelineParams":")" + std::string((1 << 20) - 64, 'a') + "\"}";
    // The object ends at column 38, so a trailing comment or stray text is reported at column 40
    // and an inline comment at 19. Bytes that are not UTF-8 inside a string fail the read, unlike
    // writing, which replaces them.
    struct Case {
        std::string body;
        // Only the start of the message is pinned; the rest is the library's wording.
        std::string prefix;
    } cases[] = {
        {R"({"pipelineId":"a","pipelineParams":""} // note)",
         "[json.exception.parse_error.101] parse error at line 1, column 40"},
        {R"({"pipelineId":"a",/*c*/"pipelineParams":""})",
         "[json.exception.parse_error.101] parse error at line 1, column 19"},
        {R"({"pipelineId":"a","pipelineParams":""} x)",
         "[json.exception.parse_error.101] parse error at line 1, column 40"},
        {"  \n ", "[json.exception.parse_error.101] parse error at line 2, column 2"},
        {"{\"pipelineId\":\"\xFF\",\"pipelineParams\":\"\"}", "[json.exception.parse_error.101] parse error"},
        {oneMiB, "[json.exception.parse_error.101] parse error at line 1, column 1048577"},
        {oneMiB.substr(1) + std::string((1 << 20) - 1, ']'),
         "[json.exception.type_error.304] cannot use at() with array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 60));
        QelAppPipelineConfig config{"kept", ""};
        const Error result = readConfig(c.body, config);
        EXPECT_EQ(result.code, 400);
        // rfind(prefix, 0) is 0 only when the message begins with the prefix.
        EXPECT_EQ(result.message.rfind(c.prefix, 0), 0u) << result.message;
        // Every rejection here also leaves the target as it was.
        EXPECT_EQ(config.pipelineId, "kept");
    }
    // Reused for both accepted bodies below; each successful read replaces both fields.
    QelAppPipelineConfig config;
    ASSERT_EQ(readConfig(okBody, config).code, 200);
    EXPECT_EQ(config.pipelineId, "big");
    EXPECT_EQ(config.pipelineParams, std::string((1 << 20) - 64, 'a'));

    // A megabyte of distinct keys: linear lookups per inserted key would make this one body seconds of work.
    std::string manyKeys = "{";
    // Each entry costs 6 to 11 bytes depending on the digits of i, so the loop stops after about
    // 105000 keys, all with value 0.
    for (int i = 0; manyKeys.size() < (1 << 20) - 64; ++i) manyKeys += "\"" + std::to_string(i) + "\":0,";
    // The two required keys come last and in reverse order, after every other key, and the read
    // must still pick them out.
    manyKeys += R"("pipelineParams":"p","pipelineId":"keys"})";
    ASSERT_EQ(readConfig(manyKeys, config).code, 200);
    EXPECT_EQ(config.pipelineId, "keys");
    EXPECT_EQ(config.pipelineParams, "p");
}
