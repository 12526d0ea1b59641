// One running copy per data folder: an flock() on a file in the folder, and a Unix socket on
// which a later copy asks this one to show its window or to end.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "platform/platform.hpp"

namespace qv::platform {

namespace {

constexpr const char* LOCK_FILE_NAME = ".qv_norvane.lock";
constexpr const char* SOCKET_FILE_NAME = ".qv_norvane.sock";
constexpr const char SHOW_REQUEST[] = "show\n";
// "show <token>\n": the request with the asking start's activation token.
constexpr const char SHOW_WITH_TOKEN[] = "show ";
// Tokens are short printable strings; one longer than this is not passed on.
constexpr std::size_t TOKEN_LIMIT = 1024;

std::mutex token_mutex;
std::string pending_token;

// The token in a show request, or nothing when the line is no show request at all.
std::optional<std::string> show_request_token(const std::string& line) {
    if (line == SHOW_REQUEST) return std::string();
    const std::size_t prefix = sizeof SHOW_WITH_TOKEN - 1;
    if (line.size() < prefix + 2 || line.compare(0, prefix, SHOW_WITH_TOKEN) != 0 || line.back() != '\n')
        return std::nullopt;
    return line.substr(prefix, line.size() - prefix - 1);
}

// A token fit to travel on one line: printable ASCII without blanks.
bool token_fits(const std::string& token) {
    if (token.empty() || token.size() > TOKEN_LIMIT) return false;
    for (const char c : token)
        if (c <= ' ' || c > '~') return false;
    return true;
}
constexpr const char SHOWN_ANSWER[] = "shown\n";
constexpr const char QUIT_REQUEST[] = "quit\n";
constexpr const char QUITTING_ANSWER[] = "quitting\n";

// Where the socket of `data_dir` lives: in the folder itself when the path fits a socket
// address, else in the runtime folder (owner-only by definition) under a name made from the
// folder's path. Empty when neither is possible.
std::string socket_path_for(const std::string& data_dir) {
    const std::string inside = data_dir + "/" + SOCKET_FILE_NAME;
    if (inside.size() < sizeof(sockaddr_un::sun_path)) return inside;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/') return {};
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a: a name, not a secret
    for (const unsigned char c : data_dir) hash = (hash ^ c) * 1099511628211ull;
    char name[48];
    std::snprintf(name, sizeof name, "/qv-norvane-%016llx.sock", static_cast<unsigned long long>(hash));
    const std::string outside = std::string(runtime) + name;
    return outside.size() < sizeof(sockaddr_un::sun_path) ? outside : std::string();
}

bool fill_address(const std::string& path, sockaddr_un& address) {
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Whether the other end of a connected socket runs as this user.
bool peer_is_this_user(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
}

// Reads until a line ends, `limit` bytes or the time is up. The text read.
std::string read_line(int fd, int wait_ms, std::size_t limit = 16) {
    std::string line;
    while (line.size() < limit && (line.empty() || line.back() != '\n')) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        line += c;
    }
    return line;
}

bool write_all(int fd, const char* text) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::send(fd, text, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

class LinuxInstanceClaim final : public InstanceClaim {
public:
    LinuxInstanceClaim(int lock_fd, int listen_fd, std::string socket_path)
        : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

    ~LinuxInstanceClaim() override {
        stopping_ = true;
        if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
        if (server_.joinable()) server_.join();
        if (listen_fd_ >= 0) {
            ::close(listen_fd_);
            ::unlink(socket_path_.c_str());
        }
        ::close(lock_fd_);  // the lock goes with its last descriptor
    }
    LinuxInstanceClaim(const LinuxInstanceClaim&) = delete;
    LinuxInstanceClaim& operator=(const LinuxInstanceClaim&) = delete;

    void serve(std::function<void()> show, std::function<void()> quit) override {
        if (listen_fd_ < 0 || server_.joinable()) return;
        server_ = std::thread([this, show = std::move(show), quit = std::move(quit)] {
            while (!stopping_) {
                const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) {
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    if (stopping_) return;
                    // Out of descriptors or the like: try again a little later.
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    continue;
                }
                const std::string request =
                    peer_is_this_user(fd) ? read_line(fd, 1000, TOKEN_LIMIT + 8) : std::string();
                try {
                    if (const auto token = show_request_token(request)) {
                        if (token_fits(*token)) {
                            std::lock_guard lock(token_mutex);
                            pending_token = *token;
                        }
                        show();
                        write_all(fd, SHOWN_ANSWER);
                    } else if (request == QUIT_REQUEST) {
                        // Only for a copy still there to hear it: one that gave up waiting has
                        // told its user that this one runs on.
                        const bool heard = write_all(fd, QUITTING_ANSWER);
                        ::close(fd);
                        if (heard) quit();
                        continue;
                    }
                } catch (...) {
                }
                ::close(fd);
            }
        });
    }

private:
    int lock_fd_;
    int listen_fd_;
    std::string socket_path_;
    std::atomic<bool> stopping_{false};
    std::thread server_;
};

}  // namespace

std::unique_ptr<InstanceClaim> claim_data_folder(const std::string& data_dir) {
    const std::string lock_path = data_dir + "/" + LOCK_FILE_NAME;
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) throw std::runtime_error("cannot open " + lock_path + ": " + std::strerror(errno));
    // flock, not fcntl: a record lock would be dropped as soon as any descriptor of the file in
    // this process is closed, and is not kept by the open file description alone.
    while (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        ::close(lock_fd);
        if (error == EWOULDBLOCK) return nullptr;
        throw std::runtime_error("cannot lock " + lock_path + ": " + std::strerror(error));
    }

    // The lock is ours, so whatever socket file is there is a dead copy's: replace it. Made
    // owner-only from its first moment, and every peer is checked again on connection.
    const std::string socket_path = socket_path_for(data_dir);
    int listen_fd = -1;
    sockaddr_un address{};
    if (fill_address(socket_path, address)) {
        listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_fd >= 0) {
            ::unlink(socket_path.c_str());
            const mode_t old_mask = ::umask(0077);
            const bool bound = ::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::umask(old_mask);
            if (!bound || ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(listen_fd, 8) != 0) {
                ::close(listen_fd);
                listen_fd = -1;
            }
        }
    }
    // Without a channel the lock still keeps a second copy out; it just cannot raise us.
    return std::make_unique<LinuxInstanceClaim>(lock_fd, listen_fd, socket_path);
}

namespace {

// Sends `request` to the copy that serves `data_dir`, once it is known to run as this user, and
// reads its answer within `wait_ms`. Empty when there is no such copy or no answer.
std::string exchange(const std::string& data_dir, const char* request, int wait_ms) {
    sockaddr_un address{};
    if (!fill_address(socket_path_for(data_dir), address)) return {};
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && peer_is_this_user(fd) &&
        write_all(fd, request)) {
        answer = read_line(fd, wait_ms);
    }
    ::close(fd);
    return answer;
}

}  // namespace

std::string take_activation_token() {
    std::lock_guard lock(token_mutex);
    return std::exchange(pending_token, std::string());
}

bool ask_running_copy_to_show(const std::string& data_dir, int wait_ms) noexcept {
    try {
        const std::string token = get_env("XDG_ACTIVATION_TOKEN").value_or("");
        const std::string request =
            token_fits(token) ? std::string(SHOW_WITH_TOKEN) + token + "\n" : std::string(SHOW_REQUEST);
        return exchange(data_dir, request.c_str(), wait_ms) == SHOWN_ANSWER;
    } catch (...) {
        return false;
    }
}

QuitOutcome ask_running_copy_to_quit(const std::string& data_dir, int wait_ms) noexcept {
    try {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        if (claim_data_folder(data_dir)) return QuitOutcome::none_running;
        if (exchange(data_dir, QUIT_REQUEST, wait_ms) != QUITTING_ANSWER) return QuitOutcome::still_running;
        // Its claim goes when its process ends.
        while (std::chrono::steady_clock::now() < deadline) {
            if (claim_data_folder(data_dir)) return QuitOutcome::ended;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return QuitOutcome::still_running;
    } catch (...) {
        return QuitOutcome::still_running;
    }
}

}  // namespace qv::platform
