#pragma once

// A sandbox for building the application object in a test: data folder, home, autostart
// folder and resource folder all under one temporary folder; scripted boxes and chooser.

#include <gtest/gtest.h>

#include <QString>
#include <QWidget>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/qv_norvane_app.hpp"
#include "support/recording_dialogs.hpp"
#include "support/scoped_data_folder.hpp"
#include "support/scoped_program_path.hpp"
#include "support/test_support.hpp"

namespace qv::test {

class AppTest : public ::testing::Test {
protected:
    AppTest()
        : data_folder_(tmp_.path() / "appdata" / "QV_Norvane"),
          env_home_("HOME", (tmp_.path() / "home").string()),
          env_config_("XDG_CONFIG_HOME", (tmp_.path() / "config").string()),
          program_(resources() / "qv-norvane") {
        std::filesystem::create_directories(resources());
    }
    ~AppTest() override {
        apps_.clear();
        for (QWidget* w : roots_) delete w;
    }

    std::filesystem::path resources() const { return tmp_.path() / "resources"; }
    std::filesystem::path config_home() const { return tmp_.path() / "config"; }

    void provide_resource(const std::string& name) {
        std::filesystem::copy_file(std::filesystem::path(QV_TEST_SOURCE_DIR) / "resources" / name,
                                   resources() / name, std::filesystem::copy_options::overwrite_existing);
    }

    // A main window with the application object built on it, as at start; no background threads.
    QVNorvaneApp& start_app() {
        auto* root = new QWidget;
        roots_.push_back(root);
        AppSeams seams;
        seams.dialogs = dialogs;
        seams.start_background_threads = false;
        apps_.push_back(std::make_unique<QVNorvaneApp>(root, seams));
        return *apps_.back();
    }

    std::shared_ptr<RecordingDialogs> dialogs = std::make_shared<RecordingDialogs>();

private:
    TempDir tmp_;
    ScopedDataFolder data_folder_;
    ScopedEnv env_home_;
    ScopedEnv env_config_;
    // The test executable's folder holds no resources: they lie beside a program here.
    ScopedProgramPath program_;
    std::vector<QWidget*> roots_;
    std::vector<std::unique_ptr<QVNorvaneApp>> apps_;
};

}  // namespace qv::test
