#pragma once
// Files the web server serves from memory; the table is generated at build time.
#include <span>
#include <string_view>

namespace msim::web {

struct EmbeddedFile {
  std::string_view path;  // the name below "/static/"; the index page is "index.html"
  std::string_view content_type;
  std::string_view data;
  bool under_static;  // false for the index page, which is served at "/" only
};

std::span<const EmbeddedFile> embedded_files();

}  // namespace msim::web
