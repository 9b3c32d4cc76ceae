// The manifest reader on texts that show its rules: which items it yields,
// a file entry with exactly which five strings or a password section, and
// where.
#include "manifest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// What the reader yielded, in order: "E name|hash|signature|version|description"
// for a file entry, "P" for a password section.
std::vector<std::string> itemsOf(char* text) {
    std::vector<std::string> items;
    // The cursor cuts the text in place as it reads (see the last test), so the text passed in
    // must be writable; readText hands it a private copy.
    ManifestCursor cursor(text);
    ManifestItem item{};
    // False once the reading ends, at the text's end or at a section it cannot complete, and it
    // stays false after that.
    while (nextManifestItem(cursor, item)) {
        const ManifestEntry& e = item.entry;
        // A password section is recorded only as P; its entry's fields are not looked at.
        if (item.kind == ManifestItemKind::PasswordSection)
            items.push_back("P");
        else
            items.push_back(std::string("E ") + e.name + "|" + e.hash + "|" + e.signature + "|" + e.version + "|" +
                            e.description);
    }
    return items;
}

std::vector<std::string> readText(const std::string& text) {
    // A std::string cannot be cut in place, so the text goes into a writable buffer; a zero byte
    // inside the text is copied too, and the reader stops there.
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    return itemsOf(buffer.data());
}

// A complete section with its keys in the order the reader looks for them, e.g. section("a", "1")
// gives [a], hash=h1, version=v1, description=d1, signature=s1, each ended by end; itemsOf prints
// it as E a|h1|s1|v1|d1, signature before version.
std::string section(const std::string& name, const std::string& tag, const std::string& end = "\n") {
    return "[" + name + "]" + end + "hash=h" + tag + end + "version=v" + tag + end + "description=d" + tag + end +
           "signature=s" + tag + end;
}

struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> expected;
};

// A key missing everywhere after a header ends the reading with no item, not even that section's
// own; only the exact name password makes a password section, so [Password] and [password ] are
// file entries.
TEST(ManifestReader, HandsOnEntriesAsTheFormatDefines) {
    // After a header the reader looks forward for hash=, version=, description= and signature= in
    // turn, wherever the text occurs, even inside a longer word such as fileversion=, with case
    // and spacing exact. A search that runs past its section takes the next section's value and
    // swallows that section. A value runs to its line feed, which must be there except after the
    // last signature; a name runs from [ to the next ], line feeds included.
    const Case cases[] = {
        {"two sections", section("a", "1") + section("b", "2"),
         {"E a|h1|s1|v1|d1", "E b|h2|s2|v2|d2"}},
        {"CRLF line ends keep the carriage return in values, not in names", section("a", "1", "\r\n"),
         {"E a|h1\r|s1\r|v1\r|d1\r"}},
        {"text before the first header is passed over",
         "; comment\n\nhash=x\nsignature=y\n" + section("a", "1"), {"E a|h1|s1|v1|d1"}},
        {"a header without keys takes the next section's values, which is lost",
         "[first]\n" + section("second", "2"), {"E first|h2|s2|v2|d2"}},
        {"version before hash: values come from the following section",
         "[a]\nversion=va\nhash=ha\ndescription=da\nsignature=sa\n" + section("b", "2"),
         {"E a|ha|s2|v2|d2"}},
        {"a section without a signature borrows the next one's",
         "[a]\nhash=ha\nversion=va\ndescription=da\n" + section("b", "2"), {"E a|ha|s2|va|da"}},
        {"keys need not begin a line", "[a] hash=x\nfileversion=y\ndescription=z\nsignature=w\n",
         {"E a|x|w|y|z"}},
        {"a key written otherwise is not that key",
         "[a]\nhash =x\nHASH=y\nhash=z\nversion=v\ndescription=d\nsignature=s\n", {"E a|z|s|v|d"}},
        {"empty values are handed on", "[a]\nhash=\nversion=\ndescription=\nsignature=\n", {"E a||||"}},
        {"[Password] and [password ] are file sections",
         section("Password", "1") + section("password ", "2"),
         {"E Password|h1|s1|v1|d1", "E password |h2|s2|v2|d2"}},
        {"the last signature without a line feed ends the reading after its entry",
         "[a]\nhash=h\nversion=v\ndescription=d\nsignature=s", {"E a|h|s|v|d"}},
        {"the text ending inside a hash line hands nothing on", "[a]\nhash=h", {}},
        {"the text ending inside a description line hands nothing on",
         section("a", "1") + "[b]\nhash=h\nversion=v\ndescription=d", {"E a|h1|s1|v1|d1"}},
        {"a [ without ] ends the reading", section("a", "1") + "[b\nhash=h\n", {"E a|h1|s1|v1|d1"}},
        {"[] and [[a]", section("", "1") + section("[a", "2"),
         {"E |h1|s1|v1|d1", "E [a|h2|s2|v2|d2"}},
        {"a [ in free text between sections opens a section",
         section("a", "1") + "see [x] below\n" + section("b", "2"),
         {"E a|h1|s1|v1|d1", "E x|h2|s2|v2|d2"}},
        {"a [ inside a value opens nothing",
         "[a]\nhash=h\nversion=v\ndescription=fix [x]\nsignature=s\n" + section("b", "2"),
         {"E a|h|s|v|fix [x]", "E b|h2|s2|v2|d2"}},
        {"a name may hold a line feed", "[a\nb]\nhash=h\nversion=v\ndescription=d\nsignature=s\n",
         {"E a\nb|h|s|v|d"}},
        {"an empty text", "", {}},
        {"a server error page", "<html><body>Not Found</body></html>\n", {}},
        {"a missing key ends the reading", "[a]\nhash=h\nversion=v\n", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(readText(c.text), c.expected) << "case: " << c.what;
}

// What the reader finds of the lines that it passes over for older
// updaters: "D old delta new" for each delta line of each file entry, in
// order, "H" first when the head says objects=by-hash. The text must come
// out of the reading with those lines as they were.
std::vector<std::string> objectsOf(const std::string& original) {
    // Copied into a writable buffer, as for readText, since both the head and the items are read
    // from it.
    std::vector<char> text(original.begin(), original.end());
    text.push_back('\0');
    std::vector<std::string> found;
    // The head is read first, over the same bytes the items are read from afterwards; H is
    // recorded only when it reports objects=by-hash.
    if (readManifestHead(text.data()).objectsByHash) found.push_back("H");
    ManifestCursor cursor(text.data());
    ManifestItem item{};
    while (nextManifestItem(cursor, item)) {
        if (item.kind != ManifestItemKind::FileEntry) continue;
        found.push_back(std::string("E ") + item.entry.name);
        // A copy of the lines between the entry's signature and the next item, kept to check
        // afterwards that nextDeltaLine leaves them as they were.
        std::string before(item.moreLines ? item.moreLines : "", item.moreLines ? item.moreEnd : nullptr);
        DeltaLine line;
        // nextDeltaLine moves at over the lines up to moreEnd, filling line for each well-formed
        // delta line and passing over the rest, until it finds none.
        for (const char* at = item.moreLines; nextDeltaLine(at, item.moreEnd, line);)
            found.push_back("D " + std::string(line.oldHash).substr(0, 4) + " " + std::to_string(line.deltaBytes) +
                            " " + std::to_string(line.newBytes));
        EXPECT_EQ(std::string(item.moreLines ? item.moreLines : "", item.moreLines ? item.moreEnd : nullptr), before);
    }
    return found;
}

TEST(ManifestReader, ReadsTheObjectLinesThatOlderUpdatersPassOver) {
    // old gives D aaaa and other D 0123; both are 40 lower-case hex digits, the length an old hash
    // must have, as the short-hash case shows.
    const std::string old(40, 'a');
    const std::string other = "0123456789abcdef0123456789abcdef01234567";
    const std::string lf = "\n";
    // The malformed lines give the delta form: at a line's start, delta=zstd, one blank, 40
    // lower-case hex digits, one blank, two unsigned decimal sizes, then the line's end with at
    // most one carriage return; nineteen digits are read, twenty are not. A delta belongs to the
    // section it follows, and the objects line counts only whole and before the first header; a
    // header that cuts it still opens its section.
    const Case cases[] = {
        {"the head line and a delta", "objects=by-hash\n" + section("a", "1") + "delta=zstd " + old + " 10 20\n",
         {"H", "E a", "D aaaa 10 20"}},
        {"CR LF ends, and several deltas in order",
         "objects=by-hash\r\n" + section("a", "1", "\r\n") + "delta=zstd " + old + " 1 2\r\ndelta=zstd " + other +
             " 3 4\r\n" + section("b", "2", "\r\n"),
         {"H", "E a", "D aaaa 1 2", "D 0123 3 4", "E b"}},
        {"the head line among other lines before the first header",
         "; built today\nobjects=by-hash\n\n" + section("a", "1"), {"H", "E a"}},
        {"a delta of the last section without a line feed", section("a", "1") + "delta=zstd " + old + " 5 6",
         {"E a", "D aaaa 5 6"}},
        {"deltas belong to the section they follow",
         section("a", "1") + section("b", "2") + "delta=zstd " + old + " 7 8\n", {"E a", "E b", "D aaaa 7 8"}},
        {"free text between deltas is passed over",
         section("a", "1") + "; note\ndelta=zstd " + old + " 7 8\nsize=3\n", {"E a", "D aaaa 7 8"}},
        {"the head line only whole, only before the first header",
         " objects=by-hash\nobjects=by-hash \nobjects=by-hashes\n" + section("a", "1") + "objects=by-hash\n",
         {"E a"}},
        {"the head line cut by a header", "objects=by-hash[a]\nhash=h\nversion=v\ndescription=d\nsignature=s\n",
         {"E a"}},
        {"malformed delta lines are passed over",
         section("a", "1") + "delta=zstd " + old.substr(1) + " 1 2\n" +         // short hash
             "delta=zstd " + std::string(40, 'A') + " 1 2\n" +                   // upper case
             "delta=zstd " + old + "  1 2\n" +                                   // two blanks
             "delta=zstd " + old + " 1\n" +                                      // no new size
             "delta=zstd " + old + " 1 2 3\n" +                                  // a field too many
             "delta=zstd " + old + " -1 2\n" +                                   // a sign
             "delta=zstd " + old + " 1 99999999999999999999\n" +                 // 20 digits
             "delta=xz " + old + " 1 2\n" +                                      // another codec
             " delta=zstd " + old + " 1 2\n" +                                   // not at a line's start
             "delta=zstd " + old + " 1 2\r\r\n" +                                // two carriage returns
             "delta=zstd " + old + " 9999999999999999999 0" + lf,                 // 19 digits: fine
         {"E a", "D aaaa 9999999999999999999 0"}},
    };
    for (const Case& c : cases) EXPECT_EQ(objectsOf(c.text), c.expected) << "case: " << c.what;
}

// The serial that the head says: "serial N", "no serial" or "malformed";
// the text must come out of the reading as it was, and the entries after
// the head be the ones that a reading without it finds.
std::string serialOf(const std::string& original) {
    std::vector<char> text(original.begin(), original.end());
    text.push_back('\0');
    ManifestHead head = readManifestHead(text.data());
    // The head is read before the items from the same buffer, so it must leave every byte as it
    // was; this compares up to the first zero.
    EXPECT_EQ(std::string(text.data()), original) << "the head's reading changed the text";
    switch (head.serialLine) {
    case SerialLine::Absent: return "no serial";
    case SerialLine::Malformed: return "malformed";
    case SerialLine::Read: return "serial " + std::to_string(head.serial);
    }
    // Reached only if serialLine holds none of the three values named above.
    return "?";
}

TEST(ManifestReader, ReadsTheSerialBeforeTheFirstSection) {
    struct SerialCase {
        const char* what;
        std::string text;
        std::string expected;
    };
    // The serial line is serial= at a line's start before the first header, then one to nineteen
    // decimal digits, leading zeros allowed, and a line end with at most one carriage return;
    // anything else after the = is malformed. One malformed or repeated line makes the head
    // malformed even when a good one follows, while a line the text ends inside, or that a header
    // cuts, counts as absent.
    const SerialCase cases[] = {
        {"a serial with the objects line", "serial=7\nobjects=by-hash\n" + section("a", "1"), "serial 7"},
        {"after the objects line, with CR LF", "objects=by-hash\r\nserial=12\r\n" + section("a", "1"),
         "serial 12"},
        {"the largest, 19 digits", "serial=9999999999999999999\n" + section("a", "1"),
         "serial 9999999999999999999"},
        {"zero and leading zeros", "serial=007\n", "serial 7"},
        {"none at all", "objects=by-hash\n" + section("a", "1"), "no serial"},
        {"only after the first header", section("a", "1") + "serial=3\n", "no serial"},
        {"cut by a header", "serial=3[a]\nhash=h\nversion=v\ndescription=d\nsignature=s\n", "no serial"},
        {"not at a line's start", " serial=3\n", "no serial"},
        {"an empty text", "", "no serial"},
        {"no digits", "serial=\n", "malformed"},
        {"20 digits", "serial=99999999999999999999\n", "malformed"},
        {"a sign", "serial=-1\n", "malformed"},
        {"a blank after it", "serial=4 \n", "malformed"},
        {"hex", "serial=0x10\n", "malformed"},
        {"two carriage returns", "serial=4\r\r\n", "malformed"},
        {"two serial lines, even equal", "serial=4\nserial=4\n" + section("a", "1"), "malformed"},
        {"a good one after a malformed one", "serial=x\nserial=5\n", "malformed"},
        {"the text ending inside the line", "serial=8", "no serial"},
    };
    for (const SerialCase& c : cases) EXPECT_EQ(serialOf(c.text), c.expected) << "case: " << c.what;
    // An updater that does not know the line reads the same entries.
    EXPECT_EQ(readText("serial=5\n" + section("a", "1")), readText(section("a", "1")));
}

// What readReleaseBinding finds in the lines after each file entry's
// signature: "sha256 HEX" or "sha256 missing|malformed", then "size A B" or
// "size missing|malformed". The lines must come out of it as they were.
std::vector<std::string> bindingsOf(const std::string& original) {
    std::vector<char> text(original.begin(), original.end());
    text.push_back('\0');
    std::vector<std::string> found;
    ManifestCursor cursor(text.data());
    ManifestItem item{};
    // Maps a line that was not read to its word; Read is handled where the result is used.
    auto state = [](LineFound line) {
        return line == LineFound::Missing ? std::string("missing") : std::string("malformed");
    };
    while (nextManifestItem(cursor, item)) {
        if (item.kind != ManifestItemKind::FileEntry) continue;
        // Kept to check that readReleaseBinding leaves the lines as they were.
        std::string before(item.moreLines ? item.moreLines : "", item.moreLines ? item.moreEnd : nullptr);
        // Reads sha256= and size= lines only in the range between this entry's signature and the
        // next item, in either order and among delta lines.
        ReleaseBinding binding = readReleaseBinding(item.moreLines, item.moreEnd);
        found.push_back(
            std::string(item.entry.name) + ": sha256 " +
            (binding.sha256 == LineFound::Read ? std::string(binding.sha256Hex) : state(binding.sha256)) +
            ", size " +
            (binding.size == LineFound::Read
                 ? std::to_string(binding.releaseBytes) + " " + std::to_string(binding.contentBytes)
                 : state(binding.size)));
        EXPECT_EQ(std::string(item.moreLines ? item.moreLines : "", item.moreLines ? item.moreEnd : nullptr),
                  before);
    }
    return found;
}

TEST(ManifestReader, ReadsTheReleaseDigestAndSizesThatOlderUpdatersPassOver) {
    const std::string sha(64, 'e');
    const std::string other = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // sha256= must be followed by exactly 64 lower-case hex digits; size= by two unsigned decimals
    // with one blank between, where INT64_MAX is read and one more is malformed, and size=0 0 is
    // malformed while size=20 0 is read. A second line of a key, even equal, makes that key
    // malformed; lines above the signature, not at a line's start, or under another key such as
    // xsize= or sha-256= count as missing.
    const Case cases[] = {
        {"both lines",
         section("a", "1") + "sha256=" + sha + "\nsize=1234 5678\n",
         {"a: sha256 " + sha + ", size 1234 5678"}},
        {"neither line", section("a", "1"), {"a: sha256 missing, size missing"}},
        {"CR LF ends, among delta lines, in either order",
         section("a", "1", "\r\n") + "size=20 0\r\ndelta=zstd " + std::string(40, 'a') +
             " 1 2\r\nsha256=" + other + "\r\n",
         {"a: sha256 " + other + ", size 20 0"}},
        {"each section has its own lines, the last without a line feed",
         section("a", "1") + "sha256=" + sha + "\n" + section("b", "2") + "size=3 4",
         {"a: sha256 " + sha + ", size missing", "b: sha256 missing, size 3 4"}},
        {"lines before the signature are not the section's",
         "[a]\nsha256=" + sha + "\nsize=1 2\nhash=h\nversion=v\ndescription=d\nsignature=s\n",
         {"a: sha256 missing, size missing"}},
        {"a second line of a key, even the same one, is malformed",
         section("a", "1") + "sha256=" + sha + "\nsha256=" + sha + "\nsize=1 2\nsize=1 2\n",
         {"a: sha256 malformed, size malformed"}},
        {"upper case",
         section("a", "1") + "sha256=" + std::string(64, 'E') + "\n",
         {"a: sha256 malformed, size missing"}},
        {"a digit short",
         section("a", "1") + "sha256=" + sha.substr(1) + "\n",
         {"a: sha256 malformed, size missing"}},
        {"a digit too many",
         section("a", "1") + "sha256=" + sha + "0\n",
         {"a: sha256 malformed, size missing"}},
        {"a blank after it",
         section("a", "1") + "sha256=" + sha + " \n",
         {"a: sha256 malformed, size missing"}},
        {"one size", section("a", "1") + "size=12\n", {"a: sha256 missing, size malformed"}},
        {"three sizes", section("a", "1") + "size=1 2 3\n", {"a: sha256 missing, size malformed"}},
        {"two blanks", section("a", "1") + "size=1  2\n", {"a: sha256 missing, size malformed"}},
        {"a sign", section("a", "1") + "size=+1 2\n", {"a: sha256 missing, size malformed"}},
        {"an empty release", section("a", "1") + "size=0 0\n", {"a: sha256 missing, size malformed"}},
        {"beyond INT64_MAX",
         section("a", "1") + "size=1 9223372036854775808\n",
         {"a: sha256 missing, size malformed"}},
        {"at INT64_MAX",
         section("a", "1") + "size=9223372036854775807 9223372036854775807\n",
         {"a: sha256 missing, size 9223372036854775807 9223372036854775807"}},
        {"not at a line's start, or another key",
         section("a", "1") + " sha256=" + sha + "\nxsize=1 2\nsha-256=" + sha + "\n",
         {"a: sha256 missing, size missing"}},
    };
    for (const Case& c : cases) EXPECT_EQ(bindingsOf(c.text), c.expected) << "case: " << c.what;
    // A null range reads as no lines, so the sha256 line is missing.
    EXPECT_EQ(readReleaseBinding(nullptr, nullptr).sha256, LineFound::Missing);
}

TEST(ManifestReader, ObjectLinesLeaveTheEntriesAsBefore) {
    // An updater that knows none of the new lines reads the same entries.
    std::string plain = section("a", "1") + section("b", "2");
    // None of the added lines holds hash=, version=, description= or signature=, which the key
    // search would match anywhere, so the entries must come out as in plain.
    std::string withObjects = "objects=by-hash\n" + section("a", "1") + "delta=zstd " + std::string(40, 'b') +
                              " 1 2\nsha256=" + std::string(64, 'c') + "\nsize=3 4\n" + section("b", "2") +
                              "delta=zstd " + std::string(40, 'c') + " 3 4\n";
    EXPECT_EQ(readText(withObjects), readText(plain));
}

TEST(ManifestReader, StopsAtTheFirstZeroByte) {
    // The zero ends the text as the reader sees it, so section b after it is never reached.
    std::string text = section("a", "1") + std::string(1, '\0') + section("b", "2");
    EXPECT_EQ(readText(text), (std::vector<std::string>{"E a|h1|s1|v1|d1"}));
}

TEST(ManifestReader, AbsentTextYieldsNothing) {
    // A null text is an empty reading, and asking again stays false.
    ManifestCursor cursor(nullptr);
    ManifestItem item{};
    EXPECT_FALSE(nextManifestItem(cursor, item));
    EXPECT_FALSE(nextManifestItem(cursor, item));
}

TEST(ManifestReader, PasswordSectionsStandWhereTheyAre) {
    // A section named exactly password is an item of its own, its keys ignored; a password header
    // that a file section's key search runs past, as in [a] followed by [password], is no item,
    // and one at the very end needs no line feed.
    const Case cases[] = {
        {"after a file section", section("a", "1") + "[password]\n" + section("b", "2"),
         {"E a|h1|s1|v1|d1", "P", "E b|h2|s2|v2|d2"}},
        {"keys after the password header are ignored",
         "[password] hash=x\nversion=y\n" + section("b", "2"), {"P", "E b|h2|s2|v2|d2"}},
        {"two sections, two items", "[password]\n[password]\n" + section("b", "2"),
         {"P", "P", "E b|h2|s2|v2|d2"}},
        {"a password header passed over in a key search is no item",
         "[a]\n[password]\n" + section("b", "2"), {"E a|h2|s2|v2|d2"}},
        {"a password section at the end", section("a", "1") + "[password]", {"E a|h1|s1|v1|d1", "P"}},
    };
    for (const Case& c : cases) {
        // Reset before each case, so a value left by another test cannot hide one written by the
        // reading.
        passwordGiven = 0;
        password[0] = '\0';
        EXPECT_EQ(readText(c.text), c.expected) << "case: " << c.what;
        // Only answering a section touches the password.
        EXPECT_EQ(passwordGiven, 0) << "case: " << c.what;
        EXPECT_STREQ(password, "") << "case: " << c.what;
    }
}

TEST(ManifestReader, OnceEndedTheReadingStaysEnded) {
    // The description is missing, so the reading ends in [a]; a reader that
    // went on from where its search stopped would yield [password].
    std::string original = "[a]\nhash=h\nversion=v\n[password]\n";
    std::vector<char> text(original.begin(), original.end());
    text.push_back('\0');
    ManifestCursor cursor(text.data());
    ManifestItem item{};
    EXPECT_FALSE(nextManifestItem(cursor, item));
    EXPECT_FALSE(nextManifestItem(cursor, item));
    // "password" has eight letters, so this index is the ]; it must still be there, because the
    // header passed over in the failed search is not cut.
    EXPECT_EQ(text[original.find("password]") + 8], ']');
}

TEST(ManifestReader, ItemsAreSlicesOfTheTextCutOnlyAsTheyAreRead) {
    // The x before the header is passed over, [password] follows the entry, and the y after it has
    // no header, so exactly two items come out.
    char text[] = "x[a]\nhash=h\nversion=v\ndescription=d\nsignature=s\n[password]\ny";
    const std::string original = text;
    ManifestCursor cursor(text);
    ManifestItem item{};
    ASSERT_TRUE(nextManifestItem(cursor, item));
    EXPECT_EQ(item.kind, ManifestItemKind::FileEntry);
    // Fields point into the text, not into copies: the name starts two bytes in, after x and [.
    EXPECT_EQ(item.entry.name, text + 2);
    // Each offset is its key's length with the =: 5 for hash=, 8 for version=, 12 for
    // description=, 10 for signature=, so each field starts at its value's first byte.
    EXPECT_EQ(item.entry.hash, text + original.find("hash=") + 5);
    EXPECT_EQ(item.entry.version, text + original.find("version=") + 8);
    EXPECT_EQ(item.entry.description, text + original.find("description=") + 12);
    EXPECT_EQ(item.entry.signature, text + original.find("signature=") + 10);
    // The next header is cut only when the next item is asked for.
    EXPECT_EQ(text[original.find("d]")], 'd');
    EXPECT_EQ(text[original.find("d]") + 1], ']');

    ASSERT_TRUE(nextManifestItem(cursor, item));
    EXPECT_EQ(item.kind, ManifestItemKind::PasswordSection);
    // The password item's name points at its header's text, just after the [.
    EXPECT_EQ(item.entry.name, text + original.find("password"));
    EXPECT_FALSE(nextManifestItem(cursor, item));
    // Zeros replace the "]" and the line feeds ending the values, nothing else.
    const char expected[] = "x[a\0\nhash=h\0version=v\0description=d\0signature=s\0[password\0\ny";
    // Compared by length rather than as C strings, so the bytes after each written zero are
    // checked too; the line feeds after ] in [a] and [password] stay.
    EXPECT_EQ(std::string(text, sizeof text - 1), std::string(expected, sizeof expected - 1));
}

} // namespace
