// The root an image trusts is what its root file holds at the moment it is read: a file
// rewritten in any byte, removed or put back is taken as it is now, whatever was read
// from it before.
#include <gtest/gtest.h>

#include <string>

#include "sim/titles/signing.h"
#include "sim/titles/title_db.h"
#include "tests/titles/fs_util.h"

namespace titles::test {
namespace {

// The trust a root file's text gives, worked out from the text alone.
struct Expected {
    ImageTrust::State state;
    std::string fingerprint;
};

Expected expectedFor(const std::string& pem) {
    std::string error;
    KeyRef key = Key::fromPem(pem, error);
    if (!key || !usableRootKey(*key, error)) {
        return {ImageTrust::kUnusable, ""};
    }
    return {ImageTrust::kRoot, key->fingerprint()};
}

TEST(RootFile, EachChangeOfTheFileIsTakenAtTheNextRead) {
    MemFs fs;
    const std::string dev = devRootKey()->publicPem();
    const std::string other = devOtherRootKey()->publicPem();
    ASSERT_EQ(dev.size(), other.size());
    // One character of the modulus changed: as long as the development root's text and
    // alike but for one byte in its middle, and another key.
    std::string oneOff = dev;
    size_t at = dev.size() / 2;
    oneOff[at] = oneOff[at] == 'A' ? 'B' : 'A';
    ASSERT_NE(expectedFor(oneOff).fingerprint, devRootKey()->fingerprint());
    // A text that differs only in its last byte, and a text that holds no key.
    std::string shorter = dev.substr(0, dev.size() - 1);
    const std::string texts[] = {dev,     other,      dev, oneOff, dev, "no key here\n",
                                 shorter, dev + "\n", dev};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        // Made again, so that the file is exactly this text (a write goes over the start).
        ASSERT_EQ(fs.remove(kSys, kRootKeyPath), 0);
        ASSERT_EQ(writeWholeFile(fs, kRootKeyPath, Bytes(text.begin(), text.end())), 0);
        const Expected want = expectedFor(text);
        ImageTrust t = readImageTrust(fs);
        EXPECT_EQ(t.state, want.state) << t.why;
        EXPECT_EQ(t.fingerprint, want.fingerprint);
        EXPECT_EQ(t.development,
                  t.state == ImageTrust::kRoot && t.fingerprint == devRootKey()->fingerprint());
        EXPECT_EQ(t.state == ImageTrust::kRoot, t.root.key != nullptr);
        if (t.state == ImageTrust::kRoot) {
            EXPECT_EQ(t.root.key->fingerprint(), want.fingerprint);
        }
    }
    // Removed after a good read: no root.
    ASSERT_EQ(fs.remove(kSys, kRootKeyPath), 0);
    EXPECT_EQ(readImageTrust(fs).state, ImageTrust::kNoRoot);
    ASSERT_EQ(writeWholeFile(fs, kRootKeyPath, Bytes(other.begin(), other.end())), 0);
    EXPECT_EQ(readImageTrust(fs).fingerprint, devOtherRootKey()->fingerprint());
}

}  // namespace
}  // namespace titles::test
