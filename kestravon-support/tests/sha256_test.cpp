/*
 * Compares SHA-256 and SHA-1 results with known digests. SHA-256 is computed twice for the same
 * bytes, once from memory and once through a file descriptor, and both have to match. sha256()
 * gives hex text, while sha1_digest() gives raw bytes that the test turns into hex itself.
 */
#include "kestravon/support/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "kestravon/support/unique_fd.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::support {
namespace {

using testing::TempDir;

TEST(Sha256, KnownDigestsOfBytesAndOfFiles) {
    struct Case {
        std::string bytes;
        std::string digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // More than one 64 KiB read.
        {std::string(200000, 'a'),
         "2287d207f24a941ff3b56c04c8a25ad56b63e3023207b3bb5b4ac0c9869d74be"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        auto digest = sha256(c.bytes);
        ASSERT_TRUE(digest);
        testing::write_file(dir / "f", c.bytes);
        // Opened anew for each case after the file was rewritten, so hashing starts at offset 0.
        UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        auto of_file = sha256_of_fd(fd.get());
        ASSERT_TRUE(of_file);
        EXPECT_EQ(*digest, c.digest) << c.bytes.size();
        EXPECT_EQ(*of_file, c.digest) << c.bytes.size();
    }
}

TEST(Sha256, StartsAtTheDescriptorsPositionAndReportsAFailedRead) {
    TempDir dir;
    testing::write_file(dir / "f", "xxabc");
    UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // Skips the two leading x, so only "abc" is hashed; the digest covers what lies from the
    // position to the end.
    ASSERT_EQ(::lseek(fd.get(), 2, SEEK_SET), 2);
    EXPECT_EQ(sha256_of_fd(fd.get()), *sha256("abc"));

    UniqueFd directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(directory);
    auto failed = sha256_of_fd(directory.get());
    ASSERT_FALSE(failed);
    // The error of the underlying read is passed on unchanged, with no digest of the bytes read so
    // far.
    EXPECT_EQ(failed.error(), (OsError{EISDIR, "read"}));
}

TEST(Sha1, KnownDigests) {
    struct Case {
        std::string bytes;
        std::string digest;
    };
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case& c : cases) {
        auto digest = sha1_digest(c.bytes);
        ASSERT_TRUE(digest);
        std::string hex;
        // Taken as unsigned so that the shift cannot give a negative index: 0xa9 becomes
        // digits[10] and digits[9], "a9".
        for (unsigned char byte : *digest) {
            constexpr char digits[] = "0123456789abcdef";
            hex += digits[byte >> 4];
            hex += digits[byte & 15];
        }
        EXPECT_EQ(hex, c.digest) << c.bytes.size();
    }
}

}  // namespace
}  // namespace kestravon::support
