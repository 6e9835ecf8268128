// Build tool: turns the page's files into the built-in file table (a generated C++ source).
//
//   embed_page <output .cpp> [page file ...]
//
// Each file is stored Brotli-compressed. A script or style sheet "<name>.js" / "<name>.css" is
// served as "/assets/<name>-<tag>.<ext>", the tag being the first eight URL-safe Base64
// characters of the SHA-256 of its content, so that a changed file gets a new name and no cache
// can serve an old copy; the documents' references to "/assets/<name>.<ext>" are rewritten to
// the tagged names. Every other file keeps its name below "/". With no files the table is empty.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct PageFile {
  std::string key;
  std::string content_type;
  std::string content;
  bool is_script = false;
};

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) {
    return std::nullopt;
  }
  return content;
}

std::string sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string content_tag(std::string_view content) {
  std::string tag = base64(sha256(content)).substr(0, 8);
  std::replace(tag.begin(), tag.end(), '+', '-');
  std::replace(tag.begin(), tag.end(), '/', '_');
  return tag;
}

std::string content_type_of(const fs::path& name) {
  const std::string ext = name.extension().string();
  if (ext == ".html" || ext == ".htm") {
    return "text/html";
  }
  if (ext == ".js" || ext == ".mjs") {
    return "text/javascript";
  }
  if (ext == ".css") {
    return "text/css";
  }
  if (ext == ".svg") {
    return "image/svg+xml";
  }
  if (ext == ".png") {
    return "image/png";
  }
  if (ext == ".ico") {
    return "image/x-icon";
  }
  if (ext == ".json") {
    return "application/json";
  }
  return "application/octet-stream";
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::optional<std::string> brotli(std::string_view data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) {
    size = 16; // an empty input still needs its one-byte stream
  }
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                             data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// A C++ string literal for arbitrary bytes, in pieces of 48 bytes; octal escapes are always three
// digits long so that no following character can extend them.
std::string cpp_literal(std::string_view bytes) {
  std::string out;
  if (bytes.empty()) {
    return "\"\"";
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 48 == 0) {
      out += i == 0 ? "\"" : "\"\n    \"";
    }
    const auto c = static_cast<unsigned char>(bytes[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
        c == '.' || c == ',' || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out += escape;
    }
  }
  out += '"';
  return out;
}

std::string cpp_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + "\"";
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: embed_page <output .cpp> [page file ...]\n";
    return 2;
  }
  const fs::path output = argv[1];
  const std::vector<fs::path> names(argv + 2, argv + argc);
  std::error_code ec;

  std::vector<PageFile> files;
  std::vector<std::pair<std::string, std::string>> renames; // "/assets/x.js" -> tagged name
  for (const auto& path : names) {
    auto content = read_whole(path);
    if (!content) {
      std::cerr << "embed_page: " << path << " is unreadable\n";
      return 1;
    }
    PageFile file;
    file.content_type = content_type_of(path.filename());
    const std::string ext = path.extension().string();
    if (ext == ".js" || ext == ".css") {
      const std::string stem = path.stem().string();
      file.key = "/assets/" + stem + "-" + content_tag(*content) + ext;
      renames.emplace_back("/assets/" + stem + ext, file.key);
      file.is_script = ext == ".js";
    } else {
      file.key = "/" + path.filename().string();
    }
    file.content = std::move(*content);
    files.push_back(std::move(file));
  }
  for (auto& file : files) {
    if (file.content_type == "text/html") {
      for (const auto& [from, to] : renames) {
        replace_all(file.content, from, to);
      }
    }
  }
  std::sort(files.begin(), files.end(),
            [](const PageFile& a, const PageFile& b) { return a.key < b.key; });

  std::ostringstream cpp;
  cpp << "// Generated by embed_page from the page folder. Do not edit.\n"
      << "#include \"setup/file_table.hpp\"\n\n";
  std::vector<std::string> hashes;
  for (size_t i = 0; i < files.size(); ++i) {
    const auto compressed = brotli(files[i].content);
    if (!compressed) {
      std::cerr << "embed_page: " << files[i].key << ": Brotli compression failed\n";
      return 1;
    }
    cpp << "// " << files[i].key << ": " << files[i].content.size() << " bytes, stored "
        << compressed->size() << "\n"
        << "static constexpr char k_file_" << i << "[] =\n    " << cpp_literal(*compressed)
        << ";\n\n";
    if (files[i].is_script) {
      hashes.push_back("'sha256-" + base64(sha256(files[i].content)) + "'");
    }
  }
  cpp << "std::span<const EmbeddedFile> embedded_files() {\n";
  if (files.empty()) {
    cpp << "  return {};\n";
  } else {
    cpp << "  static constexpr EmbeddedFile k_files[] = {\n";
    for (size_t i = 0; i < files.size(); ++i) {
      cpp << "      {" << cpp_text(files[i].key) << ", " << cpp_text(files[i].content_type)
          << ", {k_file_" << i << ", sizeof k_file_" << i << " - 1}},\n";
    }
    cpp << "  };\n  return k_files;\n";
  }
  cpp << "}\n\nstd::span<const std::string_view> script_hashes() {\n";
  if (hashes.empty()) {
    cpp << "  return {};\n";
  } else {
    cpp << "  static constexpr std::string_view k_hashes[] = {\n";
    for (const auto& hash : hashes) {
      cpp << "      " << cpp_text(hash) << ",\n";
    }
    cpp << "  };\n  return k_hashes;\n";
  }
  cpp << "}\n";

  // Written beside the target and renamed, so that an interrupted build leaves no half file that
  // a later build would take as current.
  const fs::path temp = output.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << cpp.str();
    if (!out.flush()) {
      std::cerr << "embed_page: " << temp << " is not writable\n";
      return 1;
    }
  }
  fs::rename(temp, output, ec);
  if (ec) {
    std::cerr << "embed_page: " << output << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
