# Compile settings shared by every project target: warnings as errors,
# the sanitizer of the preset, and the build-time settings.

set(QUENTA_WARNINGS -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QUENTA_WARNINGS -Wshadow=local)
  # A unity build includes each source into a batch file, so a class of a
  # named namespace holding a member of a file-local type looks to GCC as if
  # a header did it; in the source itself that is intended.
  if(CMAKE_UNITY_BUILD)
    list(APPEND QUENTA_WARNINGS -Wno-subobject-linkage)
  endif()
endif()

if(QUENTA_SANITIZE STREQUAL "address")
  set(QUENTA_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(QUENTA_SANITIZE STREQUAL "thread")
  set(QUENTA_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT QUENTA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUENTA_SANITIZE must be empty, address or thread")
endif()

# Fuzz builds instrument every target for coverage; the fuzz programs link
# libFuzzer's main themselves.
if(QUENTA_BUILD_FUZZ)
  list(APPEND QUENTA_SAN_FLAGS -fsanitize=fuzzer-no-link)
endif()

if(QUENTA_SAN_FLAGS)
  add_compile_options(${QUENTA_SAN_FLAGS})
  add_link_options(${QUENTA_SAN_FLAGS})
endif()

# quenta_target(<target>): project code settings for one target.
function(quenta_target target)
  target_compile_options(${target} PRIVATE ${QUENTA_WARNINGS})
  target_compile_definitions(${target} PRIVATE
    $<$<BOOL:${QUENTA_TEST_HOOKS}>:QUENTA_TEST_HOOKS=1>)
endfunction()

# quenta_library(<name> SOURCES ... DEPS ...): one subsystem library,
# target quenta_<name>, headers included as "<name>/file.h".
function(quenta_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(quenta_${name} STATIC ${ARG_SOURCES})
  target_include_directories(quenta_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(quenta_${name} PUBLIC ${ARG_DEPS})
  quenta_target(quenta_${name})
endfunction()
