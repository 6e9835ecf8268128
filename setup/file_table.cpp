/*
 * Finds page files in the sorted built-in table and unpacks their Brotli data. find_page_file
 * turns a request path into up to four candidate keys, and lookup binary-searches the table for
 * each in turn. That search is correct only while the table stays in ascending path order.
 * decode_page_file streams the stored bytes through one decoder in fixed chunks and fails unless
 * the stream ends exactly at the last input byte.
 */
#include "setup/file_table.hpp"

#include "common/text.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>

namespace {

// "%XX" becomes the byte XX; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // e.g. "a%20b" gives "a b", while "100%" or "%zz" keep their "%" because no two hex digits
    // follow it.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = text::hex_digit_value(text[i + 1]);
      const int low = text::hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

const EmbeddedFile* lookup(std::string_view path) {
  std::string key;
  if (!path.starts_with('/')) {
    key = "/";
  }
  key += path;
  const auto files = embedded_files();
  const auto found = std::lower_bound(
      files.begin(), files.end(), key,
      [](const EmbeddedFile& file, const std::string& wanted) { return file.path < wanted; });
  if (found == files.end() || found->path != key) {
    return nullptr;
  }
  return &*found;
}

} // namespace

const EmbeddedFile* find_page_file(std::string_view request_path) {
  // e.g. "/docs/" tries "/docs", "/docs.html", "/docs/index.html" and last "/index.html", so an
  // unknown path still gets the document whenever "/index.html" is in the table.
  if (request_path.ends_with('/')) {
    request_path.remove_suffix(1);
  }
  std::string path = percent_decode(request_path);
  if (path.empty()) {
    path = "index.html";
  }
  for (const std::string& candidate :
       {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    if (const EmbeddedFile* file = lookup(candidate)) {
      return file;
    }
  }
  return nullptr;
}

Result<std::string> decode_page_file(const EmbeddedFile& file) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) {
    return fail("Brotli-Decoder für " + std::string(file.path) + " nicht verfügbar");
  }
  std::string out;
  size_t available_in = file.brotli.size();
  const auto* next_in = reinterpret_cast<const uint8_t*>(file.brotli.data());
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buffer[16384];
    size_t available_out = sizeof buffer;
    uint8_t* next_out = buffer;
    // Each pass fills at most 16384 bytes and appends what was written; a 40000-byte file takes
    // three passes (16384, 16384, 7232).
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  const bool whole = result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
  std::string reason;
  // The reason is taken while the decoder still exists, because its error code lives in the state
  // destroyed below.
  if (result == BROTLI_DECODER_RESULT_SUCCESS) {
    reason = "Daten nach dem Ende";
  } else if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
    reason = "Daten unvollständig";
  } else {
    reason = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
  }
  BrotliDecoderDestroyInstance(state);
  if (!whole) {
    return fail("Seitendatei " + std::string(file.path) + " ist beschädigt: " + reason);
  }
  return out;
}
