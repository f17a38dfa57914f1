# Build helpers shared by every package folder.

# kwo_discover(dir): add every folder below dir that has a CMakeLists.txt.
function(kwo_discover dir)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(f IN LISTS lists)
    get_filename_component(d ${f} DIRECTORY)
    add_subdirectory(${d})
  endforeach()
endfunction()

# Clang checks the lock contracts of the node's code (base/thread_annotations.h): every package,
# the kwo executable and the lattice stand-in pass -Wthread-safety, a broken contract failing the
# build. The target tsa runs all of these checks; g++ ignores the attributes, so only clang builds
# (the fuzz tree among them) get it. The analysis runs in the compiler's front end and needs no
# object code: the libraries carry the flags on the objects a clang tree compiles anyway (the fuzz
# targets link every package and the lattice library), and an executable's own sources are checked
# with -fsyntax-only, so tsa never links a sanitized kwo.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_custom_target(tsa)
endif()

# kwo_lock_checked(<target>): put target's sources under the thread-safety analysis, in tsa.
function(kwo_lock_checked target)
  if(NOT TARGET tsa)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "EXECUTABLE")
    target_compile_options(${target} PRIVATE -Wthread-safety -Werror)
    add_dependencies(tsa ${target})
    return()
  endif()
  # The executable's sources compiled for their diagnostics only, with the executable's include
  # paths, definitions and options (its link dependencies' usage requirements included). The
  # launcher leaves an empty file for each checked object, so Ninja re-checks a source only when it
  # or a header it reads changes; ccache, when present, still serves repeated checks.
  set(check ${target}_lock_check)
  add_library(${check} OBJECT EXCLUDE_FROM_ALL $<TARGET_PROPERTY:${target},SOURCES>)
  target_include_directories(${check} PRIVATE $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
  target_compile_definitions(${check} PRIVATE $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)
  target_compile_options(${check} PRIVATE $<TARGET_PROPERTY:${target},COMPILE_OPTIONS>
    -fsyntax-only -Wthread-safety -Werror)
  set(launcher bash ${CMAKE_SOURCE_DIR}/cmake/syntax_check.sh)
  if(CCACHE_PROGRAM)
    list(APPEND launcher ${KWO_CCACHE_LAUNCHER})
  endif()
  set_target_properties(${check} PROPERTIES CXX_COMPILER_LAUNCHER "${launcher}" C_COMPILER_LAUNCHER "${launcher}")
  add_dependencies(tsa ${check})
endfunction()

# kwo_library(<name> [DEPS pkg...] [LIBS lib...]): static library kwo_<name> from the .cpp files
# of the current folder. DEPS are other packages (by name), LIBS are outside link targets.
# Headers are included by their path below src/ ("params/params.h").
function(kwo_library name)
  cmake_parse_arguments(A "" "" "DEPS;LIBS;SOURCES" ${ARGN})
  if(A_SOURCES)
    set(srcs ${A_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(srcs)
    add_library(kwo_${name} STATIC ${srcs})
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
  set_target_properties(test_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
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

# kwo_bench(<name> [DEPS pkg...]): Google Benchmark program bench_<name>; built, never run by CTest.
function(kwo_bench name)
  cmake_parse_arguments(A "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(bench_${name} ${srcs})
  foreach(d IN LISTS A_DEPS)
    target_link_libraries(bench_${name} PRIVATE kwo_${d})
  endforeach()
  target_link_libraries(bench_${name} PRIVATE ${A_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
