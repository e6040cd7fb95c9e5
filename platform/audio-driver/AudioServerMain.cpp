// stravik-audio-server BUNDLE: loads a plug-in bundle as the audio server does and prints the devices it publishes,
// one line each: id, name, unique identifier and "hidden" or "visible", separated by tabs.

#include <cstdio>
#include <string>
#include <vector>

#include "AudioServerHost.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s BUNDLE.driver\n", argv[0]);
        return 2;
    }
    audiohost::AudioServer server;
    if (std::string error = server.load(argv[1]); !error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::vector<audiohost::AudioServer::DeviceInfo> devices;
    if (audiodrv::Status s = server.published_devices(&devices); s != audiodrv::kStatusOK) {
        std::fprintf(stderr, "reading the published devices failed with status %d\n", int(s));
        return 1;
    }
    for (const auto& d : devices)
        std::printf("%u\t%s\t%s\t%s\n", d.id, d.name.c_str(), d.uid.c_str(), d.hidden ? "hidden" : "visible");
    return 0;
}
