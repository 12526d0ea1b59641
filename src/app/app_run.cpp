// TEMPORARY: replaced by run control, the run worker and the scheduler.
#include "app/qv_norvane_app.hpp"
namespace qv {
void QVNorvaneApp::start_thread() {}
void QVNorvaneApp::pause_sync() {}
void QVNorvaneApp::resume_sync() {}
void QVNorvaneApp::reset_buttons() {}
void QVNorvaneApp::run_sync() {}
void QVNorvaneApp::auto_sync_loop() {}
}  // namespace qv
