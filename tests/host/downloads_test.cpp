/*
 * Exercises brushloom::reserve_download_path, which takes a folder and a suggested name and gives
 * back a path in that folder whose file already exists. The tests share no state, as each one
 * works in its own temporary folder. They cover the cleaning of names, the numbering of taken
 * ones, eight threads asking for one name, and a folder that is not there yet.
 */
#include <gtest/gtest.h>

#include <thread>

#include "downloads.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

TEST(Downloads, NamesAreReducedToPlainFileNamesInsideTheFolder) {
  brushloom::testing::TempDir dir;
  const struct {
    const char* suggested;
    const char* expected;
  } cases[] = {
      {"image.png", "image.png"},
      {"../../etc/passwd", "passwd"},
      {"/abs/path/pic.webp", "pic.webp"},
      {"..\\windows\\evil.png", "evil.png"},
      {"..", "download"},
      {".hidden", "hidden"},
      {"", "download"},
      {"a\nb\x01.png", "ab.png"},
      {"中文图片.jpeg", "中文图片.jpeg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suggested);
    auto path = brushloom::reserve_download_path(dir.path(), c.suggested);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->parent_path(), dir.path());
    EXPECT_EQ(path->filename().string(), c.expected);
    // Frees the name again: both ".." and "" expect plain "download", and the second would get a
    // number if the first file stayed.
    fs::remove(*path);
  }
}

TEST(Downloads, TakenNamesGetANumberBeforeTheExtensionAndNothingIsOverwritten) {
  brushloom::testing::TempDir dir;
  brushloom::testing::write_file(dir.path() / "pic.png", "keep me");
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) names.push_back(brushloom::reserve_download_path(dir.path(), "pic.png")->filename());
  EXPECT_EQ(names, (std::vector<std::string>{"pic (1).png", "pic (2).png", "pic (3).png"}));
  EXPECT_EQ(brushloom::testing::read_file(dir.path() / "pic.png"), "keep me");
  EXPECT_EQ(brushloom::reserve_download_path(dir.path(), "archive")->filename(), "archive");
  EXPECT_EQ(brushloom::reserve_download_path(dir.path(), "archive")->filename(), "archive (1)");
}

TEST(Downloads, ConcurrentDownloadsOfOneNameGetDistinctFiles) {
  brushloom::testing::TempDir dir;
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes its own element, so no lock is needed.
  std::vector<fs::path> paths(8);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    threads.emplace_back([&, i] { paths[i] = *brushloom::reserve_download_path(dir.path(), "same.png"); });
  }
  for (auto& t : threads) t.join();
  // std::unique drops only equal neighbours, so the paths are sorted first.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(std::unique(paths.begin(), paths.end()), paths.end());
}

TEST(Downloads, MissingFolderIsCreated) {
  brushloom::testing::TempDir dir;
  auto path = brushloom::reserve_download_path(dir.path() / "Downloads", "x.png");
  ASSERT_TRUE(path);
  EXPECT_TRUE(fs::exists(*path));
}

}  // namespace
