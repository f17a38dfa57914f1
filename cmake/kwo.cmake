# Build helpers shared by every package folder.

# kwo_discover(dir [EXCLUDE_FROM_ALL]): add every folder below dir that has a CMakeLists.txt.
function(kwo_discover dir)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(f IN LISTS lists)
    get_filename_component(d ${f} DIRECTORY)
    add_subdirectory(${d} ${ARGN})
  endforeach()
endfunction()

# Clang checks the lock contracts of the node's code (base/thread_annotations.h): every package,
# the kwo executable and the lattice stand-in pass -Wthread-safety, a broken contract failing the
# build. The target tsa runs all of these checks; g++ ignores the attributes, so only clang trees get
# it. The analysis runs in the compiler's front end and needs no object code: every checked target's
# sources are compiled with -fsyntax-only, so a clang tree that builds tsa alone writes no object and
# links nothing, and its real objects (a fuzz tree's) carry no extra flags.
#
# Reading the outside headers (the standard library, nlohmann/json) is most of a check's time, so the
# checks share one precompiled header of them, kwo_tsa_pch: compiled once, it takes about a third off
# each check. Every check is an object library (position independent code, the same options), which
# is what lets one header fit them all; -Winvalid-pch with -Werror fails a check the header does not
# fit instead of letting it go slow.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_custom_target(tsa)
endif()

# kwo_tsa_pch_holder(): the shared header's own target, made by the first check (after every
# tree-wide compile option is set, which the header must share with the checks).
function(kwo_tsa_pch_holder)
  set(holder ${CMAKE_BINARY_DIR}/tsa_pch.cpp)
  file(CONFIGURE OUTPUT ${holder} CONTENT "// Holds the precompiled header of the lock-contract checks.\n")
  add_library(kwo_tsa_pch OBJECT EXCLUDE_FROM_ALL ${holder})
  target_link_libraries(kwo_tsa_pch PRIVATE nlohmann_json::nlohmann_json)
  target_precompile_headers(kwo_tsa_pch PRIVATE
    <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <expected> <filesystem> <fstream>
    <functional> <map> <memory> <mutex> <optional> <ranges> <set> <shared_mutex> <span> <sstream>
    <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>
    <nlohmann/json.hpp>)
  # Without a time stamp in the header, ccache can serve the checks that read it.
  target_compile_options(kwo_tsa_pch PRIVATE -Xclang -fno-pch-timestamp)
endfunction()

# kwo_lock_checked(<target> [SYNTAX_ONLY]): put target's sources under the thread-safety analysis, in
# tsa. SYNTAX_ONLY (the benchmarks) reads the sources without the analysis: they reach into the
# engine through test peers whose locks the analysis cannot tie to the engine's.
function(kwo_lock_checked target)
  if(NOT TARGET tsa)
    return()
  endif()
  if(NOT TARGET kwo_tsa_pch)
    kwo_tsa_pch_holder()
  endif()
  # The target's sources compiled for their diagnostics only, with the target's include paths,
  # definitions and options (its link dependencies' usage requirements included). The launcher
  # leaves an empty file for each checked object, so Ninja re-checks a source only when it or a
  # header it reads changes; ccache, when present, still serves repeated checks. Sources the build
  # generates (the embedded pages) are generated for the check as well.
  set(check ${target}_lock_check)
  # The batch files of the target's own compile are left out: the check makes batches of its own,
  # as the target's compile does (a package's sources eight to a batch).
  add_library(${check} OBJECT EXCLUDE_FROM_ALL $<FILTER:$<TARGET_PROPERTY:${target},SOURCES>,EXCLUDE,/Unity/unity_>)
  get_target_property(unity ${target} UNITY_BUILD)
  if(unity)
    set_target_properties(${check} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  target_include_directories(${check} PRIVATE $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
  target_compile_definitions(${check} PRIVATE $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)
  target_compile_options(${check} PRIVATE $<TARGET_PROPERTY:${target},COMPILE_OPTIONS>
    -fsyntax-only -Wthread-safety -Werror)
  if("SYNTAX_ONLY" IN_LIST ARGN)
    target_compile_options(${check} PRIVATE -Wno-thread-safety)
  endif()
  # The shared header is C++ only: a target with C sources (the lattice library's) reads its headers.
  get_target_property(srcs ${target} SOURCES)
  if(NOT "${srcs}" MATCHES "\\.c(;|$)")
    target_precompile_headers(${check} REUSE_FROM kwo_tsa_pch)
    target_compile_options(${check} PRIVATE -Xclang -fno-pch-timestamp)
  endif()
  set(launcher bash ${CMAKE_SOURCE_DIR}/cmake/syntax_check.sh)
  if(CCACHE_PROGRAM)
    # ccache caches a compile that reads a precompiled header only with this sloppiness (it cannot
    # see the #defines and time macros inside the header, and the header is newer than the compile's
    # start in a fresh tree).
    list(APPEND launcher ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CCACHE_PROGRAM})
  endif()
  set_target_properties(${check} PROPERTIES CXX_COMPILER_LAUNCHER "${launcher}" C_COMPILER_LAUNCHER "${launcher}")
  add_dependencies(tsa ${check})
endfunction()

# kwo_library(<name> [DEPS pkg...] [LIBS lib...]): static library kwo_<name> from the .cpp files
# of the current folder. DEPS are other packages (by name), LIBS are outside link targets.
# Headers are included by their path below src/ ("params/params.h").
function(kwo_library name)
  cmake_parse_arguments(A "NO_UNITY" "" "DEPS;LIBS;SOURCES" ${ARGN})
  if(A_SOURCES)
    set(srcs ${A_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(srcs)
    add_library(kwo_${name} STATIC ${srcs})
    # Sources are compiled eight to a batch, which halves the package's compile time (most of a
    # compile is reading the same outside headers). A source that sets the code target or the
    # diagnostics for itself (the vector code paths) is compiled alone, so that its setting cannot
    # reach the sources batched after it.
    if(KWO_UNITY AND NOT A_NO_UNITY)
      set_target_properties(kwo_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
      foreach(src IN LISTS srcs)
        file(STRINGS ${src} own REGEX "#pragma (GCC|clang) (target|diagnostic|attribute)|target\\(\"")
        if(own)
          set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endforeach()
    endif()
    target_include_directories(kwo_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    kwo_lock_checked(kwo_${name})
    set(vis PUBLIC)
  else()
    add_library(kwo_${name} INTERFACE)
    target_include_directories(kwo_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    set(vis INTERFACE)
  endif()
  foreach(d IN LISTS A_DEPS)
    target_link_libraries(kwo_${name} ${vis} kwo_${d})
  endforeach()
  if(A_LIBS)
    target_link_libraries(kwo_${name} ${vis} ${A_LIBS})
  endif()
endfunction()

# kwo_test(<name> [DEPS pkg...] [LIBS lib...] [RUNNER program]): GoogleTest binary test_<name> from the *_test.cpp
# files of the current folder, each case registered with CTest so that ctest -j runs them in parallel.
# Test folders mirror the package they test (tests/wallet/scan tests src/wallet/scan), and <name> is
# that path with '/' written as '_', like the library name: test_wallet_scan, CTest names
# "wallet_scan:<Suite>.<Case>". A RUNNER program (scripts/netns-run.sh for network tests) is put in
# front of the binary for discovery and for every test run.
# LABEL gives every case of the binary a CTest label (e2e for the end-to-end scenarios). BROWSER_TESTS
# is a regular expression over the "<Suite>.<Case>" names of the cases that drive Chromium; they get
# the label browser as well, so `ctest -L browser` / `-LE browser` picks them out.
function(kwo_test name)
  cmake_parse_arguments(A "" "RUNNER;LABEL;BROWSER_TESTS" "DEPS;LIBS;PROPERTIES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${name} ${srcs})
  if(KWO_UNITY)
    set_target_properties(test_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  # A test program's own code drives the packages (compiled -O2) and checks answers: -O1 compiles it
  # in three quarters of the time, and the suite runs as fast.
  target_compile_options(test_${name} PRIVATE $<$<CONFIG:Release>:-O1>)
  if(A_RUNNER)
    # Test discovery and every test run go through the runner (it takes the program and its arguments).
    set_target_properties(test_${name} PROPERTIES CROSSCOMPILING_EMULATOR ${A_RUNNER})
  endif()
  foreach(d IN LISTS A_DEPS)
    target_link_libraries(test_${name} PRIVATE kwo_${d})
  endforeach()
  # The checkout's and the programs' folders come from support/build_paths.h, not from definitions:
  # absolute paths on the command line would make every test object differ between clones.
  target_link_libraries(test_${name} PRIVATE ${A_LIBS} kwo_test_support_paths GTest::gtest GTest::gmock
    GTest::gtest_main)
  if(A_LABEL)
    list(APPEND A_PROPERTIES LABELS ${A_LABEL})
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${name}:"
    PROPERTIES ENVIRONMENT "KWO_BIN_DIR=${CMAKE_BINARY_DIR}/bin" ${A_PROPERTIES})
  if(A_BROWSER_TESTS)
    # The cases are known only when ctest discovers them, so the labels are set by a script ctest
    # runs after the discovery script of this binary, over the list of names that one leaves.
    set(labels browser)
    if(A_LABEL)
      list(APPEND labels ${A_LABEL})
    endif()
    set(script "${CMAKE_CURRENT_BINARY_DIR}/test_${name}_labels.cmake")
    file(WRITE ${script}
      "foreach(t IN LISTS test_${name}_TESTS)\n"
      "  if(t MATCHES [==[^${name}:(${A_BROWSER_TESTS})$]==])\n"
      "    set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${labels}\")\n"
      "  endif()\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()

# The benchmark programs (bench/) are outside `all`: target `benchmarks` builds them (scripts/build.sh
# and bench/run do), and in a clang tree the lock checks read their sources too, so the test command
# keeps them compiling without generating their code.
add_custom_target(benchmarks)

# kwo_bench_program(<target>): a program of bench/ (a benchmark, or a server a load script drives).
function(kwo_bench_program target)
  add_dependencies(benchmarks ${target})
  kwo_lock_checked(${target} SYNTAX_ONLY)
endfunction()

# kwo_bench(<name> [DEPS pkg...]): Google Benchmark program bench_<name>; built, never run by CTest.
function(kwo_bench name)
  cmake_parse_arguments(A "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(bench_${name} ${srcs})
  foreach(d IN LISTS A_DEPS)
    target_link_libraries(bench_${name} PRIVATE kwo_${d})
  endforeach()
  target_link_libraries(bench_${name} PRIVATE ${A_LIBS} benchmark::benchmark benchmark::benchmark_main)
  kwo_bench_program(bench_${name})
endfunction()
