/*
 * Checks the parsing and verifying of minisign keys and signatures against ones made by the real
 * minisign program. The fixture makes two key pairs for a test; a test signs a file, changes one
 * part of the file, the signature or the key, and expects the error that belongs to that part.
 * Verification runs over an open file and over bytes in memory, and the two have to agree.
 * Malformed texts go straight to the parse functions, since verifying needs a key and a signature
 * that parsed.
 */
#include "kestravon/update/minisign.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "kestravon/support/unique_fd.h"
#include "release_kit.h"

namespace kestravon::update {
namespace {

using kestravon::testing::TempDir;
using namespace kestravon::update::testing;

class MinisignTest : public ::testing::Test {
  protected:
    // Verifies the same content both ways, expects the same outcome and the same error from both,
    // and returns the answer for the file. Both texts must parse, so pass malformed ones to the
    // parse functions instead.
    std::expected<void, MinisignError> verify(const std::string& key_b64,
                                              const std::string& sig_b64, const fs::path& file) {
        auto key = parse_public_key(key_b64);
        auto sig = parse_signature(sig_b64);
        EXPECT_TRUE(key.has_value());
        EXPECT_TRUE(sig.has_value());
        support::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        auto from_file = verify_file(*key, *sig, fd.get(), fs::file_size(file));
        auto from_bytes = verify_bytes(*key, *sig, read_file(file));
        EXPECT_EQ(from_file.has_value(), from_bytes.has_value());
        if (!from_file && !from_bytes) {
            EXPECT_EQ(from_file.error(), from_bytes.error());
        }
        return from_file;
    }

    // Must stay ahead of the keys: members are built in order of declaration, and the keys write
    // their files below this folder.
    TempDir dir_;
    SigningKey key_{dir_ / "key"};
    SigningKey other_{dir_ / "other"};
};

TEST_F(MinisignTest, BothSignatureKindsVerifyAndCarryTheirTrustedComment) {
    fs::path file = dir_ / "archive.bin";
    // 200,004 bytes with a distinct ending, so a reader that takes the file in pieces and stops
    // early would miss the tail and fail to verify.
    write_file(file, std::string(200000, 'a') + "tail");
    for (SignatureAlgorithm algorithm :
         {SignatureAlgorithm::Prehashed, SignatureAlgorithm::Legacy}) {
        std::string sig = key_.sign(file, "kestravon-desktop 0.3.31 linux-x86_64", algorithm);
        auto parsed = parse_signature(sig);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->algorithm, algorithm);
        EXPECT_EQ(parsed->trusted_comment, "kestravon-desktop 0.3.31 linux-x86_64");
        EXPECT_TRUE(verify(key_.public_key(), sig, file).has_value())
            << static_cast<int>(algorithm);
    }
    // A file of no bytes is valid input: its signature verifies as any other does.
    fs::path empty = dir_ / "empty.bin";
    write_file(empty, "");
    EXPECT_TRUE(verify(key_.public_key(), key_.sign(empty, "c"), empty).has_value());
}

TEST_F(MinisignTest, TamperingIsCaughtWhereverItIs) {
    fs::path file = dir_ / "archive.bin";
    write_file(file, "the release bytes");
    for (SignatureAlgorithm algorithm :
         {SignatureAlgorithm::Prehashed, SignatureAlgorithm::Legacy}) {
        std::string sig = key_.sign(file, "kestravon-desktop 0.3.31 linux-x86_64", algorithm);

        fs::path changed = dir_ / "changed.bin";
        // Same length, with the last letter changed from s to z, so the size cannot give the
        // change away.
        write_file(changed, "the release bytez");
        auto tampered_file = verify(key_.public_key(), sig, changed);
        ASSERT_FALSE(tampered_file.has_value());
        EXPECT_EQ(tampered_file.error(), MinisignError::BadSignature);

        // The file and its own signature are untouched here. The trusted comment is covered by the
        // global signature, which is why the error is a different one.
        std::string relabelled =
            with_trusted_comment(dir_.path(), sig, "kestravon-desktop 9.9.9 linux-x86_64");
        auto tampered_comment = verify(key_.public_key(), relabelled, file);
        ASSERT_FALSE(tampered_comment.has_value());
        EXPECT_EQ(tampered_comment.error(), MinisignError::BadGlobalSignature);

        // The signature would not fit this key either, so getting KeyIdMismatch shows that the ids
        // are compared before the signature is.
        auto wrong_key = verify(other_.public_key(), sig, file);
        ASSERT_FALSE(wrong_key.has_value());
        EXPECT_EQ(wrong_key.error(), MinisignError::KeyIdMismatch);

        // A key id copied over does not make another key's signature good.
        auto other = parse_public_key(other_.public_key());
        auto parsed = parse_signature(sig);
        // The id comparison now passes, which leaves the signature itself to be rejected.
        parsed->key_id = other->key_id;
        auto forged = verify_bytes(*other, *parsed, read_file(file));
        ASSERT_FALSE(forged.has_value());
        EXPECT_EQ(forged.error(), MinisignError::BadSignature);
    }
}

TEST_F(MinisignTest, MalformedKeysAndSignaturesAreRefused) {
    // Reuses one scratch file. The encoded text is returned as a string, so a later call does not
    // disturb an earlier result.
    auto b64 = [&](const std::string& text) {
        write_file(dir_ / "raw", text);
        return base64_of(dir_ / "raw");
    };
    // The key is the second line of the file, after the untrusted comment. The newline that sed
    // prints is removed because the texts below add their own.
    std::string key_line = sh("sed -n 2p " + quoted(dir_ / "key" / "key.pub")).out;
    key_line.pop_back();
    // In order: text that is not Base64, a key without its comment line, a line too many, a wrong
    // comment prefix, a key line that is too short, and stray padding after a good text.
    for (const std::string& bad :
         {std::string("not base64!"), b64(key_line + "\n"),
          b64("untrusted comment: x\n" + key_line + "\nextra\n"),
          b64("comment: x\n" + key_line + "\n"), b64("untrusted comment: x\nRWQAAAA=\n"),
          key_.public_key() + "="}) {
        auto parsed = parse_public_key(bad);
        ASSERT_FALSE(parsed.has_value()) << bad;
        EXPECT_EQ(parsed.error(), MinisignError::MalformedKey) << bad;
    }
    // The same construction with nothing wrong in it parses, so the refusals above come from the
    // faults and not from how the texts are built.
    EXPECT_TRUE(parse_public_key(b64("untrusted comment: x\n" + key_line + "\n")).has_value());

    fs::path file = dir_ / "f";
    write_file(file, "x");
    // The signature is decoded to its plain lines so that they can be recombined: untrusted
    // comment, signature, trusted comment, global signature.
    std::string sig_text = sh("printf %s " + word(key_.sign(file, "c")) + " | base64 -d").out;
    auto lines = [&] {
        std::vector<std::string> out;
        std::string line;
        std::istringstream in(sig_text);
        while (std::getline(in, line)) {
            out.push_back(line);
        }
        return out;
    }();
    // Stops the test here, because the cases below index up to lines[3].
    ASSERT_EQ(lines.size(), 4u);
    // Replaces the two-byte algorithm tag at the start of the decoded signature: tail -c +3 goes
    // on from the third byte. The length stays right, so the unknown tag is the only fault.
    std::string unknown =
        sh("printf %s " + word(lines[1]) + " | base64 -d | { printf Ex; tail -c +3; } | base64 -w0")
            .out;
    struct Case {
        std::string text;
        MinisignError error;
    };
    // The malformed ones are text that is not Base64, a missing global signature, a wrong prefix
    // on the trusted comment, and the global signature used as the signature. That last line
    // decodes to 64 bytes where 74 are needed (2 for the algorithm, 8 for the key id, 64 for the
    // signature).
    const Case cases[] = {
        {"@@@", MinisignError::MalformedSignature},
        {b64(lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n"),
         MinisignError::MalformedSignature},
        {b64(lines[0] + "\n" + lines[1] + "\ncomment: c\n" + lines[3] + "\n"),
         MinisignError::MalformedSignature},
        {b64(lines[0] + "\n" + lines[3] + "\n" + lines[2] + "\n" + lines[3] + "\n"),
         MinisignError::MalformedSignature},
        {b64(lines[0] + "\n" + unknown + "\n" + lines[2] + "\n" + lines[3] + "\n"),
         MinisignError::UnknownAlgorithm},
    };
    for (const Case& c : cases) {
        auto parsed = parse_signature(c.text);
        ASSERT_FALSE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
    EXPECT_TRUE(parse_signature(b64(sig_text)).has_value());
}

}  // namespace
}  // namespace kestravon::update
