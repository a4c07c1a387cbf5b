#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace embed_test {
extern const std::string_view FIXTURE;
extern const std::string_view EMPTY;
}  // namespace embed_test

namespace {

std::string read_file(const char* path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// The fixture holds what breaks naive embedding: quotes, backslashes, a trigraph, comment
// markers, multi-byte UTF-8, CR LF, NUL and bytes that are not UTF-8.
TEST(EmbedText, KeepsEveryByteOfTheFile) {
    const std::string source = read_file(EMBED_FIXTURE_FILE);
    ASSERT_GT(source.size(), 16u);
    ASSERT_NE(source.find('\0'), std::string::npos);
    EXPECT_EQ(embed_test::FIXTURE, source);
}

TEST(EmbedText, EmptyFileGivesEmptyView) {
    EXPECT_TRUE(embed_test::EMPTY.empty());
}

}  // namespace
