// The stream the JSON forms are written through: characters one at a time and pieces made whole,
// in any mix, come out as they went in, wherever the buffer fills; and the page's form escapes what
// could end its script.
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_stream.h"

namespace {

// Its buffer's size, as the stream keeps it: pieces are cut to fill it to the byte.
constexpr std::size_t buffer_size = 1 << 16;

struct StreamCase {
    const char *name;
    std::vector<std::size_t> pieces;  // each a piece's size, or 1 for a character put alone
};

class JsonStreamWrites : public testing::TestWithParam<StreamCase> {};

TEST_P(JsonStreamWrites, EveryByteAsItWentInWhereverTheBufferFills)
{
    std::ostringstream out;
    std::string wanted;
    {
        views::JsonStream stream(out, false);
        char next = 'a';
        for (const std::size_t size : GetParam().pieces) {
            const std::string piece(size, next);
            next = next == 'z' ? 'a' : static_cast<char>(next + 1);
            wanted += piece;
            if (size == 1) {
                stream.Put(piece[0]);
            } else {
                stream.write(piece);
            }
        }
    }
    ASSERT_EQ(out.str().size(), wanted.size());
    EXPECT_TRUE(out.str() == wanted) << "the bytes differ";
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, JsonStreamWrites,
    testing::Values(StreamCase{"APieceThatFillsTheBufferThenACharacter", {buffer_size - 10, 10, 1, 1}},
                    StreamCase{"CharactersThatFillItThenAPiece", {buffer_size - 2, 1, 1, 5}},
                    StreamCase{"APieceLargerThanTheBuffer", {3, buffer_size + 7, 1}},
                    StreamCase{"PiecesAcrossManyBuffers", {40000, 40000, 40000, 40000, 1, 65535, 1, 1}}),
    [](const testing::TestParamInfo<StreamCase> &each) { return std::string(each.param.name); });

// A buffer that a piece fills to its end is written out at once, as one that characters fill is:
// the next character would land past it.
TEST(JsonStreamBuffer, IsWrittenOutOnceAPieceFillsIt)
{
    std::ostringstream out;
    views::JsonStream stream(out, false);
    stream.write(std::string(buffer_size - 10, 'a'));
    EXPECT_EQ(out.str().size(), 0u);
    stream.write(std::string(10, 'b'));
    EXPECT_EQ(out.str().size(), buffer_size);
    stream.Put('c');
    stream.Flush();
    EXPECT_EQ(out.str(), std::string(buffer_size - 10, 'a') + std::string(10, 'b') + "c");
}

TEST(JsonStreamForAPage, EscapesWhatCouldEndItsScript)
{
    std::ostringstream out;
    {
        views::JsonStream stream(out, true);
        stream.write("\"</script>&\"");
        stream.Put('<');
    }
    EXPECT_EQ(out.str(), "\"\\u003c/script\\u003e\\u0026\"\\u003c");
}

}  // namespace
