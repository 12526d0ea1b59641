#pragma once

// A TCP proxy on 127.0.0.1 in front of a local server that holds every byte, each way, for half
// a round trip before passing it on: a request and its answer then cost one round trip more, as
// over a real line, however fast the loopback is. It counts the HTTP/1.1 requests that went
// through (heads with a Content-Length body or none), so a measurement can check that every
// request the server saw was delayed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class LatencyProxy {
public:
    // Listens at once; connections go to the server once forward_to() has named its port, so the
    // server can be started with the proxy's address to hand out.
    explicit LatencyProxy(std::chrono::milliseconds rtt);
    ~LatencyProxy();
    LatencyProxy(const LatencyProxy&) = delete;
    LatencyProxy& operator=(const LatencyProxy&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::chrono::milliseconds rtt() const { return rtt_; }
    // Requests that went through, each of them held.
    std::uint64_t requests() const { return requests_.load(); }
    void forward_to(int port) { target_port_ = port; }

    struct Connection;

private:
    void accept_loop();

    std::atomic<int> target_port_{0};
    std::chrono::milliseconds rtt_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> requests_{0};
    std::mutex mu_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::thread acceptor_;
};
