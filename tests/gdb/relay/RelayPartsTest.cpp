// The pieces of the relay that need no process: splitting the server command,
// finding its program, Base64 and the relay's message lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <string>
#include <vector>

#include "Base64.h"
#include "RelayMessage.h"
#include "ServerCommand.h"

namespace {

namespace fs = boost::filesystem;

// name becomes the test suffix; words is the exact list split must produce.
struct SplitCase {
    std::string name;
    std::string line;
    std::vector<std::string> words;
};

class ServerCommandSplit : public ::testing::TestWithParam<SplitCase> {};

// On failure split returns false and fills error, which is streamed so the reason appears in the
// test output.
TEST_P(ServerCommandSplit, WordsAsAShellWouldSplitThemWithoutExpansion) {
    std::vector<std::string> words;
    std::string error;
    EXPECT_TRUE(ServerCommand::split(GetParam().line, words, error)) << error;
    EXPECT_EQ(words, GetParam().words);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ServerCommandSplit,
    ::testing::Values(
        SplitCase{"Blanks", " a b\t c  ", {"a", "b", "c"}},
        SplitCase{"DoubleQuotes",
                  R"(qemu -serial "file:/tmp/my dir/uart.txt" -S)",
                  {"qemu", "-serial", "file:/tmp/my dir/uart.txt", "-S"}},
        SplitCase{"SingleQuotesKeepEverything",
                  R"(sh -c 'echo "a  b" \n $x')",
                  {"sh", "-c", R"(echo "a  b" \n $x)"}},
        SplitCase{"BackslashInDoubleQuotes", R"(x "a \"b\" \\ \$ \c")", {"x", R"(a "b" \ $ \c)"}},
        SplitCase{"BackslashOutsideQuotes", R"(a\ b c\'d e\\f)", {"a b", "c'd", R"(e\f)"}},
        SplitCase{"QuotesJoinWithTheirWord", R"(--gdb=tcp:'127.0.0.1':"3333")", {"--gdb=tcp:127.0.0.1:3333"}},
        SplitCase{"EmptyQuotesAreWords", R"(a '' "")", {"a", "", ""}},
        SplitCase{"NoExpansionNorOperators", R"($HOME ~ *.c a|b;c>d)", {"$HOME", "~", "*.c", "a|b;c>d"}},
        SplitCase{"LineContinuation", "a \\\nb", {"a", "b"}},
        SplitCase{"TrailingBackslashIsKept", R"(a\)", {R"(a\)"}}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

// An unclosed quote of either kind and a line of only blanks are refused, each with its own
// message text.
TEST(ServerCommand, UnusableLinesAreRefusedWithAReason) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"(qemu "unclosed)", "Unterminated quote in the server command."},
        {R"(qemu 'unclosed)", "Unterminated quote in the server command."},
        {"", "The server command is empty."},
        {" \t ", "The server command is empty."}};
    // c.first is streamed with each failure so the output shows which line was wrong.
    for (const auto& c : cases) {
        std::vector<std::string> words;
        std::string error;
        EXPECT_FALSE(ServerCommand::split(c.first, words, error)) << c.first;
        EXPECT_EQ(error, c.second) << c.first;
    }
}

// Builds a private tree: an empty folder, an executable and a non-executable file in bin, and an
// executable at the root. The %-pattern gives each run its own folder, and TearDown removes the
// whole tree.
class ServerCommandPath : public ::testing::Test {
protected:
    void SetUp() override {
        mRoot = fs::temp_directory_path() / fs::unique_path("vuk-path-%%%%%%%%");
        fs::create_directories(mRoot / "empty");
        fs::create_directories(mRoot / "bin");
        file(mRoot / "bin" / "server", 0755);
        file(mRoot / "bin" / "notes", 0644);
        file(mRoot / "here", 0755);
    }
    void TearDown() override { fs::remove_all(mRoot); }

    // Writes a shebang line, then sets the mode; 0644 leaves the execute bit off, which is what
    // makes notes unusable as a program.
    static void file(const fs::path& path, unsigned mode) {
        std::ofstream(path.string()) << "#!/bin/sh\n";
        ::chmod(path.c_str(), mode);
    }

    fs::path mRoot;
};

TEST_F(ServerCommandPath, ProgramIsLookedUpOnThePathOnly) {
    // The empty folder comes first, so the search must go on past a PATH entry that lacks the
    // program.
    const std::string path = (mRoot / "empty").string() + ":" + (mRoot / "bin").string();
    std::string found;
    std::string error;
    EXPECT_TRUE(ServerCommand::findProgram("server", path, found, error));
    EXPECT_EQ(found, (mRoot / "bin" / "server").string());
    // notes exists in bin but is not executable, so it counts as not found.
    EXPECT_FALSE(ServerCommand::findProgram("notes", path, found, error));
    EXPECT_EQ(error, "'notes' not found on PATH.");

    // A program in the current directory is not found unless PATH names it.
    const fs::path previous = fs::current_path();
    // With the working directory at mRoot, "here" is not found through the two listed folders.
    // Appending ":" adds an empty PATH entry, which stands for the current directory, and the
    // result comes back as "./here".
    fs::current_path(mRoot);
    EXPECT_FALSE(ServerCommand::findProgram("here", path, found, error));
    EXPECT_TRUE(ServerCommand::findProgram("here", path + ":", found, error));
    // Restored before the later checks and the fixture teardown, so nothing after this depends on
    // mRoot being the working directory.
    fs::current_path(previous);
    EXPECT_EQ(found, "./here");

    // A name containing a slash is returned as given without a search; "./anything" is never
    // created, so its existence is not checked either.
    EXPECT_TRUE(ServerCommand::findProgram("./anything", path, found, error));
    EXPECT_EQ(found, "./anything");

    // A folder named by its path is said to be one; on PATH it is no candidate.
    const std::string folder = (mRoot / "bin").string();
    // A path naming a folder is refused with its own message rather than "not found".
    EXPECT_FALSE(ServerCommand::findProgram(folder, path, found, error));
    EXPECT_EQ(error, "'" + folder + "' is a folder, not a program.");
    // mRoot/bin is a folder found through PATH, and it is skipped as a candidate, so the result is
    // the plain not-found message.
    EXPECT_FALSE(ServerCommand::findProgram("bin", mRoot.string(), found, error));
    EXPECT_EQ(error, "'bin' not found on PATH.");
}

// Each pair is checked both ways. Padding shows how lengths map: 1 input byte gives 2 characters
// plus "==", 2 bytes give 3 plus "=", and 3 bytes give 4 with no padding.
TEST(Base64, EncodesTheStandardTestVectors) {
    const std::vector<std::pair<std::string, std::string>> vectors{{"", ""},
                                                                   {"f", "Zg=="},
                                                                   {"fo", "Zm8="},
                                                                   {"foo", "Zm9v"},
                                                                   {"foob", "Zm9vYg=="},
                                                                   {"fooba", "Zm9vYmE="},
                                                                   {"foobar", "Zm9vYmFy"},
                                                                   {"Hi\n", "SGkK"}};
    for (const auto& v : vectors) {
        EXPECT_EQ(base64Encode(v.first), v.second);
        EXPECT_EQ(base64Decode(v.second), v.first);
    }
}

// All 256 byte values must round-trip, including NUL and high bytes. Decoding stops at the first
// character outside the alphabet ("foo" before '!'), and unpadded input still decodes.
TEST(Base64, EveryByteValueSurvivesAndDecodingStopsOutsideTheAlphabet) {
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all += static_cast<char>(i);
    }
    EXPECT_EQ(base64Decode(base64Encode(all)), all);
    EXPECT_EQ(base64Decode("Zm9v!Zm9v"), "foo");
    EXPECT_EQ(base64Decode("Zm9vYg"), "foob");
}

// Each message is a one-key JSON object ended by a newline. Text values are Base64 of the whole
// text, and exit codes are bare numbers.
TEST(RelayMessage, OutputLinesCarryBase64OfTheWholeLine) {
    EXPECT_EQ(RelayMessage::output(RelayMessage::Kind::Stdout, "Hi\n"), "{\"stdout\":\"SGkK\"}\n");
    EXPECT_EQ(RelayMessage::output(RelayMessage::Kind::Stderr, "Hi\n"), "{\"stderr\":\"SGkK\"}\n");
    EXPECT_EQ(RelayMessage::number(RelayMessage::Kind::Exit, 3), "{\"exit\":3}\n");
    EXPECT_EQ(RelayMessage::error("x"), "{\"error\":\"eA==\"}\n");
}

// value is checked only for the numeric kinds; text is checked only for the text kinds.
struct ParseCase {
    std::string line;
    RelayMessage::Kind kind;
    std::string text;
    int value;
};

// With both stdout and stderr in one object, the stderr entry is the one taken. A known key with
// the wrong value type, an unknown key, a JSON array or non-JSON all give Unknown with empty text
// and value 0.
TEST(RelayMessage, LinesAreReadByTheirKey) {
    const std::vector<ParseCase> cases{
        {R"({"stdout":"SGkK"})", RelayMessage::Kind::Stdout, "Hi\n", 0},
        {R"({"stderr":"SGkK"})", RelayMessage::Kind::Stderr, "Hi\n", 0},
        {R"({"stdout":"YQo=","stderr":"Ygo="})", RelayMessage::Kind::Stderr, "b\n", 0},
        {R"({"stdout":""})", RelayMessage::Kind::Stdout, "", 0},
        {R"({"error":"eA=="})", RelayMessage::Kind::Error, "x", 0},
        {R"({"exit":3})", RelayMessage::Kind::Exit, "", 3},
        {R"({"signal":9})", RelayMessage::Kind::Signal, "", 9},
        {R"({"pid":4321})", RelayMessage::Kind::Unknown, "", 0},
        {R"({"stdout":5})", RelayMessage::Kind::Unknown, "", 0},
        {R"({"other":"SGkK"})", RelayMessage::Kind::Unknown, "", 0},
        {R"(["stdout","SGkK"])", RelayMessage::Kind::Unknown, "", 0},
        {"not json", RelayMessage::Kind::Unknown, "", 0}};
    // The line is streamed with every failing expectation to identify the case.
    for (const ParseCase& c : cases) {
        const RelayMessage message = RelayMessage::parse(c.line);
        EXPECT_EQ(message.kind(), c.kind) << c.line;
        EXPECT_EQ(message.text(), c.text) << c.line;
        EXPECT_EQ(message.value(), c.value) << c.line;
    }
}

}  // namespace
