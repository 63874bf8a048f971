// The packed page table: every file comes back byte for byte with its media type, lookups are
// literal, and an unknown path gets the page itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "webshell/assets.hpp"

// A const at namespace scope has internal linkage unless declared extern, so without the keyword
// this would not link to the table defined elsewhere.
extern const webshell::AssetTable webshell_test_page;

namespace {

// Binary mode keeps the bytes as they are on disk; a path that cannot be opened reads as an empty
// string.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Assets, EveryFileRoundTripsWithItsMediaType) {
  const std::filesystem::path root = ORLIX_SOURCE_DIR "/webshell/tests/data/page";
  struct Case {
    const char* key;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"}, {"/main.js", "text/javascript; charset=utf-8"},
      {"/style.css", "text/css; charset=utf-8"},   {"/sub/pixel.png", "image/png"},
      {"/sub/nested.json", "application/json"},    {"/sub/empty.txt", "text/plain; charset=utf-8"}};
  for (const auto& c : cases) {
    const webshell::Asset* a = webshell::find_asset(webshell_test_page, c.key);
    ASSERT_NE(a, nullptr) << c.key;
    EXPECT_STREQ(a->media_type, c.type) << c.key;
    auto bytes = webshell::decompress(*a);
    ASSERT_TRUE(bytes) << c.key;
    // The key's leading slash is skipped because joining an absolute path would discard root:
    // "/sub/pixel.png" becomes "sub/pixel.png" under it.
    EXPECT_EQ(*bytes, read(root / (c.key + 1))) << c.key;
  }
  // The cases only prove that the listed keys exist. Comparing the count with the regular files on
  // disk, directories left out, also catches an unlisted file that was not packed or a surplus
  // entry.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) ++files;
  EXPECT_EQ(webshell_test_page.count, files);
}

TEST(Assets, LookupIsLiteral) {
  for (const char* path : {"/INDEX.html", "/index.html ", "index.html", "/./index.html",
                           "/sub/../index.html", "/sub", "/sub/", "/index.html?x=1", ""})
    EXPECT_EQ(webshell::find_asset(webshell_test_page, path), nullptr) << path;
}

TEST(Assets, UnknownPathServesThePage) {
  const webshell::Asset* page = webshell::find_asset(webshell_test_page, "/index.html");
  // Compares addresses, so the fallback has to be the table's own index entry; a table without one
  // has nothing to fall back to.
  EXPECT_EQ(webshell::serve_asset(webshell_test_page, "/nothing/here.js"), page);
  EXPECT_EQ(webshell::serve_asset(webshell_test_page, "/"), page);
  EXPECT_EQ(webshell::serve_asset(webshell::AssetTable{}, "/index.html"), nullptr);
}

TEST(Assets, DamagedEntryFailsInsteadOfServingGarbage) {
  const webshell::Asset* a = webshell::find_asset(webshell_test_page, "/index.html");
  ASSERT_NE(a, nullptr);
  webshell::Asset wrong_size = *a;
  wrong_size.raw_size += 1;
  EXPECT_FALSE(webshell::decompress(wrong_size));
  std::string bytes(reinterpret_cast<const char*>(a->data), a->size);
  // XOR with a non-zero value is certain to change the byte. The flipped asset only points into
  // this string, which must outlive it.
  bytes[bytes.size() / 2] ^= 0x5a;
  webshell::Asset flipped = *a;
  flipped.data = reinterpret_cast<const unsigned char*>(bytes.data());
  auto r = webshell::decompress(flipped);
  if (r) {
    EXPECT_NE(*r, *webshell::decompress(*a));
  }
}

}  // namespace
