/*
 * Checks the built-in page file table. It must hold exactly the document, one script and one
 * stylesheet, each with the right content type and tagged name. Each entry must decode from its
 * compressed bytes to the matching source file in ZELVO_PAGE_DIR, and the script's hash entry must
 * match. Request paths must resolve as the lookup rules promise, and damaged data must be refused.
 * Helpers find entries by content type and read the page sources, and the last test runs the
 * embedding tool itself with an empty page folder.
 */
#include "setup/file_table.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace {

// EVP_Digest does the one-shot hash; for SHA-256 it reports a length of 32.
std::string sha256_base64(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  // EVP_EncodeBlock writes four characters per three input bytes plus a closing NUL: for 32 bytes
  // that is 4 × 11 + 1 = 45, and its returned count of 44 trims the NUL off.
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                 digest, static_cast<int>(length))));
  return out;
}

// Reads the whole file in binary mode; a file that cannot be opened gives an empty string, so a
// missing source fails the later comparison instead of the read.
std::string source_file(const char* name) {
  std::ifstream in(std::string(ZELVO_PAGE_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns the first entry with exactly this content type, or null; the table has one entry per
// type, so this finds the script or stylesheet whatever its tagged name.
const EmbeddedFile* file_with_type(std::string_view type) {
  for (const auto& file : embedded_files()) {
    if (file.content_type == type) {
      return &file;
    }
  }
  return nullptr;
}

} // namespace

TEST(FileTable, HoldsThePageWithTheContentTypeOfEachName) {
  const auto files = embedded_files();
  // Three entries: the document, one script and one stylesheet.
  ASSERT_EQ(files.size(), 3u);
  for (const auto& file : files) {
    SCOPED_TRACE(std::string(file.path));
    // A script served under another type stops the whole page without a word.
    if (file.path.ends_with(".js")) {
      EXPECT_EQ(file.content_type, "text/javascript");
      // The tag is eight characters of letters, digits, '_' or '-'.
      EXPECT_THAT(std::string(file.path),
                  testing::MatchesRegex("/assets/index-[A-Za-z0-9_-]{8}\\.js"));
    } else if (file.path.ends_with(".css")) {
      EXPECT_EQ(file.content_type, "text/css");
      EXPECT_THAT(std::string(file.path),
                  testing::MatchesRegex("/assets/index-[A-Za-z0-9_-]{8}\\.css"));
    } else {
      EXPECT_EQ(file.path, "/index.html");
      EXPECT_EQ(file.content_type, "text/html");
    }
    // Paths must be in ascending byte order.
    EXPECT_TRUE(std::is_sorted(files.begin(), files.end(),
                               [](const auto& a, const auto& b) { return a.path < b.path; }));
  }
}

TEST(FileTable, FilesDecodeToThePageAndTheDocumentNamesTheTaggedAssets) {
  const EmbeddedFile* script = file_with_type("text/javascript");
  const EmbeddedFile* styles = file_with_type("text/css");
  const EmbeddedFile* document = find_page_file("/index.html");
  ASSERT_TRUE(script && styles && document);

  // Decoded bytes must equal the page sources byte for byte.
  EXPECT_EQ(*decode_page_file(*script), source_file("index.js"));
  EXPECT_EQ(*decode_page_file(*styles), source_file("index.css"));
  const std::string html = *decode_page_file(*document);
  // The document must name each asset by its tagged path in double quotes, and never by the
  // untagged name the sources use.
  EXPECT_THAT(html, testing::HasSubstr("\"" + std::string(script->path) + "\""));
  EXPECT_THAT(html, testing::HasSubstr("\"" + std::string(styles->path) + "\""));
  EXPECT_THAT(html, testing::Not(testing::HasSubstr("/assets/index.js")));
  EXPECT_THAT(html, testing::Not(testing::HasSubstr("/assets/index.css")));
  EXPECT_LT(script->brotli.size(), source_file("index.js").size()); // stored compressed
}

TEST(FileTable, ScriptHashIsTheSha256OfTheDecodedScript) {
  const EmbeddedFile* script = file_with_type("text/javascript");
  ASSERT_TRUE(script);
  ASSERT_EQ(script_hashes().size(), 1u);
  EXPECT_EQ(script_hashes()[0], "'sha256-" + sha256_base64(*decode_page_file(*script)) + "'");
}

TEST(FileTable, RequestPathsFollowTheLookupRules) {
  const std::string script(file_with_type("text/javascript")->path);
  const struct {
    std::string request;
    std::string served;
  } cases[] = {
      {"/", "/index.html"}, // empty after the slash: the document
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"index.html", "/index.html"},      // the leading slash is supplied
      {"/index", "/index.html"},          // ".html" appended
      {"/index.html/", "/index.html"},    // one trailing slash removed
      {"/%69ndex%2Ehtml", "/index.html"}, // percent-decoded
      {script, script},
      {script + "/", script},
      {"/assets/index.js", "/index.html"}, // the untagged name is not in the table
      {"/nowhere/at/all", "/index.html"},  // last resort: the document
      {"/%zz", "/index.html"},             // a broken escape stays as it is
  };
  // Every request must resolve to some entry, because anything unmatched falls back to the
  // document; the ASSERT stops the case before a null is dereferenced.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const EmbeddedFile* file = find_page_file(c.request);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->path, c.served);
  }
}

TEST(FileTable, DamagedDataIsAFailureNotAShortFile) {
  const EmbeddedFile* script = file_with_type("text/javascript");
  ASSERT_TRUE(script);
  // Only the first half of the compressed stream is kept, which must give an error rather than
  // shorter output; the error text must contain "beschädigt".
  const EmbeddedFile cut{script->path, script->content_type,
                         script->brotli.substr(0, script->brotli.size() / 2)};
  const auto truncated = decode_page_file(cut);
  ASSERT_FALSE(truncated);
  EXPECT_THAT(truncated.error(), testing::HasSubstr("beschädigt"));

  // Bytes that are not a compressed stream at all fail too.
  const EmbeddedFile garbage{"/x", "text/html", "\xff\xff\xff\xff not brotli"};
  EXPECT_FALSE(decode_page_file(garbage));

  // A complete stream followed by extra bytes is refused as well.
  const std::string longer = std::string(script->brotli) + "trailing";
  EXPECT_FALSE(decode_page_file({script->path, script->content_type, longer}));
}

TEST(EmbedPageTool, WorksWithAnEmptyPageFolder) {
  // The process id in the name keeps concurrent test runs from sharing one output file.
  const auto out = std::filesystem::temp_directory_path() /
                   ("zelvo_empty_page_table_" + std::to_string(::getpid()) + ".cpp");
  // The tool gets only an output path and so has no page files to embed; exit status 0 and an
  // empty span are expected.
  const std::string command = std::string(ZELVO_EMBED_PAGE) + " " + out.string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(out);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_THAT(text,
              testing::HasSubstr("std::span<const EmbeddedFile> embedded_files() {\n  return {};"));
  std::filesystem::remove(out);
}
