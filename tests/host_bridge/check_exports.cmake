# Fails unless the dynamic symbol table of libHostBridge (LIB) defines exactly
# the public interface. Run as: cmake -DNM=... -DLIB=... -P check_exports.cmake
execute_process(COMMAND ${NM} -D -C --defined-only ${LIB}
  OUTPUT_VARIABLE table RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIB}")
endif()
string(REGEX REPLACE "[0-9a-f]+ [A-Za-z] " "" names "${table}")
string(STRIP "${names}" names)
string(REPLACE "\n" ";" names "${names}")
list(SORT names)
set(expected
  "CopyAppGroupContainerPath"
  "HostBridgeWritePort"
  "quenta::hostbridge::FileURL::FromPath(std::basic_string_view<char, std::char_traits<char> >)"
  "quenta::hostbridge::FileURL::FromString(std::basic_string_view<char, std::char_traits<char> >)"
  "quenta::hostbridge::PortFile::writePortTo(char const*, quenta::hostbridge::FileURL const&)")
if(NOT names STREQUAL expected)
  string(REPLACE ";" "\n  " shown "${names}")
  message(FATAL_ERROR "libHostBridge exports:\n  ${shown}")
endif()
