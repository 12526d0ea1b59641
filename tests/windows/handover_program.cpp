// The two sides of a self-update hand-over, for the hand-over test. The "old" program does
// what the update does once the download is verified: it writes "updater.bat" into its data
// folder, starts it and ends at once. The "new" program, started by that script, leaves a
// marker in the data folder naming the path it runs from.
#include <exception>

#include "platform/platform.hpp"
#include "store/atomic_file.hpp"
#include "store/paths.hpp"
#ifdef QV_HANDOVER_ROLE_OLD
#include "update/scripts/replacement_scripts.hpp"
#endif

int main() {
    try {
        qv::settle_app_paths();
#ifdef QV_HANDOVER_ROLE_OLD
        const std::string script = qv::update::windows_updater_script(
            qv::platform::executable_path(), qv::UPDATE_DOWNLOAD_FILE, qv::APP_DATA_DIR,
            qv::platform::encode_for_command_interpreter);
        qv::write_file_atomic(qv::UPDATE_SCRIPT_FILE, script);
        qv::platform::start_replacement_script(qv::UPDATE_SCRIPT_FILE);
        qv::platform::exit_now(0);
#else
        qv::write_file_atomic(qv::join_path(qv::APP_DATA_DIR, "new_version_started.txt"),
                              qv::platform::executable_path());
        return 0;
#endif
    } catch (const std::exception&) {
        return 3;
    }
}
