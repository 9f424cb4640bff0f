# Writes a C++ source that holds the built page's files as byte arrays:
#   cmake -DOUT=web_assets.cpp -DDIR=dist -DFILES=index.html,app.js,app.css -P embed_assets.cmake
string(REPLACE "," ";" FILES "${FILES}")
set(body "")
set(table "")
set(k 0)
foreach(name IN LISTS FILES)
  file(READ "${DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR size "${n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  if(name MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  elseif(name MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  else()
    set(type "application/octet-stream")
  endif()
  string(APPEND body "const unsigned char kData${k}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"/${name}\", \"${type}\", kData${k}, ${size}},\n")
  math(EXPR k "${k} + 1")
endforeach()
file(WRITE "${OUT}.tmp"
"// Generated at build time from the built page (web/); do not edit.
#include \"host/serve/assets.h\"

namespace vqhost::serve {
namespace {
${body}
const Asset kAssets[] = {
${table}};
}  // namespace

std::span<const Asset> assets() { return kAssets; }

}  // namespace vqhost::serve
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
