/*
 * Checks that 32768-byte windows come from a fixed set of counted slots and go back to it, and
 * that three append helpers fill the %s places of a log message in call order.
 */
#include <gtest/gtest.h>

#include <vector>

#include <ovk/base/log.h>

#include "game/encoding/zlibpool.h"
#include "game/vaxo/error.h"
#include "game/vaxo/key.h"
#include "util/vaxo/log.h"

using namespace vaxo;

TEST(ZlibPool, WindowsComeFromStaticSlotsUntilTheyRunOut)
{
    std::vector<void*> windows;
    for (int i = 0; i < 4; ++i)
        windows.push_back(ZlibPoolAlloc(nullptr, 32768, 1));
    EXPECT_EQ(ZlibPoolSlotsInUse(32768), 4u);
    // Count times size is again 32768, so only the four taken slots keep this block out of the
    // pool. It must still be usable memory, and freeing it must leave the count at 4.
    void* fifth = ZlibPoolAlloc(nullptr, 1, 32768);
    ASSERT_NE(fifth, nullptr);
    EXPECT_EQ(ZlibPoolSlotsInUse(32768), 4u);
    ZlibPoolFree(nullptr, fifth);
    EXPECT_EQ(ZlibPoolSlotsInUse(32768), 4u);
    ZlibPoolFree(nullptr, windows[1]);
    EXPECT_EQ(ZlibPoolSlotsInUse(32768), 3u);
    void* again = ZlibPoolAlloc(nullptr, 32768, 1);
    EXPECT_EQ(again, windows[1]);  // the first free slot
    windows[1] = again;
    void* big = ZlibPoolAlloc(nullptr, 65536, 1);
    EXPECT_EQ(ZlibPoolSlotsInUse(65536), 1u);
    ZlibPoolFree(nullptr, big);
    void* other = ZlibPoolAlloc(nullptr, 7000, 1);
    ZlibPoolFree(nullptr, other);
    for (void* w : windows)
        ZlibPoolFree(nullptr, w);
    EXPECT_EQ(ZlibPoolSlotsInUse(32768), 0u);
    EXPECT_EQ(ZlibPoolSlotsInUse(65536), 0u);
}

TEST(LogAppenders, KeysCodesAndSpans)
{
    char buf[256];
    ovk::LogMessage m(ovk::LOG_LEVEL_INFO, "Test", "key=%s code=%s span=%s", buf, sizeof(buf));
    const uint8_t bytes[] = {0x0a, 0xff};
    AppendKeyHex(m, Key(bytes, 2));
    AppendError(m, E_INVALID_KESTRELKEY);
    // ~0ull is 2^64 - 1, so the offset has to print as an unsigned 64-bit number and not as -1.
    AppendSpan(m, Span{~0ull, 5});
    EXPECT_STREQ(m.Finish(), "key=0aff code=E_INVALID_KESTRELKEY span={offset=18446744073709551615,size=5}");
}
