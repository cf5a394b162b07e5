#include "shell/assets.h"

#include <gtest/gtest.h>

namespace wl::shell {
namespace {

TEST(AssetsTest, TextTypesNameTheirCharset) {
  EXPECT_EQ(MimeType("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(MimeType("/assets/index-3F.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(MimeType("/assets/a.css"), "text/css; charset=utf-8");
  EXPECT_EQ(MimeType("/files/figtree-latin-wght-normal.woff2"), "font/woff2");
  EXPECT_EQ(MimeType("/wintrope-logo.png"), "image/png");
  EXPECT_EQ(MimeType("/a.dir/noext"), "application/octet-stream");
}

TEST(AssetsTest, FindsFilesAndTheIndexAtTheRoot) {
  const Asset files[] = {{"/index.html", "<html>"}, {"/theme.js", "x"}};
  Assets a(files);
  ASSERT_NE(a.Find("/"), nullptr);
  EXPECT_EQ(a.Find("/")->bytes, "<html>");
  EXPECT_NE(a.Find("/theme.js"), nullptr);
  EXPECT_EQ(a.Find("/missing.js"), nullptr);
  EXPECT_EQ(a.Find("/../index.html"), nullptr);
}

TEST(AssetsTest, TheBuildEmbedsAnIndexPage) {
  const Asset* index = EmbeddedAssets().Find("/");
  ASSERT_NE(index, nullptr);
  EXPECT_NE(index->bytes.find("<div id=\"root\">"), std::string_view::npos);
}

}  // namespace
}  // namespace wl::shell
