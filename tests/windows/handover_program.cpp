// The "old" side of a self-update hand-over, for the hand-over test: it does what the update
// does once the download is verified. It writes "updater.bat" into its data folder, starts it
// and ends at once. The "new" side is the update tests' marker program
// (tests/support/new_version_marker.cpp).
#include <exception>

#include "platform/platform.hpp"
#include "store/atomic_file.hpp"
#include "store/paths.hpp"
#include "update/scripts/replacement_scripts.hpp"

int main() {
    try {
        qv::settle_app_paths();
        const std::string script = qv::update::windows_updater_script(
            qv::platform::executable_path(), qv::UPDATE_DOWNLOAD_FILE, qv::APP_DATA_DIR,
            qv::platform::encode_for_command_interpreter);
        qv::write_file_atomic(qv::UPDATE_SCRIPT_FILE, script);
        qv::platform::start_replacement_script(qv::UPDATE_SCRIPT_FILE);
        qv::platform::exit_now(0);
    } catch (const std::exception&) {
        return 3;
    }
}
