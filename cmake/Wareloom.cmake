# Build rules shared by every Windows deliverable: warnings, API level, static runtime,
# the program folder (dist/), the Dependencies, the Wine test runner and server fixtures.
include_guard(GLOBAL)

# --- compiler and linker -------------------------------------------------------------
add_compile_options(-Wall -Wextra)
add_compile_definitions(_WIN32_WINNT=0x0501 WINVER=0x0501 UNICODE _UNICODE NTDDI_VERSION=0x05010000)
# Self-contained binaries: no libgcc/libstdc++/winpthread DLLs beside them.
string(APPEND CMAKE_EXE_LINKER_FLAGS " -static")
string(APPEND CMAKE_SHARED_LINKER_FLAGS " -static")
string(APPEND CMAKE_MODULE_LINKER_FLAGS " -static")

if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(WARELOOM_RUN_TESTS ON)
else()
  set(WARELOOM_RUN_TESTS OFF) # i686 cannot execute here: build its tests, never run them
  # The static winpthread imports GetTickCount64, which XP lacks; every linked module of
  # the product gets the stand-in that resolves it at run time instead.
  enable_language(C)
  add_library(wareloom_xp_tick64 OBJECT ${CMAKE_SOURCE_DIR}/third_party/xp/tick64.c)
  set(_type "$<TARGET_PROPERTY:TYPE>")
  link_libraries("$<$<OR:$<STREQUAL:${_type},EXECUTABLE>,$<STREQUAL:${_type},SHARED_LIBRARY>,$<STREQUAL:${_type},MODULE_LIBRARY>>:wareloom_xp_tick64>")
endif()

# --- the program folder as it ships ------------------------------------------------------
set(WARELOOM_DIST_DIR ${CMAKE_BINARY_DIR}/dist)
set(WARELOOM_TEST_BIN_DIR ${CMAKE_BINARY_DIR}/testbin)
set(WARELOOM_SETUPS_DIR ${CMAKE_BINARY_DIR}/setups)
file(MAKE_DIRECTORY ${WARELOOM_DIST_DIR}/data ${WARELOOM_TEST_BIN_DIR})

# Marks a target as part of the product: it lands in dist/.
function(wareloom_ship target)
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${WARELOOM_DIST_DIR}
    LIBRARY_OUTPUT_DIRECTORY ${WARELOOM_DIST_DIR})
endfunction()

# --- Dependencies ------------------------------------------------------------------------
# third_party/build-deps.sh builds them into a cache outside the checkout; ./test.sh and
# ./run.sh pass the prefix in WARELOOM_DEPS_DIR. Without it we run the script ourselves.
set(WARELOOM_DEPS_DIR "" CACHE PATH "Prefix of the cross-built Dependencies for this target")
if(NOT WARELOOM_DEPS_DIR OR NOT EXISTS "${WARELOOM_DEPS_DIR}/wareloom-deps.cmake")
  string(REGEX REPLACE "-w64-mingw32$" "" _arch ${WARELOOM_TRIPLET})
  message(STATUS "Building or locating the Dependencies for ${WARELOOM_TRIPLET}")
  execute_process(
    COMMAND ${CMAKE_SOURCE_DIR}/third_party/build-deps.sh ${_arch}
    OUTPUT_VARIABLE _deps_out RESULT_VARIABLE _deps_rc)
  if(NOT _deps_rc EQUAL 0)
    message(FATAL_ERROR "third_party/build-deps.sh ${_arch} failed (${_deps_rc})")
  endif()
  string(REGEX MATCH "${WARELOOM_TRIPLET}=([^\n]+)" _m "${_deps_out}")
  set(WARELOOM_DEPS_DIR "${CMAKE_MATCH_1}" CACHE PATH "Prefix of the cross-built Dependencies for this target" FORCE)
endif()
include(${WARELOOM_DEPS_DIR}/wareloom-deps.cmake)

# The system .idl files for widl (unknwn.idl, oaidl.idl, ...), cached by their own script.
set(WARELOOM_IDL_DIR "" CACHE PATH "Folder of the system .idl files for widl")
if(NOT WARELOOM_IDL_DIR OR NOT EXISTS "${WARELOOM_IDL_DIR}/unknwn.idl")
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/third_party/system-idl.sh
    OUTPUT_VARIABLE _idl_out RESULT_VARIABLE _idl_rc)
  if(NOT _idl_rc EQUAL 0)
    message(FATAL_ERROR "third_party/system-idl.sh failed (${_idl_rc})")
  endif()
  string(REGEX MATCH "idl=([^\n]+)" _m "${_idl_out}")
  set(WARELOOM_IDL_DIR "${CMAKE_MATCH_1}" CACHE PATH "Folder of the system .idl files for widl" FORCE)
endif()
find_program(WARELOOM_WIDL NAMES ${WARELOOM_TRIPLET}-widl widl REQUIRED)

# The runtime DLLs that the product loads by name sit beside it, and beside the tests.
foreach(_dll ${WARELOOM_DEP_DLLS})
  file(COPY ${_dll} DESTINATION ${WARELOOM_DIST_DIR})
  file(COPY ${_dll} DESTINATION ${WARELOOM_TEST_BIN_DIR})
endforeach()

# --- tests under Wine --------------------------------------------------------------------
# A path of this machine as a Windows program under Wine sees it (Z: is /).
function(wareloom_wine_path out path)
  string(REPLACE "/" "\\" _p "${path}")
  set(${out} "Z:${_p}" PARENT_SCOPE)
endfunction()

set(WARELOOM_SERVER_STATE_DIR ${CMAKE_BINARY_DIR}/servers)
wareloom_wine_path(WARELOOM_SERVER_STATE_DIR_WIN ${WARELOOM_SERVER_STATE_DIR})
wareloom_wine_path(WARELOOM_SOURCE_DIR_WIN ${CMAKE_SOURCE_DIR})

set(WARELOOM_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
# The Wine start failures the runner started again, one line each (test.sh reports them).
set(WARELOOM_WINE_RETRIES ${CMAKE_BINARY_DIR}/wine-start-retries.log)
configure_file(${CMAKE_SOURCE_DIR}/cmake/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh
  @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
if(WARELOOM_RUN_TESTS)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)
endif()

# The scripted servers and build steps run on Debian's interpreter and its packages. A version
# manager's shim found first on PATH starts several shells for every run, which under a
# loaded machine made the server fixtures miss their start time.
if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3)
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
include(GoogleTest)

# wareloom_add_bench(DIR): the benchmark programs of bench/DIR, run only by their scripts on
# the x86_64 tree. The i686 tree runs nothing on these machines: it builds them only when a
# target is asked for, as with its test programs.
function(wareloom_add_bench dir)
  if(NOT EXISTS ${CMAKE_SOURCE_DIR}/bench/${dir}/CMakeLists.txt)
    return()
  endif()
  if(WARELOOM_RUN_TESTS)
    add_subdirectory(${CMAKE_SOURCE_DIR}/bench/${dir} ${CMAKE_BINARY_DIR}/bench/${dir})
  else()
    add_subdirectory(${CMAKE_SOURCE_DIR}/bench/${dir} ${CMAKE_BINARY_DIR}/bench/${dir} EXCLUDE_FROM_ALL)
  endif()
endfunction()

# wareloom_add_test(NAME SOURCES ... [LIBS ...] [FIXTURES ...] [RESOURCE_LOCK ...] [GUI] [TIMEOUT s])
# One GoogleTest executable; its cases are discovered at test time through the emulator.
# Tests find fixture servers' ports in %WARELOOM_SERVERS%\<fixture>.port and the source
# tree at %WARELOOM_SOURCE% (both set by wine-run.sh).
# Test programs spend their time waiting on Wine, not computing, while GoogleTest's macros
# make their sources the slowest of the tree to optimise: -Og without debug info halves
# their compile time. The code under test comes from its libraries, built as shipped.
set(WARELOOM_TEST_COMPILE_OPTIONS "$<$<CONFIG:RelWithDebInfo>:-Og;-g0>")

# The system's and GoogleTest's headers are more than half the work of compiling a test
# source (about 1.6 of 3 s): they are parsed once for the tree, into a header that every
# test program reuses. Built with the test programs' options, so that GCC accepts it in
# each of them (a program with other string literal charsets turns it off). winsock2.h
# comes before windows.h, as every source that uses sockets includes them.
function(wareloom_test_pch)
  if(TARGET wareloom_test_pch)
    return()
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/wareloom_test_pch.cpp "// The test programs' shared header.\n")
  add_library(wareloom_test_pch STATIC ${CMAKE_BINARY_DIR}/wareloom_test_pch.cpp)
  target_link_libraries(wareloom_test_pch PRIVATE dep::gmock dep::gtest)
  target_compile_options(wareloom_test_pch PRIVATE ${WARELOOM_TEST_COMPILE_OPTIONS})
  target_precompile_headers(wareloom_test_pch PRIVATE <winsock2.h> <windows.h> <gtest/gtest.h> <gmock/gmock.h>)
  set_target_properties(wareloom_test_pch PROPERTIES EXCLUDE_FROM_ALL TRUE)
endfunction()

function(wareloom_add_test name)
  cmake_parse_arguments(T "GUI" "TIMEOUT;CASE_LOCK_REGEX" "SOURCES;LIBS;FIXTURES;RESOURCE_LOCK;CASE_LOCK" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} dep::gmock dep::gtest_main)
  target_compile_options(${name} PRIVATE ${WARELOOM_TEST_COMPILE_OPTIONS})
  wareloom_test_pch()
  target_precompile_headers(${name} REUSE_FROM wareloom_test_pch)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${WARELOOM_TEST_BIN_DIR})
  if(NOT WARELOOM_RUN_TESTS)
    # Never run here, so not built by default either: half of a fresh i686 build was test
    # programs. `cmake --build <tree> --target NAME` still builds one.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(_props TIMEOUT ${T_TIMEOUT})
  if(T_GUI)
    list(APPEND _props LABELS gui)
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    TEST_LIST ${name}_TESTS
    WORKING_DIRECTORY ${WARELOOM_TEST_BIN_DIR}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES ${_props})
  # List-valued properties do not survive discovery's PROPERTIES intact: set them from a
  # file that CTest reads after the discovered cases are defined.
  # CASE_LOCK_REGEX with CASE_LOCK: the cases whose names match also take those locks (a few
  # cases of a large suite that touch machine-wide state, without serialising the rest).
  if(T_FIXTURES OR T_RESOURCE_LOCK OR T_CASE_LOCK)
    set(_extra "")
    if(T_FIXTURES)
      string(APPEND _extra " FIXTURES_REQUIRED [==[${T_FIXTURES}]==]")
    endif()
    if(T_RESOURCE_LOCK)
      string(APPEND _extra " RESOURCE_LOCK [==[${T_RESOURCE_LOCK}]==]")
    endif()
    set(_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_shared_state.cmake)
    set(_text "if(${name}_TESTS)\n")
    if(_extra)
      string(APPEND _text "  set_tests_properties(\${${name}_TESTS} PROPERTIES${_extra})\n")
    endif()
    if(T_CASE_LOCK)
      set(_locks ${T_RESOURCE_LOCK} ${T_CASE_LOCK})
      string(APPEND _text "  foreach(_case IN LISTS ${name}_TESTS)\n"
        "    if(_case MATCHES [==[${T_CASE_LOCK_REGEX}]==])\n"
        "      set_tests_properties(\${_case} PROPERTIES RESOURCE_LOCK [==[${_locks}]==])\n"
        "    endif()\n  endforeach()\n")
    endif()
    string(APPEND _text "endif()\n")
    file(WRITE ${_file} "${_text}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_file})
  endif()
endfunction()

# wareloom_add_server_fixture(NAME NGINX ROOT dir)
# wareloom_add_server_fixture(NAME SCRIPT file.py [ARGS ...])
# Starts a server on 127.0.0.1 with a port chosen at run time before the tests that name
# the fixture, and stops it after them.
function(wareloom_add_server_fixture name)
  if(NOT WARELOOM_RUN_TESTS)
    return()
  endif()
  cmake_parse_arguments(S "NGINX" "ROOT;SCRIPT" "ARGS" ${ARGN})
  set(_ctl ${CMAKE_SOURCE_DIR}/tests/servers/serverctl.py)
  if(S_NGINX)
    set(_start ${_ctl} start ${name} --state ${WARELOOM_SERVER_STATE_DIR} --nginx --root ${S_ROOT})
  else()
    set(_start ${_ctl} start ${name} --state ${WARELOOM_SERVER_STATE_DIR} --script ${S_SCRIPT} -- ${S_ARGS})
  endif()
  add_test(NAME server.${name}.start COMMAND ${Python3_EXECUTABLE} ${_start})
  add_test(NAME server.${name}.stop COMMAND ${Python3_EXECUTABLE} ${_ctl} stop ${name} --state ${WARELOOM_SERVER_STATE_DIR})
  set_tests_properties(server.${name}.start PROPERTIES FIXTURES_SETUP ${name} TIMEOUT 30)
  set_tests_properties(server.${name}.stop PROPERTIES FIXTURES_CLEANUP ${name} TIMEOUT 30)
endfunction()

# --- host tools for build steps ----------------------------------------------------------
# The tools/ tree built with the host compiler inside this build tree, so that build steps
# (packing PXBF files, building catalogues) can run them.
include(ExternalProject)
set(WARELOOM_HOST_TOOLS_DIR ${CMAKE_BINARY_DIR}/host-tools)
set(WARELOOM_HOST_PXBF ${WARELOOM_HOST_TOOLS_DIR}/tools/pxbf/pxbf)
ExternalProject_Add(host_tools
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${WARELOOM_HOST_TOOLS_DIR}
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${WARELOOM_HOST_PXBF})
