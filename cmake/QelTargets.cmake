# qel_discover_tests(<name> <timeout> <multicore-suites> <k=v...>): one ctest entry per test case of the program, with
# the environment. The cases of the multicore suites (a list of suite names, may be empty) each take two of ctest's -j
# slots: they run several real-time pipelines or processes at once, and a 2-core machine runs one of them at a time.
function(qel_discover_tests name timeout multicore)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${name}_TESTS
    PROPERTIES TIMEOUT ${timeout})
  # The environment is set from a file of our own that ctest reads after the discovered list: passed through
  # PROPERTIES, a list value loses all but its first entry on its way through the discovery script.
  set(env "QEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "QEL_BINARY_DIR=${PROJECT_BINARY_DIR}" ${QEL_SANITIZER_TEST_ENV} ${ARGN})
  set(env_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_env.cmake)
  set(text "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT [==[${env}]==])\n")
  if(multicore)
    string(REPLACE ";" "|" suites "${multicore}")
    string(APPEND text "  foreach(t IN LISTS ${name}_TESTS)\n"
      "    if(t MATCHES [==[^(${suites})\\.]==])\n      set_tests_properties(\${t} PROPERTIES PROCESSORS 2)\n    endif()\n"
      "  endforeach()\n")
  endif()
  string(APPEND text "endif()\n")
  file(WRITE ${env_file} "${text}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_file})
endfunction()

# qel_add_tests(<name> SOURCES <files...> LIBS <targets...> [TIMEOUT <s>] [ENV <k=v...>] [MULTICORE_SUITES <suites...>])
# One test program per folder; every test case runs as its own ctest entry so that ctest -j spreads them.
function(qel_add_tests name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;ENV;MULTICORE_SUITES" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE qel_testsupport ${T_LIBS} GTest::gtest GTest::gmock)
  qel_discover_tests(${name} ${T_TIMEOUT} "${T_MULTICORE_SUITES}"
    "GST_PLUGIN_PATH=${QEL_PLUGIN_DIR}" "NDI_RUNTIME_DIR_V6=${QEL_NDI_RUNTIME_DIR}" ${QEL_SANITIZER_GST_TEST_ENV} ${T_ENV})
endfunction()

# stravik_add_tests(<name> SOURCES <files...> LIBS <targets...> [TIMEOUT <s>] [ENV <k=v...>])
# For the deliverables that do not link the engine (slide-show controller, loop-back device, device tools): the same
# one-ctest-entry-per-case registration, with GoogleTest's own main and nothing of the engine's test support.
function(stravik_add_tests name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  qel_discover_tests(${name} ${T_TIMEOUT} "" ${T_ENV})
endfunction()

# qel_add_gst_module(<name> SOURCES <files...> LIBS <targets...>): the loadable form of a statically registered
# plug-in. Its QEL_GST_PLUGIN_DEFINE (platform/gst-plugin) makes the module's descriptor through QEL_GST_PLUGIN_MODULE.
function(qel_add_gst_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${M_SOURCES})
  target_compile_definitions(${name} PRIVATE QEL_GST_PLUGIN_MODULE=1)
  target_link_libraries(${name} PRIVATE qel_gst_plugin_define ${M_LIBS})
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${QEL_PLUGIN_DIR} PREFIX "lib")
  # The module exports its descriptor functions and nothing else: loaded into a program that links the same code
  # statically (the engine, its tests), its functions and globals would otherwise stand in for the program's.
  set_target_properties(${name} PROPERTIES
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL)
  add_test(NAME GstModule.${name}.ExportsItsDescriptorOnly
    COMMAND sh -c "nm -D --defined-only \"$1\" | awk '$NF !~ /^gst_plugin_/ { print; bad = 1 } END { exit bad }'"
            sh $<TARGET_FILE:${name}>)
endfunction()

# qel_add_static_plugin(<static-target> <plugin-name>): links a plug-in built by the project into the engine and
# lets qel_gst_init_static_plugins register it in its row of the table. The plug-in's QEL_GST_PLUGIN_DEFINE
# (platform/gst-plugin) emits gst_plugin_<plugin-name>_register() in it.
function(qel_add_static_plugin target plugin_name)
  target_link_libraries(${target} PRIVATE qel_gst_plugin_define)
  set_property(GLOBAL APPEND PROPERTY QEL_STATIC_PLUGIN_TARGETS ${target})
  string(TOUPPER ${plugin_name} upper)
  set_property(GLOBAL APPEND PROPERTY QEL_STATIC_PLUGIN_DEFINES QEL_HAVE_PLUGIN_${upper}=1)
endfunction()

# Adds every folder below the current one that has a CMakeLists.txt.
function(qel_add_subdirectories)
  file(GLOB subdirs LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(d ${subdirs})
    if(IS_DIRECTORY ${d} AND EXISTS ${d}/CMakeLists.txt)
      add_subdirectory(${d})
    endif()
  endforeach()
endfunction()
