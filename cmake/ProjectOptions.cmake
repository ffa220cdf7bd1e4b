# Warnings and sanitizers, applied per target so third-party code is untouched.
function(project_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wconversion -Wshadow
                                          -Wnon-virtual-dtor -Wold-style-cast -Wimplicit-fallthrough)
  # Boost.Asio coroutines use the standard coroutine support of C++20 and later.
  target_compile_definitions(${target} PRIVATE BOOST_ASIO_NO_DEPRECATED)
endfunction()

if(SANITIZE)
  add_compile_options(-fsanitize=${SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${SANITIZE})
  if(SANITIZE MATCHES "thread")
    # ThreadSanitizer does not model the stand-alone fences Asio puts around
    # handler calls; its queues hand handlers over under a mutex, which
    # ThreadSanitizer does see, so the fences can go in this build.
    add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK)
  endif()
endif()

# libstdc++ 12 declares std::expected only when __cpp_concepts reads 202002L.
# Clang 16 to 18 implement what <expected> needs (conditionally trivial special
# members) but still report 201907L, so tell the library so when that is the
# only obstacle; older clang versions cannot build this code base.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  include(CheckCXXSourceCompiles)
  set(expected_probe "#include <expected>\n#include <string>\nint main() { std::expected<int, std::string> e = 1; return *e - 1; }")
  set(CMAKE_REQUIRED_FLAGS "-std=c++2b")
  check_cxx_source_compiles("${expected_probe}" HAVE_STD_EXPECTED)
  if(NOT HAVE_STD_EXPECTED)
    set(CMAKE_REQUIRED_FLAGS "-std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L")
    check_cxx_source_compiles("${expected_probe}" HAVE_STD_EXPECTED_WITH_CONCEPTS_LEVEL)
    if(NOT HAVE_STD_EXPECTED_WITH_CONCEPTS_LEVEL)
      message(FATAL_ERROR "This clang cannot compile libstdc++'s std::expected; use clang 16 or later")
    endif()
    add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts;-D__cpp_concepts=202002L>")
  endif()
  unset(CMAKE_REQUIRED_FLAGS)
endif()

if(BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "BUILD_FUZZERS needs clang (libFuzzer)")
  endif()
  # Coverage feedback from every library the fuzz targets link; the targets
  # themselves link with -fsanitize=fuzzer for libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
