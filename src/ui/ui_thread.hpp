#pragma once

#include <functional>

class QObject;

namespace qv::ui {

// Runs `fn` on the UI thread soon, after the calls posted before it; returns at once.
// Safe to call from any thread.
void post(std::function<void()> fn);

// Runs `fn` on the UI thread and returns once it has been carried out. Called on the UI
// thread itself it runs `fn` directly (a blocking queued call from there would deadlock).
void post_and_wait(std::function<void()> fn);

// True when called on the UI thread.
bool on_ui_thread();

}  // namespace qv::ui
