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
endif()
