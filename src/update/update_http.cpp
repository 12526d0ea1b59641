#include "update/update_http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <mutex>

#include "platform/web_address.hpp"

namespace qv::update {

namespace {

constexpr int MAX_REDIRECTS = 10;

struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct EasyFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiFree {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(u, part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

std::string trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return std::string(s);
}

void ensure_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One hop of a request: the state its callbacks share.
struct Hop {
    const std::function<void(const UpdateResponseHead&)>* on_head = nullptr;
    const std::function<void(std::string_view)>* on_data = nullptr;
    std::optional<std::size_t> max_body;

    long status = 0;
    std::optional<std::string> content_length;
    bool headers_done = false;
    bool final_response = false;  // not a redirect: its body goes to on_data
    std::size_t body_bytes = 0;
    std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
    std::exception_ptr error;
};

void fail_hop(Hop& hop, std::exception_ptr e) {
    if (!hop.error) hop.error = std::move(e);
}

size_t header_cb(char* data, size_t size, size_t count, void* user) {
    auto& hop = *static_cast<Hop*>(user);
    const size_t n = size * count;
    hop.last_byte = std::chrono::steady_clock::now();
    std::string_view line(data, n);
    try {
        if (line.rfind("HTTP/", 0) == 0) {
            // A new status line: an interim 1xx answer may have come before it.
            hop.status = 0;
            hop.content_length.reset();
            hop.headers_done = false;
            auto space = line.find(' ');
            if (space != std::string_view::npos)
                hop.status = std::atol(std::string(line.substr(space + 1, 3)).c_str());
            return n;
        }
        const std::string text = trim(line);
        if (text.empty()) {
            if (hop.status >= 100 && hop.status < 200) return n;
            hop.headers_done = true;
            if (hop.status >= 300 && hop.status < 400) return n;  // a redirect: followed by the caller
            if (hop.status >= 400 || hop.status < 200)
                throw UpdateError("The server answered with status " + std::to_string(hop.status) + ".");
            hop.final_response = true;
            (*hop.on_head)(UpdateResponseHead{hop.status, hop.content_length});
            return n;
        }
        auto colon = text.find(':');
        if (colon != std::string::npos && lower(text.substr(0, colon)) == "content-length")
            hop.content_length = trim(std::string_view(text).substr(colon + 1));
        return n;
    } catch (...) {
        fail_hop(hop, std::current_exception());
        return 0;
    }
}

size_t write_cb(char* data, size_t size, size_t count, void* user) {
    auto& hop = *static_cast<Hop*>(user);
    const size_t n = size * count;
    hop.last_byte = std::chrono::steady_clock::now();
    if (!hop.final_response) return n;  // a redirect's body
    try {
        hop.body_bytes += n;
        if (hop.max_body && hop.body_bytes > *hop.max_body)
            throw UpdateError("The server's answer is too large.");
        (*hop.on_data)(std::string_view(data, n));
        return n;
    } catch (...) {
        fail_hop(hop, std::current_exception());
        return 0;
    }
}

// Runs one transfer, watching for a stall between bytes.
CURLcode run_transfer(CURL* easy, Hop& hop, const UpdateGetOptions& options) {
    std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
    if (!multi) throw UpdateError("The network could not be used.");
    curl_multi_add_handle(multi.get(), easy);
    const int poll_ms =
        options.stall_timeout
            ? static_cast<int>(std::clamp<long long>(options.stall_timeout->count() / 10, 1, 100))
            : 1000;
    int running = 1;
    CURLcode result = CURLE_OK;
    bool stalled = false;
    while (running) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (!running) break;
        if (options.stall_timeout &&
            std::chrono::steady_clock::now() - hop.last_byte > *options.stall_timeout) {
            stalled = true;
            break;
        }
        curl_multi_poll(multi.get(), nullptr, 0, poll_ms, nullptr);
    }
    if (!stalled && result == CURLE_OK) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
            if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
    }
    curl_multi_remove_handle(multi.get(), easy);
    if (stalled) throw UpdateError("The server stopped answering.");
    return result;
}

}  // namespace

bool is_allowed_update_url(const std::string& url) {
    std::unique_ptr<CURLU, UrlFree> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    const auto scheme = url_part(u.get(), CURLUPART_SCHEME);
    const auto host = url_part(u.get(), CURLUPART_HOST);
    return scheme && host && platform::is_allowed_web_address(*scheme, *host);
}

void update_get(const std::string& start_url, const UpdateGetOptions& options,
                const std::function<void(const UpdateResponseHead&)>& on_head,
                const std::function<void(std::string_view)>& on_data) {
    ensure_curl();
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    if (!easy) throw UpdateError("The network could not be used.");

    std::string url = start_url;
    for (int hop_no = 0;; ++hop_no) {
        if (hop_no > MAX_REDIRECTS) throw UpdateError("The server redirected too many times.");
        if (!is_allowed_update_url(url))
            throw UpdateError(hop_no == 0
                                  ? "The address is not a secure (https) address."
                                  : "The server redirected to an address that is not secure (https).");
        Hop hop;
        hop.on_head = &on_head;
        hop.on_data = &on_data;
        hop.max_body = options.max_body;

        CURL* c = easy.get();
        curl_easy_reset(c);
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_USERAGENT, "Mozilla/5.0");
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, so every hop is checked
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        // Behind a proxy an https:// address goes through a CONNECT tunnel, whose own "200" and
        // headers would otherwise reach header_cb first and be taken for the download's answer.
        curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_cb);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
        if (options.connect_timeout)
            curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                             static_cast<long>(options.connect_timeout->count()));

        const CURLcode rc = run_transfer(c, hop, options);
        if (hop.error) std::rethrow_exception(hop.error);
        if (rc != CURLE_OK) {
            if (rc == CURLE_PARTIAL_FILE) throw UpdateError("The download ended before it was complete.");
            if (rc == CURLE_OPERATION_TIMEDOUT) throw UpdateError("The server did not answer in time.");
            throw UpdateError(std::string("The connection failed: ") + curl_easy_strerror(rc) + ".");
        }
        if (hop.final_response) return;
        if (hop.status >= 300 && hop.status < 400) {
            char* next = nullptr;
            if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || !next)
                throw UpdateError("The server redirected without saying where.");
            url = next;
            continue;
        }
        throw UpdateError("The server's answer was incomplete.");
    }
}

std::string update_get_body(const std::string& url, UpdateGetOptions options, std::size_t max_body) {
    options.max_body = max_body;
    std::string body;
    update_get(
        url, options, [](const UpdateResponseHead&) {}, [&](std::string_view d) { body.append(d); });
    return body;
}

}  // namespace qv::update
