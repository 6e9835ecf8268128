#pragma once
#include "common/result.hpp"

#include <span>
#include <string>
#include <string_view>

// One page file compiled into the program, stored Brotli-compressed; decoded only when served.
struct EmbeddedFile {
  std::string_view path;         // key, begins with "/": "/index.html", "/assets/index-<tag>.js"
  std::string_view content_type; // from the name's ending: "text/html", "text/javascript", ...
  std::string_view brotli;       // the file's bytes, Brotli-compressed
};

// The built-in file table, in ascending order of `path`.
std::span<const EmbeddedFile> embedded_files();

// The file served for a request path: one trailing "/" removed, percent-decoded, empty meaning
// "index.html"; looked up unchanged, then with ".html" appended, then followed by "/index.html",
// last as "index.html" (so unknown paths get the document). A missing leading "/" is supplied.
// Nothing when none of these is in the table.
const EmbeddedFile* find_page_file(std::string_view request_path);

// The file's original bytes; fails when the stored data is not a whole Brotli stream.
Result<std::string> decode_page_file(const EmbeddedFile& file);

// Content-security hash sources of the page's script: "'sha256-<Base64 of the SHA-256 of the
// decoded script>'", one entry per script file.
std::span<const std::string_view> script_hashes();
