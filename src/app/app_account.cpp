// TEMPORARY: replaced by the account connection.
#include "app/qv_norvane_app.hpp"
namespace qv {
void QVNorvaneApp::toggle_login() {}
void QVNorvaneApp::perform_login() {}
}  // namespace qv
