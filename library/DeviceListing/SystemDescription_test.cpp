/*
 * Checks cSystemDescription in three ways: against the running machine, against the exact byte
 * layout of its JSON output, and with values holding quotes, backslashes and control characters,
 * which must still give text a JSON parser accepts.
 */
#include "DeviceListing/SystemDescription.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/utsname.h>
#include <unistd.h>

using ovra::qel::cSystemDescription;

TEST(SystemDescription, DescribesThisMachine) {
    cSystemDescription d;
    const auto j = nlohmann::json::parse(d.getHardwareSpecs());
    // The constructor's count must match a direct sysconf call, and the test takes for granted
    // that this call succeeds.
    EXPECT_EQ(j["numberOfLogicalCores"].get<long>(), sysconf(_SC_NPROCESSORS_ONLN));
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(j["processorArchitecture"], u.machine);
    EXPECT_EQ(j["nvidiaAvailable"], false);
    // Only the prefix is checked, because the numbers depend on the running kernel.
    EXPECT_EQ(j["operatingSystem"].get<std::string>().rfind("Linux", 0), 0u);
    EXPECT_FALSE(j["processorName"].get<std::string>().empty());
    EXPECT_TRUE(j["availableGPUs"].is_array());
}

TEST(SystemDescription, WritesTheKeysInOrderOnOneLine) {
    cSystemDescription d;
    d.setAvailableGPUs({});
    d.setNumberOfLogicalCores(8);
    d.setIsNvidiaAvailable(false);
    d.setOperatingSystem("Linux6.1.0");
    d.setProcessorArchitecture("x86_64");
    d.setProcessorName("Some CPU");
    // The byte-for-byte comparison pins the key order and the lack of any spaces or line breaks.
    EXPECT_EQ(d.getHardwareSpecs(),
              "{\"availableGPUs\":[],\"numberOfLogicalCores\":8,\"nvidiaAvailable\":false,\"operatingSystem\":"
              "\"Linux6.1.0\",\"processorArchitecture\":\"x86_64\",\"processorName\":\"Some CPU\"}");
    d.setAvailableGPUs({"gpu one"});
    d.setIsNvidiaAvailable(true);
    EXPECT_NE(d.getHardwareSpecs().find("[\"gpu one\"],"), std::string::npos);
    EXPECT_NE(d.getHardwareSpecs().find("\"nvidiaAvailable\":true"), std::string::npos);
    d.setAvailableGPUs({"a", "b"});
    EXPECT_NE(d.getHardwareSpecs().find("[\"a\",\"b\"]"), std::string::npos);
}

TEST(SystemDescription, EscapesValuesSoTheTextStaysJson) {
    cSystemDescription d;
    d.setProcessorName("Quote \" and \\ and \x01");
    d.setAvailableGPUs({"bad \xFF name"});
    // Parsing throws if any escaped value breaks the JSON, so reaching the check shows that the
    // whole text, GPU name included, parses.
    const auto j = nlohmann::json::parse(d.getHardwareSpecs());
    EXPECT_EQ(j["processorName"], "Quote \" and \\ and \x01");
}
