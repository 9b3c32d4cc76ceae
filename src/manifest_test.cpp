// The manifest reader on texts that show its rules: which entries it hands
// on, with exactly which five strings, and where it prompts for the password.
#include "manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// What the reader did, in order: "E name|hash|signature|version|description",
// "P" for a prompt, "." after each entry.
struct Recorder {
    std::vector<std::string> events;
    std::vector<std::string> passwords; // answers for successive prompts
    size_t nextPassword = 0;
};

void recordEntry(const ManifestEntry& e, void* context) {
    auto* r = static_cast<Recorder*>(context);
    r->events.push_back(std::string("E ") + e.name + "|" + e.hash + "|" + e.signature + "|" + e.version + "|" +
                        e.description);
}
void recordPassword(void* context) {
    auto* r = static_cast<Recorder*>(context);
    r->events.push_back("P");
    if (r->nextPassword < r->passwords.size()) {
        std::string answer = r->passwords[r->nextPassword++];
        snprintf(password, sizeof password, "%s", answer.c_str());
    }
}
void recordEnd(void* context) { static_cast<Recorder*>(context)->events.push_back("."); }

std::vector<std::string> readText(std::string text, Recorder& recorder) {
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    ManifestHooks hooks{recordEntry, recordPassword, recordEnd, &recorder};
    readManifestWith(buffer.data(), hooks);
    return recorder.events;
}

std::string section(const std::string& name, const std::string& tag, const std::string& end = "\n") {
    return "[" + name + "]" + end + "hash=h" + tag + end + "version=v" + tag + end + "description=d" + tag + end +
           "signature=s" + tag + end;
}

struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> expected;
};

class ManifestReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        password[0] = '\0';
        passwordGiven = 0;
    }
};

TEST_F(ManifestReaderTest, HandsOnEntriesAsTheFormatDefines) {
    const Case cases[] = {
        {"two sections", section("a", "1") + section("b", "2"),
         {"E a|h1|s1|v1|d1", ".", "E b|h2|s2|v2|d2", "."}},
        {"CRLF line ends keep the carriage return in values, not in names", section("a", "1", "\r\n"),
         {"E a|h1\r|s1\r|v1\r|d1\r", "."}},
        {"text before the first header is passed over",
         "; comment\n\nhash=x\nsignature=y\n" + section("a", "1"), {"E a|h1|s1|v1|d1", "."}},
        {"a header without keys takes the next section's values, which is lost",
         "[first]\n" + section("second", "2"), {"E first|h2|s2|v2|d2", "."}},
        {"version before hash: values come from the following section",
         "[a]\nversion=va\nhash=ha\ndescription=da\nsignature=sa\n" + section("b", "2"),
         {"E a|ha|s2|v2|d2", "."}},
        {"a section without a signature borrows the next one's",
         "[a]\nhash=ha\nversion=va\ndescription=da\n" + section("b", "2"), {"E a|ha|s2|va|da", "."}},
        {"keys need not begin a line", "[a] hash=x\nfileversion=y\ndescription=z\nsignature=w\n",
         {"E a|x|w|y|z", "."}},
        {"a key written otherwise is not that key",
         "[a]\nhash =x\nHASH=y\nhash=z\nversion=v\ndescription=d\nsignature=s\n", {"E a|z|s|v|d", "."}},
        {"empty values are handed on", "[a]\nhash=\nversion=\ndescription=\nsignature=\n", {"E a||||", "."}},
        {"[Password] and [password ] are file sections",
         section("Password", "1") + section("password ", "2"),
         {"E Password|h1|s1|v1|d1", ".", "E password |h2|s2|v2|d2", "."}},
        {"the last signature without a line feed ends the reading after its entry",
         "[a]\nhash=h\nversion=v\ndescription=d\nsignature=s", {"E a|h|s|v|d", "."}},
        {"the text ending inside a hash line hands nothing on", "[a]\nhash=h", {}},
        {"the text ending inside a description line hands nothing on",
         section("a", "1") + "[b]\nhash=h\nversion=v\ndescription=d", {"E a|h1|s1|v1|d1", "."}},
        {"a [ without ] ends the reading", section("a", "1") + "[b\nhash=h\n", {"E a|h1|s1|v1|d1", "."}},
        {"[] and [[a]", section("", "1") + section("[a", "2"),
         {"E |h1|s1|v1|d1", ".", "E [a|h2|s2|v2|d2", "."}},
        {"a [ in free text between sections opens a section",
         section("a", "1") + "see [x] below\n" + section("b", "2"),
         {"E a|h1|s1|v1|d1", ".", "E x|h2|s2|v2|d2", "."}},
        {"a [ inside a value opens nothing",
         "[a]\nhash=h\nversion=v\ndescription=fix [x]\nsignature=s\n" + section("b", "2"),
         {"E a|h|s|v|fix [x]", ".", "E b|h2|s2|v2|d2", "."}},
        {"a name may hold a line feed", "[a\nb]\nhash=h\nversion=v\ndescription=d\nsignature=s\n",
         {"E a\nb|h|s|v|d", "."}},
        {"an empty text", "", {}},
        {"a server error page", "<html><body>Not Found</body></html>\n", {}},
        {"a missing key ends the reading", "[a]\nhash=h\nversion=v\n", {}},
    };
    for (const Case& c : cases) {
        Recorder recorder;
        EXPECT_EQ(readText(c.text, recorder), c.expected) << "case: " << c.what;
    }
}

TEST_F(ManifestReaderTest, StopsAtTheFirstZeroByte) {
    std::string text = section("a", "1") + std::string(1, '\0') + section("b", "2");
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    Recorder recorder;
    ManifestHooks hooks{recordEntry, recordPassword, recordEnd, &recorder};
    readManifestWith(buffer.data(), hooks);
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"E a|h1|s1|v1|d1", "."}));
}

TEST_F(ManifestReaderTest, AbsentTextDoesNothing) {
    Recorder recorder;
    ManifestHooks hooks{recordEntry, recordPassword, recordEnd, &recorder};
    readManifestWith(nullptr, hooks);
    EXPECT_TRUE(recorder.events.empty());
}

TEST_F(ManifestReaderTest, PasswordSectionsPromptWhereTheyStand) {
    const Case cases[] = {
        {"after a file section", section("a", "1") + "[password]\n" + section("b", "2"),
         {"E a|h1|s1|v1|d1", ".", "P", "E b|h2|s2|v2|d2", "."}},
        {"keys after the password header are ignored",
         "[password] hash=x\nversion=y\n" + section("b", "2"), {"P", "E b|h2|s2|v2|d2", "."}},
        {"two sections prompt twice", "[password]\n[password]\n" + section("b", "2"),
         {"P", "P", "E b|h2|s2|v2|d2", "."}},
        {"a password header passed over in a key search never prompts",
         "[a]\n[password]\n" + section("b", "2"), {"E a|h2|s2|v2|d2", "."}},
        {"a password section at the end", section("a", "1") + "[password]", {"E a|h1|s1|v1|d1", ".", "P"}},
    };
    for (const Case& c : cases) {
        passwordGiven = 0;
        Recorder recorder;
        EXPECT_EQ(readText(c.text, recorder), c.expected) << "case: " << c.what;
        bool prompts = std::find(c.expected.begin(), c.expected.end(), "P") != c.expected.end();
        EXPECT_EQ(passwordGiven, prompts ? 1 : 0) << "case: " << c.what;
    }
}

TEST_F(ManifestReaderTest, ValuesAreSlicesOfTheTextCutAtTheirLineFeeds) {
    char text[] = "x[a]\nhash=h\nversion=v\ndescription=d\nsignature=s\ny";
    struct Seen {
        const char* name;
        const char* hash;
    } seen{};
    ManifestHooks hooks{[](const ManifestEntry& e, void* c) { *static_cast<Seen*>(c) = {e.name, e.hash}; },
                        [](void*) {}, [](void*) {}, &seen};
    readManifestWith(text, hooks);
    EXPECT_EQ(seen.name, text + 2);
    EXPECT_EQ(seen.hash, text + 10);
    // Zeros replace the "]" and the line feeds ending the values, nothing else.
    const char expected[] = "x[a\0\nhash=h\0version=v\0description=d\0signature=s\0y";
    EXPECT_EQ(std::string(text, sizeof text - 1), std::string(expected, sizeof expected - 1));
}

} // namespace
