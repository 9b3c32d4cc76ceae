// The progress bar's text: its fields, their fixed widths, a resumed
// download's speed.
#include "progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

TEST(FormatProgressBar, ShowsPercentSizesSpeedAndTimeLeftInFixedColumns) {
    struct Case {
        int64_t received;
        int64_t total; // below 0: not announced
        double seconds;
        const char* shown;
        int64_t kept = 0; // of received, there before the download began
    };
    const Case cases[] = {
        {0, 1000, 0, "      0%         0 B of 1000 B             0 B/s     --:-- left"},
        {512, 1024, 1, "     50%       512 B of 1.0 KiB          512 B/s      0:01 left"},
        {5 << 20, 10 << 20, 2, "     50%     5.0 MiB of 10.0 MiB       2.5 MiB/s      0:02 left"},
        {10 << 20, 10 << 20, 4, "    100%    10.0 MiB of 10.0 MiB       2.5 MiB/s      0:00 left"},
        {1 << 20, int64_t{3} << 30, 1, "      0%     1.0 MiB of 3.0 GiB        1.0 MiB/s     51:11 left"},
        {1 << 20, int64_t{16} << 30, 1, "      0%     1.0 MiB of 16.0 GiB       1.0 MiB/s   4:33:03 left"},
        // Beyond a hundred hours a guess of the end says nothing.
        {1024, int64_t{1} << 30, 1, "      0%     1.0 KiB of 1.0 GiB        1.0 KiB/s     --:-- left"},
        {1, int64_t{1} << 40, 1, "      0%         1 B of 1.0 TiB            1 B/s     --:-- left"},
        // More than was announced, or nothing announced: no share and no end to tell.
        {2048, 1024, 1, "       2.0 KiB     2.0 KiB/s"},
        {3 << 20, -1, 2, "       3.0 MiB     1.5 MiB/s"},
        // A resumed download's speed is that of what came in its time alone.
        {6 << 20, 10 << 20, 2, "     60%     6.0 MiB of 10.0 MiB       1.0 MiB/s      0:04 left", 4 << 20},
        {3 << 20, -1, 2, "       3.0 MiB     1.0 MiB/s", 1 << 20},
    };
    for (const Case& c : cases) {
        char out[128];
        size_t length = formatProgressBar(out, sizeof out, c.received, c.total, c.seconds, c.kept);
        EXPECT_STREQ(out, c.shown) << c.received << " of " << c.total;
        EXPECT_EQ(length, strlen(c.shown));
        EXPECT_LE(length, 79u); // on one line of a terminal of 80 columns
    }
    // Each draw of one download covers the one before it.
    char first[128], later[128];
    size_t before = formatProgressBar(first, sizeof first, 1, int64_t{700} << 20, 0.5);
    size_t after = formatProgressBar(later, sizeof later, int64_t{699} << 20, int64_t{700} << 20, 300);
    EXPECT_EQ(before, after) << first << "\n" << later;
}

} // namespace
