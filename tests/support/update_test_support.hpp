#pragma once

// What the tests of the update share (its own, the window's prompt, the end-to-end runs):
// loopback servers of their own, an Ed25519 key pair made at run time, and a recorder of what an
// update reports.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "control/update_status.hpp"
#include "platform/clock.hpp"
#include "platform/platform.hpp"
#include "support/loopback_server.hpp"
#include "support/recording_sleeper.hpp"
#include "update/release_statement.hpp"
#include "update/update_download.hpp"

namespace qv::test {

// A loopback server (LoopbackServer) whose routes may be added at any time, also while requests
// are being served: httplib's own route lists may only be filled before it listens, so the
// server has one catch-all route, set before listening, that looks the path up in a table of
// its own under a lock. That lock also orders the route against a client in another process
// (the programs the end-to-end tests start), which nothing in this process would otherwise
// order.
class UpdateTestServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    UpdateTestServer()
        : server_([this](httplib::Server& s) {
              s.Get(".*",
                    [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); });
          }) {
        wait_until_answering();
    }
    UpdateTestServer(const UpdateTestServer&) = delete;
    UpdateTestServer& operator=(const UpdateTestServer&) = delete;

    // Answers GET `path` (the path alone, without the query) with `handler` from now on.
    void get(const std::string& path, Handler handler) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::make_shared<const Handler>(std::move(handler));
    }
    int port() const { return server_.port(); }
    std::string url(const std::string& path) const { return server_.url(path); }

    // For a stalling handler: blocks until the server is being stopped.
    void hold_until_stopped() { server_.hold_until_stopped(); }

private:
    static constexpr const char* READY_PATH = "/.update-test-server-ready";

    void dispatch(const httplib::Request& req, httplib::Response& res) {
        std::shared_ptr<const Handler> handler;
        {
            std::lock_guard lock(mutex_);
            if (req.path == READY_PATH) {
                answered_ = true;
                return;
            }
            if (const auto it = routes_.find(req.path); it != routes_.end()) handler = it->second;
        }
        if (!handler) {
            res.status = 404;
            return;
        }
        (*handler)(req, res);  // unlocked: a handler may stall until the server stops
    }

    // One request answered before the tests' own, so the server is known to answer. It also
    // orders httplib's set-up on its first request line (a table built on first use) before
    // every later request: another worker reads that table past a guard check inside the
    // library, where ThreadSanitizer cannot see it, so a test whose first request stalls while
    // a second one is served would otherwise show a race that is none. Here the worker sets
    // `answered_` under the lock after that set-up, and this thread takes the lock after it,
    // before any client of the tests connects.
    void wait_until_answering() {
        httplib::Client client("127.0.0.1", port());
        client.set_connection_timeout(std::chrono::seconds(10));
        client.set_read_timeout(std::chrono::seconds(10));
        const auto answer = client.Get(READY_PATH);
        std::lock_guard lock(mutex_);
        if (!answer || answer->status != 200 || !answered_)
            throw std::runtime_error("test server does not answer");
    }

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const Handler>> routes_;
    bool answered_ = false;
    // Last: it serves from the moment it is made, and stops before the table above goes.
    LoopbackServer server_;
};

// Answers every connection on 127.0.0.1 with the same bytes, whatever was asked, then closes
// it: for answers no well-behaved server library sends (a malformed "Content-Length").
class RawResponseServer {
public:
    explicit RawResponseServer(std::string response) : response_(std::move(response)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("raw test server cannot listen");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawResponseServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    RawResponseServer(const RawResponseServer&) = delete;
    RawResponseServer& operator=(const RawResponseServer&) = delete;

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    void serve() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            // Read the request head before answering, so the client never sees a reset.
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 2000) <= 0) break;
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            (void)!::send(c, response_.data(), response_.size(), MSG_NOSIGNAL);
            ::shutdown(c, SHUT_WR);
            ::close(c);
        }
    }

    std::string response_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// An Ed25519 key pair that exists only for the test run.
class TestSigningKey {
public:
    TestSigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
        if (!key_) throw std::runtime_error("cannot make a test key");
    }
    // The private key kept in the PEM file at `private_pem_file` (a key made for a build folder).
    explicit TestSigningKey(const std::string& private_pem_file) : key_(nullptr, EVP_PKEY_free) {
        std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(private_pem_file.c_str(), "r"),
                                                        &std::fclose);
        if (f) key_.reset(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
        if (!key_) throw std::runtime_error("no signing key in " + private_pem_file);
    }
    std::string public_pem() const {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        PEM_write_bio_PUBKEY(bio.get(), key_.get());
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(n));
    }
    std::string sign(const std::string& message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        std::size_t len = 0;
        const auto* msg = reinterpret_cast<const unsigned char*>(message.data());
        if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
            EVP_DigestSign(ctx.get(), nullptr, &len, msg, message.size()) != 1)
            throw std::runtime_error("cannot sign");
        std::string sig(len, '\0');
        if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, msg,
                           message.size()) != 1)
            throw std::runtime_error("cannot sign");
        sig.resize(len);
        return sig;
    }

    // A release of `file` as it is published: the signed statement (<url>.release) and its
    // signature (<url>.sig); by default one for the build these tests run on.
    struct Release {
        std::string statement;
        std::string signature;
    };
    Release release(const std::string& file, const std::string& version = "1.3",
                    const std::string& program = update::RELEASE_PROGRAM_NAME,
                    const std::string& platform_name = platform::release_platform()) const {
        update::Sha512 hash;
        hash.add(file);
        Release r;
        r.statement = update::release_statement_text({program, platform_name, version, hash.hex()});
        r.signature = sign(r.statement);
        return r;
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// Every report of an update, in order, as the window shows it, one line each: "ui 33
// Downloading... (33%) #0d6efd", "error Update error:\n...", "reset".
class RecordingUpdateReporter final : public update::UpdateReporter, control::UpdateView {
public:
    void report(const update::UpdateEvent& event) override { control::show_update_event(event, *this); }
    void update_ui(int pct, const std::string& text, const std::string& color) override {
        add("ui " + std::to_string(pct) + " " + text + " " + color);
    }
    void update_error(const std::string& text) override { add("error " + text); }
    void reset_buttons_if_idle() override { add("reset"); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    void add(std::string s) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(s));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace qv::test
