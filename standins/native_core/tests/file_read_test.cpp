/*
 * Exercises read_regular_file and sha256_file_hex on real files, links and pipes in a temporary
 * directory made for each test. The two report trouble differently: the reader returns an empty
 * string, the digest throws filesystem_error.
 */
#include "digest.hpp"
#include "file_read.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qmcore {
namespace {

namespace fs = std::filesystem;

class FileRead : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "file-read-XXXXXX").string();
        // mkdtemp replaces the X's in place, so the pattern must be writable and dir_ is taken
        // from it afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& content) {
        std::string path = (dir_ / name).string();
        // The stream is a temporary, closed at the end of this statement, so the content is on
        // disk before the path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    fs::path dir_;
};

TEST_F(FileRead, ReadsRegularFilesWithinTheirCheckedSize) {
    std::string path = write("a.txt", "0123456789");
    EXPECT_EQ(read_regular_file(path), "0123456789");
    EXPECT_EQ(read_regular_file(path, 10), "0123456789");
    // Grown past the size the caller checked: refused rather than read beyond it.
    EXPECT_EQ(read_regular_file(path, 4), "");
    EXPECT_EQ(sha256_file_hex(path), sha256_hex("0123456789"));
}

TEST_F(FileRead, NeverFollowsASymbolicLink) {
    // The target is an ordinary file with content, so the empty result below comes from the link
    // itself.
    std::string target = write("target.txt", "secret");
    std::string link = (dir_ / "link.txt").string();
    fs::create_symlink(target, link);
    EXPECT_EQ(read_regular_file(link), "");
    EXPECT_THROW(sha256_file_hex(link), fs::filesystem_error);
}

// A FIFO put where a file was would otherwise wait for a writer forever.
TEST_F(FileRead, RefusesAFifoWithoutWaiting) {
    std::string fifo = (dir_ / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(read_regular_file(fifo), "");
    EXPECT_THROW(sha256_file_hex(fifo), fs::filesystem_error);
}

// The reader's empty string for a missing file is the same as for a link, a FIFO or an oversized
// file; callers cannot tell these apart by it.
TEST_F(FileRead, MissingFileIsAnError) {
    EXPECT_EQ(read_regular_file((dir_ / "gone").string()), "");
    EXPECT_THROW(sha256_file_hex((dir_ / "gone").string()), fs::filesystem_error);
}

}  // namespace
}  // namespace qmcore
