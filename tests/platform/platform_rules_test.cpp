#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/platform.hpp"

namespace {

using qv::platform::join_history_key;
using qv::platform::Os;

TEST(HistoryKey, JoinedByEachPlatformsRule) {
    const struct {
        const char* folder;
        const char* name;
        const char* linux_key;
        const char* windows_key;
    } cases[] = {
        {"C:/Data", "a.txt", "C:/Data/a.txt", "C:/Data\\a.txt"},
        {"/home/u/docs", "a.txt", "/home/u/docs/a.txt", "/home/u/docs\\a.txt"},
        {"/home/u/docs/", "a.txt", "/home/u/docs/a.txt", "/home/u/docs/a.txt"},
        {"C:\\Data\\", "a.txt", "C:\\Data\\/a.txt", "C:\\Data\\a.txt"},
        {"", "a.txt", "a.txt", "a.txt"},
        {"D:", "a.txt", "D:/a.txt", "D:a.txt"},  // a drive alone stays drive-relative
        {"d:", "a.txt", "d:/a.txt", "d:a.txt"},
        {"1:", "a.txt", "1:/a.txt", "1:\\a.txt"},  // not a drive letter
        {"DD:", "a.txt", "DD:/a.txt", "DD:\\a.txt"},
        {"\\\\server\\share", "A.TXT", "\\\\server\\share/A.TXT", "\\\\server\\share\\A.TXT"},
        {"c:/data", "x", "c:/data/x", "c:/data\\x"},  // case and separators kept as given
    };
    for (const auto& c : cases) {
        EXPECT_EQ(join_history_key(c.folder, c.name, Os::linux_), c.linux_key) << c.folder;
        EXPECT_EQ(join_history_key(c.folder, c.name, Os::windows), c.windows_key) << c.folder;
    }
}

// Times whose exact value lies so close to the midpoint between two doubles that adding a
// separately rounded fraction (sec + nsec / 1e9) picks the wrong neighbour.
TEST(ModificationTimeValue, NearestDoubleToTheExactTime) {
    const struct {
        std::int64_t sec, nsec;
        double expected;
        double twice_rounded;
    } cases[] = {
        {2, 333006409, 2.3330064089999998, 2.3330064090000002},
        {156812, 812322881, 156812.81232288099, 156812.81232288101},
        {8503, 581498904, 8503.5814989039991, 8503.5814989040009},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(static_cast<double>(c.sec) + static_cast<double>(c.nsec) / 1e9, c.twice_rounded);
        EXPECT_EQ(qv::platform::unix_time_to_double(c.sec, c.nsec), c.expected) << c.sec;
    }
    EXPECT_EQ(qv::platform::unix_time_to_double(1700000000, 0), 1700000000.0);
    EXPECT_EQ(qv::platform::unix_time_to_double(1700000000, 123456789), 1700000000.123456789);
    EXPECT_EQ(qv::platform::unix_time_to_double(0, 1), 1e-9);
    // Before 1970 the seconds are negative and the nanoseconds still count forward.
    EXPECT_EQ(qv::platform::unix_time_to_double(-1, 500000000), -0.5);
    EXPECT_EQ(qv::platform::unix_time_to_double(-3, 666993591), -2.3330064089999998);
    EXPECT_EQ(qv::platform::unix_time_to_double(-86400, 0), -86400.0);
}

TEST(ModificationTimeValue, WindowsTicksSplitBeforeConverting) {
    constexpr std::uint64_t EPOCH = 116444736000000000ULL;
    const struct {
        std::uint64_t ticks;
        double expected;
    } cases[] = {
        {EPOCH, 0.0},
        {EPOCH + 10000000ULL * 1700000000ULL, 1700000000.0},
        {133122264791483872ULL, 1667752879.1483872},
        {133490321835306895ULL, 1704558583.5306895},
        {132756738431809815ULL, 1631200243.1809814},
        {EPOCH - 5, -5e-7},  // half a microsecond before 1970
        {EPOCH - 10000000ULL * 86400 - 1, -86400.0000001},
        {0, -11644473600.0},  // 1601 itself
    };
    for (const auto& c : cases)
        EXPECT_EQ(qv::platform::filetime_to_unix_double(c.ticks), c.expected) << c.ticks;
    // Converting the count first gives other doubles, which would never match a stored one.
    EXPECT_NE(static_cast<double>(133122264791483872ULL) / 1e7 - 11644473600.0, 1667752879.1483872);
}

}  // namespace
