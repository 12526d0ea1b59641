#pragma once

// The update's one kind of request, on the program's HTTP client: a GET that follows
// redirects, speaks https:// (plain http:// only to loopback hosts, on every hop and on every
// socket), and hands the final response's body over as it arrives.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::update {

// Every failure of an update step. what() is a description fit for the user: no address, no
// secret, nothing but what went wrong.
class UpdateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// True for https:// addresses and for http:// addresses whose host is a loopback address
// (127.0.0.0/8, ::1) or "localhost".
bool is_allowed_update_url(const std::string& url);

struct UpdateGetOptions {
    std::optional<std::chrono::milliseconds> connect_timeout;
    // Fails the request when no byte has come for this long; none waits for ever.
    std::optional<std::chrono::milliseconds> stall_timeout;
    // Fails the request when the body grows beyond this.
    std::optional<std::size_t> max_body;
};

// The final response, once its headers have come and before its body.
struct UpdateResponseHead {
    long status = 0;
    // The raw "Content-Length" value (blanks trimmed), when the response carries one.
    std::optional<std::string> content_length;
};

// Sends the GET with "User-Agent: Mozilla/5.0", up to 10 redirects. `on_head` and `on_data`
// see only the final response; either may throw, which aborts the transfer and comes back out
// of update_get unchanged. An HTTP error status (400 and above) throws UpdateError before
// on_head is called.
void update_get(const std::string& url, const UpdateGetOptions& options,
                const std::function<void(const UpdateResponseHead&)>& on_head,
                const std::function<void(std::string_view)>& on_data);

// update_get into a string, failing beyond `max_body` bytes.
std::string update_get_body(const std::string& url, UpdateGetOptions options, std::size_t max_body);

}  // namespace qv::update
