#include "update/update_config.hpp"

#include "platform/platform.hpp"

#ifndef QV_VERSION_CHECK_URL
#define QV_VERSION_CHECK_URL ""
#endif
#ifndef QV_SELF_UPDATE
#define QV_SELF_UPDATE 1
#endif
#ifndef QV_APP_VERSION
#define QV_APP_VERSION "1.2"
#endif

namespace qv::update {

const char* const APP_VERSION = QV_APP_VERSION;
const bool SELF_UPDATE = QV_SELF_UPDATE != 0;

UpdateConfig build_update_config() {
    UpdateConfig c;
    c.app_version = APP_VERSION;
    c.version_check_url = QV_VERSION_CHECK_URL;
    if (auto env = platform::get_env(VERSION_CHECK_URL_ENV); env && !env->empty()) c.version_check_url = *env;
    c.public_key_pem = RELEASE_PUBLIC_KEY;
    c.self_update = SELF_UPDATE;
    c.start_script = [](const std::string& path) { platform::start_replacement_script(path); };
    c.exit_process = [](int code) { platform::exit_now(code); };
    return c;
}

}  // namespace qv::update
