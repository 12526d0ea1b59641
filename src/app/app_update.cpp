// TEMPORARY: replaced by the update check and the update download.
#include "app/qv_norvane_app.hpp"
namespace qv {
void QVNorvaneApp::check_for_updates() {}
void QVNorvaneApp::prompt_update(const std::string&, const std::optional<std::string>&) {}
void QVNorvaneApp::perform_update(const std::optional<std::string>&) {}
}  // namespace qv
