# Instrumented builds, each in a build folder of its own:
#   -DKWO_SANITIZE=ON  the whole tree and its tests with AddressSanitizer and UndefinedBehaviorSanitizer
#                      (g++ or clang; scripts/test-sanitize.sh);
#   -DKWO_TSAN=ON      the same with ThreadSanitizer (KWO_SANITIZER=thread scripts/test-sanitize.sh);
#   -DKWO_FUZZ=ON      the same sanitizers plus libFuzzer coverage, building only the fuzz targets of fuzz/
#                      (clang 16 or later; scripts/fuzz.sh).
option(KWO_SANITIZE "Build everything with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(KWO_TSAN "Build everything with ThreadSanitizer (a tree of its own: scripts/test-sanitize.sh with KWO_SANITIZER=thread)" OFF)
option(KWO_FUZZ "Build the libFuzzer targets of fuzz/ (clang only; implies the sanitizers)" OFF)

if(KWO_SANITIZE OR KWO_FUZZ)
  # Every finding stops the program: a sanitizer report that scrolls past in a passing test is worthless.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
endif()

if(KWO_TSAN)
  if(KWO_SANITIZE OR KWO_FUZZ)
    message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer: use a tree of its own")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=thread)
endif()

if(KWO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KWO_FUZZ needs clang (libFuzzer): configure with CC=clang-16 CXX=clang++-16")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "clang 16 or later is needed for std::expected; found ${CMAKE_CXX_COMPILER_VERSION}")
  endif()
  # libstdc++ 12 opens <expected> on __cpp_concepts >= 202002, the value that announces conditionally
  # trivial special members. Clang 16 implements them but still reports 201907, so a clang build
  # states the value it really supports. C++ only; nothing else in the tree reads the macro.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L> $<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>)
endif()
