# Every dependency comes from Debian's packages (scripts/install-deps.sh).
find_package(PkgConfig REQUIRED)
pkg_check_modules(GST REQUIRED IMPORTED_TARGET
  gstreamer-1.0>=1.22 gstreamer-base-1.0 gstreamer-app-1.0 gstreamer-video-1.0 gstreamer-audio-1.0
  gstreamer-pbutils-1.0 gstreamer-tag-1.0)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0>=2.74 gobject-2.0 gmodule-2.0 gio-2.0 gio-unix-2.0)
pkg_check_modules(GST_RTSP_SERVER IMPORTED_TARGET gstreamer-rtsp-server-1.0)
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS system regex)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(cxxopts REQUIRED)
find_package(GTest REQUIRED)
# Benchmarks are built with the rest and run by hand. A sanitized build leaves them out: its figures would mean nothing.
set(QEL_BENCHMARKS OFF)
if(NOT QEL_SANITIZE)
  find_package(benchmark QUIET)
  set(QEL_BENCHMARKS ${benchmark_FOUND})
endif()
include(GoogleTest)
