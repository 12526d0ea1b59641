// The "old version" of the end-to-end update test: runs the real update path, hand-over and
// exit included, with the test's download address, key and data folder.
//   old_program <download url> <public key file> <data folder>
#include <fstream>
#include <iterator>
#include <string>

#include "control/update_status.hpp"
#include "platform/platform.hpp"
#include "store/atomic_file.hpp"
#include "support/recording_sleeper.hpp"
#include "support/scoped_data_folder.hpp"
#include "support/scoped_program_path.hpp"
#include "update/update_download.hpp"

namespace {

// What the update reports, kept in the data folder so a failing test can say why.
class FileReporter final : public qv::update::UpdateReporter, qv::control::UpdateView {
public:
    explicit FileReporter(std::string path) : path_(std::move(path)) {}
    void report(const qv::update::UpdateEvent& event) override {
        qv::control::show_update_event(event, *this);
    }

private:
    void update_ui(int pct, const std::string& text, const std::string&) override {
        add(std::to_string(pct) + " " + text);
    }
    void update_error(const std::string& text) override { add("error " + text); }
    void reset_buttons_if_idle() override { add("reset"); }

    void add(const std::string& line) { std::ofstream(path_, std::ios::app) << line << "\n"; }
    std::string path_;
};
}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string data_dir = argv[3];
    auto key = qv::store::read_whole_file(argv[2]);
    if (!key) return 3;

    qv::update::UpdateConfig config = qv::update::build_update_config();
    config.public_key_pem = *key;
    const qv::test::ScopedDataFolder data_folder(data_dir);
    // Settled as the program settles it: the file replaced is this one.
    const qv::test::ScopedProgramPath program_path(qv::platform::executable_path());
    FileReporter reporter(data_dir + "/report.txt");
    qv::test::RecordingSleeper sleeper;  // the 2-second pause before the hand-over is skipped
    qv::update::run_update(std::string(argv[1]), "1.3", config, reporter, sleeper);
    return 1;  // only reached when the update failed
}
