#pragma once

// httplib on 127.0.0.1, a port of the system's choosing, for tests that need a server of their
// own. It stops with the object, and by itself after a minute at the latest so a stuck test
// cannot leave it listening.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace qv::test {

class LoopbackServer {
public:
    // `set_up` gives the server its routes and options. It runs before the server listens:
    // httplib's route lists may only be filled then (its workers read them unlocked).
    explicit LoopbackServer(const std::function<void(httplib::Server&)>& set_up) {
        set_up(server_);
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("test server cannot listen");
        thread_ = std::thread([this] {
            server_.listen_after_bind();
            listen_ended_ = true;
        });
        // A server that is not running yet cannot be stopped: its loop would start afterwards
        // and never end.
        while (!server_.is_running() && !listen_ended_)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        watchdog_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            cv_.wait_for(lock, std::chrono::seconds(60), [this] { return stopping_; });
            released_ = true;
            cv_.notify_all();
            lock.unlock();
            server_.stop();
        });
        if (listen_ended_) {
            shut_down();
            throw std::runtime_error("test server does not listen");
        }
    }
    ~LoopbackServer() { shut_down(); }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    // For a stalling handler: blocks until the server is being stopped.
    void hold_until_stopped() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return released_; });
    }

private:
    void shut_down() {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
        }
        cv_.notify_all();
        // The watchdog stops the server, once, and releases the stalled handlers first.
        watchdog_.join();
        thread_.join();
    }

    httplib::Server server_;
    int port_ = 0;
    std::atomic<bool> listen_ended_{false};
    std::thread thread_;
    std::thread watchdog_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    bool released_ = false;
};

}  // namespace qv::test
