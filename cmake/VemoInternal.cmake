# Warnings and sanitizers for the project's own targets, linked privately so
# that they never leak into the installed package's users.
add_library(vemo_internal INTERFACE)
target_compile_options(vemo_internal INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Wunused -Woverloaded-virtual -Wconversion -Wsign-conversion
  -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
if(VEMO_WERROR)
  target_compile_options(vemo_internal INTERFACE -Werror)
endif()

# The standard library's own checks (bounds of operator[], front() of an
# empty container, ...), cheap enough for the test build.
option(VEMO_ASSERTIONS "Build with the standard library's assertions" OFF)
if(VEMO_ASSERTIONS)
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
endif()

if(VEMO_SANITIZE)
  set(_san -fsanitize=${VEMO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_compile_options(${_san})
  add_link_options(${_san})
  if(VEMO_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC warns that ThreadSanitizer cannot see fences; Asio's handlers use
    # them. Our own code synchronises without fences.
    add_compile_options(-Wno-tsan)
  endif()
endif()
