/*
 * Collects a description of the host once, in the constructor, from kernel interfaces: the
 * processor name from /proc/cpuinfo, the logical core count from sysconf, the architecture and
 * kernel release from uname, and the display adapters' drivers from /sys/class/drm. The values sit
 * in plain fields that setters can overwrite. getHardwareSpecs writes whatever the fields hold as
 * one JSON object with a fixed key order.
 */
#include "SystemDescription.h"

#include <dirent.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "DeviceListing/ListingUtils.h"

namespace ovra::qel {

namespace {

// The processor's marketing name: the first "model name" of the kernel's processor table.
std::string processorName() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        // rfind at position 0 is a prefix test, so only lines beginning with "model name" count,
        // and the first such line wins.
        if (line.rfind("model name", 0) != 0) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto value = line.substr(colon + 1);
        // Strips the blanks after the colon. A line with nothing after it gives an empty name, and
        // a table without any "model name" line ends in the empty string below.
        value.erase(0, value.find_first_not_of(" \t"));
        return value;
    }
    return "";
}

// "Linux" followed by the kernel release numbers, as the host's own system name and version.
std::string operatingSystem(const utsname& u) {
    int major = 0, minor = 0, patch = 0;
    // Fields sscanf cannot read keep 0, and any suffix is dropped: release "6.1.0-13-amd64" gives
    // "Linux6.1.0" and "5.15" gives "Linux5.15.0". No space separates the system name from the
    // numbers.
    std::sscanf(u.release, "%d.%d.%d", &major, &minor, &patch);
    return std::string(u.sysname) + std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::string quoted(const std::string& text) { return "\"" + EscapeJson(text) + "\""; }

}  // namespace

cSystemDescription::cSystemDescription() {
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 when the count cannot be had, and that becomes 0 rather than a negative
    // core count.
    numberOfLogicalCores_ = cores > 0 ? static_cast<int>(cores) : 0;
    processorName_ = processorName();
    utsname u{};
    // If uname fails, the architecture and operating system stay empty strings.
    if (uname(&u) == 0) {
        processorArchitecture_ = u.machine;
        operatingSystem_ = operatingSystem(u);
    }
    nvidiaAvailable_ = false;
    availableGpus_ = listAvailableGpus();
}

std::vector<std::string> cSystemDescription::listAvailableGpus() const {
    // One entry per display adapter the kernel knows (card0, card1, ...), named by its driver.
    std::vector<std::string> cards;
    if (DIR* dir = opendir("/sys/class/drm")) {
        while (dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            // Keeps card0, card1 and so on, but not connector entries such as card0-HDMI-A-1,
            // which contain a dash.
            if (name.rfind("card", 0) == 0 && name.find('-') == std::string::npos) cards.push_back(name);
        }
        closedir(dir);
    }
    // Sorted as strings, so card10 comes before card2, and the GPU list follows that order.
    std::sort(cards.begin(), cards.end());
    std::vector<std::string> gpus;
    for (const auto& card : cards) {
        const std::string uevent = "/sys/class/drm/" + card + "/device/uevent";
        std::ifstream in(uevent);
        std::string line;
        std::string driver;
        while (std::getline(in, line))
            if (line.rfind("DRIVER=", 0) == 0) driver = line.substr(7);
        if (!driver.empty()) gpus.push_back(driver);
    }
    return gpus;
}

std::string cSystemDescription::getHardwareSpecs() const {
    std::string json = "{\"availableGPUs\":[";
    for (size_t i = 0; i < availableGpus_.size(); ++i) {
        if (i) json += ",";
        json += quoted(availableGpus_[i]);
    }
    json += "],\"numberOfLogicalCores\":" + std::to_string(numberOfLogicalCores_);
    json += std::string(",\"nvidiaAvailable\":") + (nvidiaAvailable_ ? "true" : "false");
    json += ",\"operatingSystem\":" + quoted(operatingSystem_);
    json += ",\"processorArchitecture\":" + quoted(processorArchitecture_);
    json += ",\"processorName\":" + quoted(processorName_);
    json += "}";
    return json;
}

}  // namespace ovra::qel
