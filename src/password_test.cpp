// What a password section asks for: the prompt's line, or the password
// file's, becomes the password; under --check nothing is asked.
#include "password.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <stdio_ext.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "kelvo.h"
#include "test_support.h"

namespace {

// Standard input reads text while it lives.
class InputFrom {
public:
    explicit InputFrom(const std::string& text) {
        file_ = tmpfile();
        saved_ = dup(STDIN_FILENO);
        // Without the input no test that uses it means anything.
        if (file_ == nullptr || saved_ < 0 || fwrite(text.data(), 1, text.size(), file_) != text.size() ||
            fflush(file_) != 0 || fseek(file_, 0, SEEK_SET) != 0 || dup2(fileno(file_), STDIN_FILENO) < 0)
            abort();
        forgetBufferedInput();
    }
    ~InputFrom() {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
        fclose(file_);
        forgetBufferedInput();
    }
    InputFrom(const InputFrom&) = delete;
    InputFrom& operator=(const InputFrom&) = delete;

private:
    // What stdin took in from another input, and its end-of-file mark, must not carry over.
    static void forgetBufferedInput() {
        __fpurge(stdin);
        clearerr(stdin);
    }
    FILE* file_;
    int saved_;
};

struct AnswerCase {
    const char* what;
    std::string input;
    int sections; // answered one after another
    std::string password;
};

TEST(AnswerPasswordSection, ThePromptIsShownAndItsLineBecomesThePassword) {
    const AnswerCase cases[] = {
        {"a line", "secret\n", 1, "secret"},
        {"a carriage return stays", "se cret\r\n", 1, "se cret\r"},
        {"input that ends without a line feed", "abc", 1, "abc"},
        {"the end of input at once", "", 1, ""},
        {"the second answer replaces the first", "one\ntwo\n", 2, "two"},
        {"the end of input keeps the last answer", "one\n", 2, "one"},
        {"exactly 254 characters", std::string(254, 'b') + "\n", 1, std::string(254, 'b')},
        {"300 characters: 254, and the rest answers the next section", std::string(254, 'c') + "rest\n", 2,
         "rest"},
    };
    for (const AnswerCase& c : cases) {
        passwordGiven = 0;
        password[0] = '\0';
        std::string prompts;
        {
            InputFrom input(c.input);
            CapturedStdout out;
            for (int i = 0; i < c.sections; ++i) {
                answerPasswordSection(true);
                prompts += "Password: ";
                // On screen while the program waits for the line.
                EXPECT_EQ(out.written(), prompts) << "case: " << c.what;
            }
        }
        EXPECT_EQ(passwordGiven, 1) << "case: " << c.what;
        EXPECT_EQ(std::string(password), c.password) << "case: " << c.what;
    }
    wipePasswords();
}

TEST(AnswerPasswordSection, ThePasswordFileAnswersAndCheckModeAsksNothing) {
    TempFolder folder;
    std::string path = folder.path() + "/password";
    FILE* file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fputs("from the file\nsecond line\n", file);
    ASSERT_EQ(fclose(file), 0);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);

    // What --check asks for is no question at all (ask false); the password
    // file answers whether or not a question may be asked.
    struct Mode {
        const char* what;
        bool ask;
        bool fromFile;
        const char* password;
    };
    const Mode modes[] = {
        {"not asking", false, false, ""},
        {"not asking, with a password file", false, true, ""},
        {"asking, with a password file", true, true, "from the file"},
    };
    for (const Mode& m : modes) {
        passwordGiven = 0;
        password[0] = '\0';
        char reason[256] = "";
        if (m.fromFile) {
            EXPECT_TRUE(loadPasswordFile(path.c_str(), reason, sizeof reason)) << reason;
        }
        {
            InputFrom input("typed\n");
            CapturedStdout out;
            answerPasswordSection(m.ask);
            answerPasswordSection(m.ask);
            EXPECT_EQ(out.written(), "") << "mode: " << m.what; // no prompt
        }
        EXPECT_EQ(passwordGiven, 1) << "mode: " << m.what;
        EXPECT_STREQ(password, m.password) << "mode: " << m.what;
        wipePasswords();
    }
    EXPECT_EQ(folder.entries(), std::set<std::string>{"password"})
        << "the password file stays, and nothing beside it";
}

} // namespace
