/*
 * Follows one tree from creation to removal: location, modes and owner first, then a file in a
 * subdirectory, written and read back.
 */
#include "kivtest/tempdir.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace kiv::kivtest {
namespace {

TEST(TempTreeTest, PrivateRootOwnedTreeRemovedAfterwards) {
  std::string root;
  {
    TempTree tree;
    root = tree.root();
    // rfind with position 0 matches only at the start, so this is a prefix check.
    EXPECT_EQ(root.rfind("/run/kiv-test/", 0), 0u) << root;
    struct stat st {};
    ASSERT_EQ(::lstat(root.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(::lstat("/run/kiv-test", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    tree.mkdir("d", 0750);
    std::string f = tree.write("d/f", "content", 0640);
    EXPECT_EQ(f, root + "/d/f");
    EXPECT_EQ(tree.read("d/f"), "content");
    ASSERT_EQ(::lstat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // Created while the first tree still exists, so the two must differ.
    TempTree other;
    EXPECT_NE(other.root(), root);
  }
  EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace
}  // namespace kiv::kivtest
