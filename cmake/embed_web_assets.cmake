# Writes the C++ table of the web console's files: every file under WEB_DIR,
# sorted by relative path (byte order), with its SHA-256 digest and exact
# content. Files with the same content share one copy of it.
#
#   cmake -DWEB_DIR=<dir> -DOUTPUT=<file.cpp> -P embed_web_assets.cmake
cmake_minimum_required(VERSION 3.25)

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${WEB_DIR} ${WEB_DIR}/*)
list(SORT files COMPARE STRING)

set(blobs "")
set(records "")
set(seen_digests "")
set(index 0)
foreach(rel ${files})
  set(path ${WEB_DIR}/${rel})
  file(SHA256 ${path} digest)
  list(FIND seen_digests ${digest} blob)
  file(SIZE ${path} size)
  if(blob EQUAL -1)
    list(LENGTH seen_digests blob)
    list(APPEND seen_digests ${digest})
    file(READ ${path} hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
    string(APPEND blobs "constexpr std::string_view kBlob${blob}(\"${escaped}\", ${size});\n")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," digest_bytes "${digest}")
  string(APPEND records "    {\"${rel}\", std::nullopt, std::nullopt, {${digest_bytes}}, kBlob${blob}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(text "// Generated from web/ by cmake/embed_web_assets.cmake; do not edit.
#include \"console/assets.hpp\"

namespace korvane::console {
namespace {

${blobs}
}  // namespace

std::span<const ConsoleAsset> console_assets() {
  static constexpr ConsoleAsset kAssets[] = {
${records}  };
  return kAssets;
}

}  // namespace korvane::console
")
if(index EQUAL 0)
  message(FATAL_ERROR "no web console assets under ${WEB_DIR}")
endif()
# Rewritten only when it changes, so an unchanged web/ rebuilds nothing.
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT "${text}" @ONLY)
