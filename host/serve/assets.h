// The page that `vqhost serve` hands out: the files of web/ as built at build
// time, compiled into the binary (nothing is read from disk or fetched).
#ifndef VQHOST_SERVE_ASSETS_H
#define VQHOST_SERVE_ASSETS_H

#include <cstddef>
#include <span>
#include <string_view>

namespace vqhost::serve {

struct Asset {
  const char *path;         // "/index.html", "/app.js", ...
  const char *contentType;
  const unsigned char *data;
  size_t size;
};

std::span<const Asset> assets();

// The asset at `path` ("/" is "/index.html"), null when none.
inline const Asset *find_asset(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const Asset &a : assets())
    if (path == a.path) return &a;
  return nullptr;
}

}  // namespace vqhost::serve

#endif
