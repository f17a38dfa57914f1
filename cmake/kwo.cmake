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

# kwo_test(<name> [DEPS pkg...] [LIBS lib...]): GoogleTest binary test_<name> from the *_test.cpp
# files of the current folder, each case registered with CTest so that ctest -j runs them in parallel.
# Test folders mirror the package they test (tests/wallet/scan tests src/wallet/scan), and <name> is
# that path with '/' written as '_', like the library name: test_wallet_scan, CTest names
# "wallet_scan:<Suite>.<Case>".
function(kwo_test name)
  cmake_parse_arguments(A "" "" "DEPS;LIBS;PROPERTIES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${name} ${srcs})
  foreach(d IN LISTS A_DEPS)
    target_link_libraries(test_${name} PRIVATE kwo_${d})
  endforeach()
  target_link_libraries(test_${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE
    KWO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    KWO_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${name}:"
    PROPERTIES ENVIRONMENT "KWO_BIN_DIR=${CMAKE_BINARY_DIR}/bin" ${A_PROPERTIES})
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
