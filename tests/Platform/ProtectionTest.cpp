/*
 * Checks ProtectData and UnprotectData against a fresh temporary folder per test. The first call
 * creates the machine key file there, and later calls reuse it. The tests cover the blob layout
 * and its fixed size overhead, different output for the same secret, keeping the key between
 * calls, refusal of changed, short, foreign or unprotected input, and errors when the key is
 * missing or damaged.
 */
#include <gtest/gtest.h>

#include "Platform/Protection.h"
#include "TestSupport.h"

namespace vorlak {
namespace {

using test::FileMode;
using test::ReadFile;
using test::TTempDir;
using test::WriteFile;

TEST(Protection, RoundTripCreatesAPrivateKey) {
    TTempDir dir;
    // An ordinary text, the empty string and a five-byte binary string with an embedded NUL all go
    // through the same key.
    for (std::string secret : {std::string("plumtreen"), std::string(), std::string("\0\xff\xe0 x", 5)}) {
        std::string blob = ProtectData(secret, dir.Path());
        // The blob is the secret plus a fixed 32 bytes (4 + 12 + 16): for "plumtreen" (9 bytes)
        // that is 41 bytes, and for the empty secret 32.
        EXPECT_EQ(blob.size(), 4 + 12 + secret.size() + 16);
        EXPECT_EQ(blob.substr(0, 4), "VPR1");
        // find of an empty string always succeeds at 0, so this check only makes sense for a
        // non-empty secret.
        if (!secret.empty()) {
            EXPECT_EQ(blob.find(secret), std::string::npos);
        }
        EXPECT_EQ(UnprotectData(blob, dir.Path()), secret);
    }
    EXPECT_EQ(FileMode(MachineKeyFileName(dir.Path())), 0600u);
    EXPECT_EQ(ReadFile(MachineKeyFileName(dir.Path())).size(), 32u);
}

TEST(Protection, SameSecretGivesDifferentValues) {
    TTempDir dir;
    EXPECT_NE(ProtectData("secret", dir.Path()), ProtectData("secret", dir.Path()));
}

TEST(Protection, KeyIsKeptAcrossUses) {
    TTempDir dir;
    std::string blob = ProtectData("secret", dir.Path());
    std::string key = ReadFile(MachineKeyFileName(dir.Path()));
    ProtectData("other", dir.Path());
    EXPECT_EQ(ReadFile(MachineKeyFileName(dir.Path())), key);
    EXPECT_EQ(UnprotectData(blob, dir.Path()), "secret");
}

TEST(Protection, ChangedOrForeignValuesAreRefused) {
    TTempDir dir, other;
    std::string blob = ProtectData("secret", dir.Path());
    // For "secret" the blob is 4 + 12 + 6 + 16 = 38 bytes, so the flipped offsets fall in the
    // header (0), the following 12 bytes (5), the first byte after them (17) and the last byte
    // (37).
    for (size_t i : {size_t(0), size_t(5), size_t(17), blob.size() - 1}) {
        std::string changed = blob;
        changed[i] ^= 1;
        EXPECT_THROW(UnprotectData(changed, dir.Path()), EProtectionError) << i;
    }
    // 20 bytes is below the 32-byte minimum any blob has.
    EXPECT_THROW(UnprotectData(blob.substr(0, 20), dir.Path()), EProtectionError);
    // This text is 38 bytes, so it passes the length check but lacks the "VPR1" header.
    EXPECT_THROW(UnprotectData("plain text that is long enough to pass", dir.Path()), EProtectionError);
    ProtectData("x", other.Path());  // another machine's key
    EXPECT_THROW(UnprotectData(blob, other.Path()), EProtectionError);
}

TEST(Protection, MissingOrDamagedKeyIsAnError) {
    TTempDir dir;
    std::string blob = ProtectData("secret", dir.Path());
    // A 5-byte key stands where 32 bytes are expected.
    WriteFile(MachineKeyFileName(dir.Path()), "short");
    EXPECT_THROW(UnprotectData(blob, dir.Path()), EProtectionError);
    EXPECT_THROW(ProtectData("x", dir.Path()), EProtectionError);  // never replaced silently
    std::filesystem::remove(MachineKeyFileName(dir.Path()));
    try {
        UnprotectData(blob, dir.Path());
        FAIL();
    } catch (const EProtectionError& e) {
        // With the key removed, the message must say it is missing rather than just that
        // decryption failed.
        EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos);
    }
}

}  // namespace
}  // namespace vorlak
