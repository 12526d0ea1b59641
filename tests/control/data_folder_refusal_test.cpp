#include <gtest/gtest.h>

#include <string>

#include "control/data_folder_refusal.hpp"
#include "support/test_support.hpp"

namespace qv::control {
namespace {

// The message names the folder as the user reads its path, what is wrong with it and what to do.
TEST(DataFolderRefusal, NamesTheFolderAsShownWhatIsWrongAndWhatToDo) {
    test::ScopedEnv home("HOME", "/home/someone");
    const std::string message =
        data_folder_refusal("/home/someone/.local/share/QV_Norvane", "is a symbolic link");
    EXPECT_EQ(
        message.rfind(
            "QV Norvane cannot start: its data folder\n~/.local/share/QV_Norvane\nis a symbolic link.\n", 0),
        0u)
        << message;
    EXPECT_NE(message.find("Rename or remove it"), std::string::npos) << message;
}

}  // namespace
}  // namespace qv::control
