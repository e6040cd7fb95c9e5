/*
 * Checks the statistics report's JSON in three ways: exact golden text from a record in which
 * every string differs, reading the host description with accepted and rejected variants, and a
 * report built from two running pipelines. Writing goes through QelAppJsonParser and reading
 * through QelCommonJsonParser, so these tests also fix those parsers' output and their results:
 * code 200 on success, and 400 with the JSON library's message on failure. The last test needs a
 * local RTMP server and waits up to 20 seconds for frames and bytes.
 */
#include "QelStatisticsJson.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "AppPipelineFactory.h"
#include "DeviceListing/SystemDescription.h"
#include "QelJsonParser.h"
#include "QelRecordsFromEngine.h"
#include "testsupport/StreamingServers.h"
#include "testsupport/WaitFor.h"

using nlohmann::ordered_json;
using namespace ovra::qel;

namespace {

// Produces compact text with no spaces, which is the form the golden strings below expect.
std::string write(const std::vector<QelPipelineStatistics>& list) {
    return QelAppJsonParser().ConvertToSerializedString(list);
}

// Every text differs, so a value written under the wrong key shows.
QelPipelineStatistics distinctRecord(const std::string& id) {
    QelPipelineStatistics s;
    s.id = id;
    // Braced lists fill members by position, so each value lands in the field of the same rank in
    // the struct declaration.
    s.status = {"Running", "no", "yes", "no", "yes", "no"};
    s.runningtime = {"0:00:10.00", {"vc", "ve", "vo"}, {"ac", "ae", "ao"}, "-0:00:00.02"};
    s.video = {"30 fps", "(320 x 240)", "29.5 fps", "(320 x 240)", "x264enc/h264"};
    s.audio = {"N.A"};
    s.streaming = {"123", "456"};
    s.queues = {{"1/3 buffers", "2/3 buffers"}, {"0/3 buffers", "3/3 buffers"}};
    s.rate = {{"300", "299", "1", "0"}, {"480", "479", "2"}};
    // No GPUs are listed here, so availableGPUs is written as an empty array.
    s.hardware = {"Debian GNU/Linux 12", "Some CPU", 8, "x86_64", false, {}};
    s.pluginConfig = {"v1", "rtmp", "rtmp://h/a/k", "N.A", 30, 1, 2500};
    return s;
}

// The expected inner object of distinctRecord. Keys follow the writer's order, with queues and
// rate before streaming. Only numberOfLogicalCores, nvidiaAvailable and pluginConfig's three
// counts are unquoted.
const char* const kDistinctInner =
    R"j({"status":{"status":"Running","avDrift":"no","framerateUnderrun":"yes","videoEncoderTooSlow":"no",)j"
    R"j("bufferQueueOverflowing":"yes","networkTooSlow":"no"},)j"
    R"j("runningtime":{"pipeline":"0:00:10.00","video":{"capture":"vc","encoding":"ve","encodingOut":"vo"},)j"
    R"j("audio":{"capture":"ac","encoding":"ae","encodingOut":"ao"},"avDrift":"-0:00:00.02"},)j"
    R"j("video":{"videoCapture":"30 fps","videoInResolution":"(320 x 240)","videoEncoding":"29.5 fps",)j"
    R"j("videoOutResolution":"(320 x 240)","videoCodecImplementation":"x264enc/h264"},)j"
    R"j("audio":{"audioCapture":"N.A"},)j"
    R"j("queues":{"video":{"buffersCaptureOut":"1/3 buffers","buffersEncodingOut":"2/3 buffers"},)j"
    R"j("audio":{"buffersCaptureOut":"0/3 buffers","buffersEncodingOut":"3/3 buffers"}},)j"
    R"j("rate":{"video":{"in":"300","out":"299","dropped":"1","duplicated":"0"},)j"
    R"j("audio":{"in":"480","out":"479","dropped":"2"}},)j"
    R"j("streaming":{"totalKbytes":"123","bitrateKbps":"456"},)j"
    R"j("hardware":{"operatingSystem":"Debian GNU/Linux 12","processorName":"Some CPU","numberOfLogicalCores":8,)j"
    R"j("processorArchitecture":"x86_64","nvidiaAvailable":false,"availableGPUs":[]},)j"
    R"j("pluginConfig":{"pluginVersion":"v1","protocol":"rtmp","url":"rtmp://h/a/k","roomId":"N.A",)j"
    R"j("framerateNum":30,"framerateDenom":1,"bitrateKbps":2500}})j";

// Returns the parser's Error: code 200 on success, or 400 with the exception text on failure, as
// the cases below check.
Error readHardware(std::string text, QelPipelineStatisticsHardware& hardware) {
    return QelCommonJsonParser().ParseTo(text, hardware);
}

}  // namespace

// The report is a list of [id, {...}] pairs; inside, queues and rate come before streaming.
TEST(StatisticsModel, GoldenTexts) {
    // An empty list must be written as [], not null.
    EXPECT_EQ(write({}), "[]");
    EXPECT_EQ(write({distinctRecord("a")}), std::string(R"([["a",)") + kDistinctInner + "]]");
    // Identifiers containing spaces pass through, and list order is kept rather than sorted.
    const auto two = ordered_json::parse(write({distinctRecord("cam 1"), distinctRecord("b")}));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0][0], "cam 1");
    EXPECT_EQ(two[1][0], "b");
    EXPECT_EQ(two[0][1].dump(), kDistinctInner);
    // Both records use distinctRecord's hardware, so their hardware objects compare equal.
    EXPECT_EQ(two[0][1]["hardware"], two[1][1]["hardware"]);

    // A default record still writes every key, with empty strings and zero counts.
    QelPipelineStatistics empty;
    const auto inner = ordered_json::parse(write({empty}))[0][1];
    EXPECT_EQ(inner["hardware"].dump(),
              R"({"operatingSystem":"","processorName":"","numberOfLogicalCores":0,"processorArchitecture":"",)"
              R"("nvidiaAvailable":false,"availableGPUs":[]})");
    EXPECT_EQ(inner["pluginConfig"]["framerateDenom"], 0);

    QelPipelineStatistics gpus = distinctRecord("g");
    // The embedded quote is escaped, and the invalid byte 0xFF is written as the UTF-8 replacement
    // character EF BF BD.
    gpus.hardware.availableGPUs = {"GPU \"A\"", "B\xFF"};
    EXPECT_NE(write({gpus}).find(R"("availableGPUs":["GPU \"A\"","B)"
                                 "\xEF\xBF\xBD"
                                 R"("])"),
              std::string::npos);
}

// The host description: the engine's own text reads back into the record; a faulty text leaves the record as it was,
// with the first failing key in reading order named.
TEST(StatisticsModel, ReadingTheHostDescription) {
    cSystemDescription host;
    QelPipelineStatisticsHardware hardware;
    // The engine's own host description must parse; its text is printed if it does not.
    ASSERT_EQ(readHardware(host.getHardwareSpecs(), hardware).code, 200) << host.getHardwareSpecs();
    EXPECT_EQ(hardware.operatingSystem, host.getOperatingSystem());
    EXPECT_EQ(hardware.processorName, host.getProcessorName());
    EXPECT_EQ(hardware.numberOfLogicalCores, static_cast<uint32_t>(host.getNumberOfLogicalCores()));
    EXPECT_GT(hardware.numberOfLogicalCores, 0u);
    EXPECT_EQ(hardware.processorArchitecture, host.getProcessorArchitecture());
    EXPECT_EQ(hardware.nvidiaAvailable, host.getIsNvidiaAvailable());
    EXPECT_EQ(hardware.availableGPUs, host.getAvailableGPUs());

    // Texts the service could hand over, keyed by what changes against a valid one.
    const auto text = [](const std::string& cores, const std::string& nvidia, const std::string& gpus,
                         bool withName = true) {
        // The keys are in alphabetical order, which differs from reading order, so the error shows
        // which key the reader reaches first.
        return R"({"availableGPUs":)" + gpus + R"(,"numberOfLogicalCores":)" + cores + R"(,"nvidiaAvailable":)" +
               nvidia + R"(,"operatingSystem":"OS","processorArchitecture":"arm64")" +
               (withName ? R"(,"processorName":"P \"1\""})" : "}");
    };
    // cores is checked only for accepted texts: 8.9 truncates to 8 and true reads as 1.
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
        uint32_t cores = 0;
    } cases[] = {
        {text("8", "true", R"(["G1","G2"])"), "", 8},
        {text("8.9", "false", "[]"), "", 8},
        {text("true", "false", "[]"), "", 1},
        {text("8", "false", "[]", false), "[json.exception.out_of_range.403] key 'processorName' not found"},
        {text(R"("8")", "false", "[]"), "[json.exception.type_error.302] type must be number, but is string"},
        {text("8", R"("false")", "[]"), "[json.exception.type_error.302] type must be boolean, but is string"},
        {text("8", "0", "[]"), "[json.exception.type_error.302] type must be boolean, but is number"},
        {text("8", "false", R"("G")"), "[json.exception.type_error.302] type must be array, but is string"},
        {text("8", "false", R"(["G",1])"), "[json.exception.type_error.302] type must be string, but is number"},
        // processorName is read before the core count: its absence decides.
        {text(R"("8")", "false", "[]", false), "[json.exception.out_of_range.403] key 'processorName' not found"},
        {"{\"availableGPUs\":[]",
         "[json.exception.parse_error.101] parse error at line 1, column 20: syntax error "
         "while parsing object - unexpected end of input; expected '}'"},
        {"[]", "[json.exception.type_error.304] cannot use at() with array"},
    };
    // Every record starts with operatingSystem set to "kept". An accepted text overwrites it with
    // OS; a rejected one must leave it, and the core count must stay 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        QelPipelineStatisticsHardware h;
        h.operatingSystem = "kept";
        const Error result = readHardware(c.text, h);
        if (c.error.empty()) {
            ASSERT_EQ(result.code, 200) << result.message;
            // The success message is compared as the parser's exact text.
            EXPECT_EQ(result.message, "Sucessfully Parsed!");
            EXPECT_EQ(h.numberOfLogicalCores, c.cores);
            EXPECT_EQ(h.operatingSystem, "OS");
            EXPECT_EQ(h.processorName, "P \"1\"");
            EXPECT_EQ(h.processorArchitecture, "arm64");
        } else {
            EXPECT_EQ(result.code, 400);
            EXPECT_EQ(result.message, c.error);
            // operatingSystem is read before processorName, yet it stays "kept", so a failed read
            // leaves the whole record unchanged.
            EXPECT_EQ(h.operatingSystem, "kept");
            EXPECT_EQ(h.numberOfLogicalCores, 0u);
        }
    }
}

// Two real pipelines, test media to a fake target and to an RTMP server, reported from their own getters.
TEST(StatisticsModel, ReportOfRunningPipelines) {
    // A local RTMP server receives the second pipeline's stream. The text of url("stats") is
    // appended to that pipeline's arguments and is also expected back as the reported url.
    test::cRtmpServer server;
    ASSERT_TRUE(server.start()) << server.lastError();

    // The trailing space lets a protocol option be appended. 30000/1001 checks that both parts of
    // the framerate reach the report.
    const std::string media =
        "--video-source-type=test --audio-source-type=test --width=320 --height=240 "
        "--bitrate=300 --framerate=30000/1001 ";
    struct Running {
        std::string id;
        cAppOptions options;
        std::shared_ptr<cCaptureAndStreamingPipeline> pipeline;
    };
    std::vector<Running> running(2);
    running[0].id = "fake one";
    running[1].id = "rtmp";
    ASSERT_EQ(running[0].options.parsePipelineString(media + "--streaming-protocol=fake"), 0);
    ASSERT_EQ(running[1].options.parsePipelineString(media + server.url("stats")), 0);
    for (auto& r : running) {
        int error = -1;
        r.pipeline = cAppPipelineFactory().createPipeline(&r.options, &error);
        ASSERT_EQ(error, 0);
        ASSERT_TRUE(r.pipeline);
        r.pipeline->showMetricInConsole(false);
        ASSERT_EQ(r.pipeline->start(true), 0);
    }
    // Over a second of frames through the rate step of each, and bytes out to the server.
    ASSERT_TRUE(test::waitFor(
        [&] {
            // A rate above 30 means more than about one second of frames at 30000/1001 fps. The
            // empty check comes before stoll, because stoll throws on empty text.
            return std::stoll(running[0].pipeline->getStatsRateVideoIn()) > 30 &&
                   std::stoll(running[1].pipeline->getStatsRateVideoIn()) > 30 &&
                   running[1].pipeline->getStatsStreamingOut() != "" &&
                   std::stoll(running[1].pipeline->getStatsStreamingOut()) > 0;
        },
        std::chrono::seconds(20)));

    QelPipelineStatisticsHardware hardware;
    ASSERT_EQ(readHardware(cSystemDescription().getHardwareSpecs(), hardware).code, 200);
    std::vector<QelPipelineStatistics> list;
    for (auto& r : running) list.push_back(makePipelineStatistics(r.id, *r.pipeline, r.options, hardware, "v-test"));
    // The report is written before the pipelines stop, so it shows the running state, for example
    // status Running.
    const std::string text = write(list);
    for (auto& r : running) EXPECT_TRUE(r.pipeline->stop());

    const auto report = ordered_json::parse(text);
    ASSERT_EQ(report.size(), 2u) << text;
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(report[i].is_array());
        EXPECT_EQ(report[i][0], running[i].id);
        const auto& s = report[i][1];
        std::vector<std::string> keys;
        // items() walks the ordered object, so this checks the key order as well as which keys are
        // present.
        for (const auto& [key, value] : s.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"status", "runningtime", "video", "audio", "queues", "rate",
                                                  "streaming", "hardware", "pluginConfig"}));
        EXPECT_EQ(s["status"]["status"], "Running");
        EXPECT_NE(s["runningtime"]["pipeline"], "0:00:00.00");
        EXPECT_NE(s["runningtime"]["video"]["encodingOut"], "");
        EXPECT_EQ(s["video"]["videoInResolution"], "(320 x 240)");
        EXPECT_EQ(s["video"]["videoOutResolution"], "(320 x 240)");
        const std::string codec = s["video"]["videoCodecImplementation"];
        // Whatever encoder is used, the text must be implementation/h264 with a non-empty
        // implementation; "/h264" alone is 5 characters.
        EXPECT_TRUE(codec.size() > 5 && codec.ends_with("/h264")) << codec;
        EXPECT_EQ(s["audio"]["audioCapture"], "N.A");
        EXPECT_GT(std::stoll(s["rate"]["video"]["in"].get<std::string>()), 30);
        EXPECT_GT(std::stoll(s["rate"]["audio"]["out"].get<std::string>()), 0);
        // Both records share one hardware description, read once above.
        EXPECT_EQ(s["hardware"], report[0][1]["hardware"]);
        EXPECT_EQ(s["hardware"]["numberOfLogicalCores"], cSystemDescription().getNumberOfLogicalCores());
        EXPECT_EQ(s["pluginConfig"]["pluginVersion"], "v-test");
        EXPECT_EQ(s["pluginConfig"]["roomId"], "N.A");
        // The options keep the fraction as given, 30000/1001, without reducing or rounding it.
        EXPECT_EQ(s["pluginConfig"]["framerateNum"], 30000);
        EXPECT_EQ(s["pluginConfig"]["framerateDenom"], 1001);
        EXPECT_EQ(s["pluginConfig"]["bitrateKbps"], 300);
    }
    EXPECT_EQ(report[0][1]["pluginConfig"]["protocol"], "fake");
    EXPECT_EQ(report[0][1]["streaming"]["totalKbytes"], "");  // a fake target measures nothing
    EXPECT_EQ(report[1][1]["pluginConfig"]["protocol"], "rtmp");
    EXPECT_EQ(report[1][1]["pluginConfig"]["url"], server.url("stats"));
    EXPECT_GT(std::stoll(report[1][1]["streaming"]["totalKbytes"].get<std::string>()), 0);
    // Total bytes must be above 0, but the bitrate only has to parse as a non-negative number.
    EXPECT_GE(std::stoll(report[1][1]["streaming"]["bitrateKbps"].get<std::string>()), 0);
}
