/*
 * Checks the asset lookup and content types on small inputs, then checks the embedded files
 * against the build directory on disk. The last test reads the embedded index page and follows the
 * paths it names back through Find. The disk comparison needs the built interface to be present
 * when the test runs.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/files.h"

namespace wl::shell {
namespace {

TEST(AssetsTest, TextTypesNameTheirCharset) {
  EXPECT_EQ(MimeType("/index.html"), "text/html; charset=utf-8");
  // The extension matches without regard to case.
  EXPECT_EQ(MimeType("/assets/index-3F.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(MimeType("/assets/a.css"), "text/css; charset=utf-8");
  EXPECT_EQ(MimeType("/files/figtree-latin-wght-normal.woff2"), "font/woff2");
  EXPECT_EQ(MimeType("/wintrope-logo.png"), "image/png");
  EXPECT_EQ(MimeType("/a.dir/noext"), "application/octet-stream");
}

TEST(AssetsTest, FindsFilesAndTheIndexAtTheRoot) {
  // The array must outlive the Assets made from it, which holds only a span over it.
  const Asset files[] = {{"/index.html", "<html>"}, {"/theme.js", "x"}};
  Assets a(files);
  ASSERT_NE(a.Find("/"), nullptr);
  EXPECT_EQ(a.Find("/")->bytes, "<html>");
  EXPECT_NE(a.Find("/theme.js"), nullptr);
  EXPECT_EQ(a.Find("/missing.js"), nullptr);
  // The path is not normalized, so it matches no entry even though "/index.html" exists.
  EXPECT_EQ(a.Find("/../index.html"), nullptr);
}

// The build embeds the built interface, file for file, not some page that
// merely has a root element.
TEST(AssetsTest, TheBuildEmbedsTheBuiltInterface) {
  namespace fs = std::filesystem;
  const fs::path dist = WL_FRONTEND_DIST;
  std::map<std::string, std::string> built;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    base::Result<std::string> bytes = base::ReadFile(entry.path().string());
    ASSERT_TRUE(bytes.has_value()) << entry.path();
    // Keys take the form of an asset path: a leading slash, then the path below dist with forward
    // slashes on every platform.
    built["/" + entry.path().lexically_relative(dist).generic_string()] = *bytes;
  }
  std::map<std::string, std::string_view> embedded;
  for (const Asset& a : EmbeddedAssets().files()) embedded[std::string(a.path)] = a.bytes;

  // Both maps are sorted by path, so the lists compare equal whatever order the directory walk or
  // the embedding used.
  std::vector<std::string> built_paths, embedded_paths;
  for (const auto& [path, bytes] : built) built_paths.push_back(path);
  for (const auto& [path, bytes] : embedded) embedded_paths.push_back(path);
  // This must stop the test on a mismatch: embedded[path] below would insert an empty entry for a
  // missing path, which would then equal an empty file.
  ASSERT_EQ(embedded_paths, built_paths);
  for (const auto& [path, bytes] : built) EXPECT_TRUE(embedded[path] == bytes) << path << " differs from " << dist;
}

// The page is the interface's build: it loads a module script and a style
// sheet, and every file it names is embedded.
TEST(AssetsTest, TheEmbeddedPageFindsEveryFileItNames) {
  const Asset* index = EmbeddedAssets().Find("/");
  ASSERT_NE(index, nullptr);
  // The regex iterators point into this string, so it has to live through the whole loop.
  const std::string page(index->bytes);
  EXPECT_NE(page.find("<div id=\"root\">"), std::string::npos);
  EXPECT_TRUE(std::regex_search(page, std::regex(R"(<script type="module"[^>]* src="/assets/[^"]+\.js")")));
  EXPECT_TRUE(std::regex_search(page, std::regex(R"(<link rel="stylesheet"[^>]* href="/assets/[^"]+\.css")")));
  // Takes only double-quoted paths that start with a slash. The raw string needs the "re"
  // delimiter because the pattern itself contains )".
  const std::regex named(R"re((?:src|href)="(/[^"]*)")re");
  int files = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), named); it != std::sregex_iterator(); ++it) {
    const std::string path = (*it)[1];
    const Asset* asset = EmbeddedAssets().Find(path);
    ASSERT_NE(asset, nullptr) << path;
    EXPECT_FALSE(asset->bytes.empty()) << path;
    ++files;
  }
  // At least the script and the style sheet; without this, a page with no matching path would pass
  // the loop unchecked.
  EXPECT_GE(files, 2);
}

}  // namespace
}  // namespace wl::shell
