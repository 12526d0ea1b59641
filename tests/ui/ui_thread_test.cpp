#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <atomic>
#include <thread>
#include <vector>

#include "ui/ui_thread.hpp"

namespace {

// Runs the event loop until `done` or a generous bound; tests never wait on it in practice.
void pump_until(const std::atomic<bool>& done) {
    QElapsedTimer t;
    t.start();
    while (!done && t.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

TEST(UiThread, PostAndWaitOnTheUiThreadRunsAtOnce) {
    ASSERT_TRUE(qv::ui::on_ui_thread());
    bool ran = false;
    qv::ui::post_and_wait([&] { ran = true; });  // would deadlock if it queued
    EXPECT_TRUE(ran);
}

TEST(UiThread, PostsFromAWorkerRunOnTheUiThreadInOrderAndWaitWhenAsked) {
    std::vector<int> order;
    std::atomic<bool> waited_until_done{false};
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        EXPECT_FALSE(qv::ui::on_ui_thread());
        for (int i = 0; i < 5; ++i) {
            qv::ui::post([&order, i] {
                EXPECT_TRUE(qv::ui::on_ui_thread());
                order.push_back(i);
            });
        }
        bool last_ran = false;
        qv::ui::post_and_wait([&] { last_ran = true; });
        waited_until_done = last_ran;  // post_and_wait returned only after the call was made
        finished = true;
    });
    pump_until(finished);
    worker.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(waited_until_done);
}

}  // namespace
