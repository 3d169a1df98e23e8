#include "platform/resources.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Files whose names (and a folder above them) hold characters that are special
// in a C++ or assembler string, or to the generator's own substitution; each
// file holds its own name. A name spliced in unescaped would break the build
// or find other bytes.
TEST(EmbeddedResourceNames, SpecialCharactersAreBuiltInAndFound)
{
    const char* const names[] = {
        "quote\"d.txt",
        "back\\slash.txt",
        "trailing back\\",
        "at @index@ ${dollar} @asm@.txt",
        "hash # percent %.txt",
    };
    for (const std::string name : names) {
        const auto found = platform::FindResource("NAMETEST", name);
        ASSERT_TRUE(found) << name;
        EXPECT_EQ(std::string(found->begin(), found->end()), name);
    }
}

}  // namespace
