#pragma once

// What the end-to-end tests over real TLS need around the program: a private network and mount
// namespace in which Google's host names lead to 127.0.0.1 and the trusted roots are the
// test's own, certificate authorities made at test time, a TLS front on port 443 before the
// emulator, and the browser that goes through the consent page.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qv::e2e {

namespace fs = std::filesystem;

// The host names the program talks to, all served by one emulator behind the front.
inline const std::vector<std::string> GOOGLE_HOSTS = {"accounts.google.com", "oauth2.googleapis.com",
                                                      "www.googleapis.com"};

// Moves this process (single-threaded still) into a network and a mount namespace of its own:
// loopback up, no other interface, and mounts that no longer propagate to the machine's. ""
// when done, else why it could not be done.
std::string enter_private_network();

// Mounts `source` over `target`, seen only inside this process's mount namespace.
void bind_over(const fs::path& source, const fs::path& target);

// Writes a hosts file under `dir` that leads GOOGLE_HOSTS to 127.0.0.1 and mounts it over
// /etc/hosts.
void point_google_hosts_at_loopback(const fs::path& dir);

// A certificate authority made now, and a server certificate it signed for GOOGLE_HOSTS.
struct Authority {
    fs::path cert, key;            // the root
    fs::path leaf_cert, leaf_key;  // the server's
};
Authority make_authority(const fs::path& dir, const std::string& name);

// The name OpenSSL looks a root up by in a folder of roots: its subject hash, ".0".
std::string hash_file_name(const fs::path& cert);

// The stage of a real-TLS test, made under `dir`: Google's host names lead to the loopback,
// two authorities exist, and /etc/ssl/certs is a folder whose system bundle holds the trusted
// root alone. Under its OpenSSL hash name the folder holds the trusted root too, or, with
// `impostor_under_hash_name`, the impostor's.
struct Authorities {
    Authority trusted, impostor;
};
Authorities stage_google_over_tls(const fs::path& dir, bool impostor_under_hash_name);

// A TLS front on 127.0.0.1:443 with the authority's server certificate before the emulator at
// 127.0.0.1:`backend_port`. A client that offers h2 gets HTTP/2, each stream passed on as one
// HTTP/1.1 request; any other gets its bytes passed on as they come.
class TlsFront {
public:
    TlsFront(const Authority& authority, int backend_port);
    ~TlsFront();
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;
    // One line for each connection so far: "<server name> TLSv1.3 offered=h2,http/1.1
    // chosen=http/1.1" for an accepted handshake, "refused: <server name> <reason>" for one
    // that failed.
    std::vector<std::string> connections();
    std::size_t refused();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A program for $BROWSER that appends each address it is given to `log`, one a line.
fs::path write_browser(const fs::path& dir, const fs::path& log);

// What a person does in the browser with the consent page at `url` (https, trusting only
// `ca`): allow, then follow the redirect to the program's loopback listener. The status of the
// listener's answer, or a line saying what went wrong.
std::string allow_in_browser(const std::string& url, const fs::path& ca);

}  // namespace qv::e2e
