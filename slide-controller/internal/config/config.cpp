/*
 * Holds the version text, which KESH_VERSION can set at build time, and the banner that --version
 * prints.
 */
#include "internal/config/config.h"

#ifndef KESH_VERSION
#define KESH_VERSION "1.1.7"
#endif

namespace kesh::config {

const std::string Version = KESH_VERSION;

std::string VersionBanner() {
    return "\n"
           "█  ▄▀ █▀▀▀▀ ▄▀▀▀▀ █   █\n"
           "█▄▀   █▄▄▄  ▀▄▄▄  █▄▄▄█\n"
           "█ ▀▄  █        ▀█ █   █\n"
           "█   █ █▄▄▄▄ ▄▄▄▄▀ █   █ v" +
           Version + "\n    ";
}

}  // namespace kesh::config
