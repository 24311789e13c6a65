// The web console's page, scripts, style sheet and icon, built into the program from
// tools/hostctl/web/ (see cmake/EmbedWebAssets.cmake): nothing is read from disk at run time.
#pragma once

#include <string_view>

namespace hostagent::hostctl::http {

struct Asset {
  std::string_view path;  // "/", "/app.js", "/fleet.js", ..., "/app.css", "/favicon.svg"
  std::string_view contentType;
  std::string_view body;
};

// The asset served at exactly `path`; null for any other path.
const Asset* FindAsset(std::string_view path);

}  // namespace hostagent::hostctl::http
