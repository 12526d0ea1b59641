#include "google_emulator/google_emulator.hpp"

#include <gtest/gtest.h>

TEST(GoogleEmulator, Starts) {
    qv::emu::GoogleEmulator emu;
    EXPECT_GT(emu.port(), 0);
}
