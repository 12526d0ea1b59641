#pragma once

// The OAuth client configuration ("credentials.json"), in Google's client-secrets format for an
// installed (desktop) application: shipped with the program, or brought by the user.

#include <string>
#include <vector>

#include "backup/oauth_token.hpp"

namespace qv::backup {

struct ClientConfig {
    std::string client_id;
    std::string client_secret;  // may be empty
    std::string auth_uri;
    std::string token_uri;
    std::vector<std::string> redirect_uris;
};

// Which folder a place of the configuration is, for the messages that name it.
enum class ClientConfigFolder {
    none,     // no folder: the file is named alone
    user,     // the user's configuration folder, named by its path (`shown`)
    program,  // the folder the program was installed in
};

// One place where the configuration may be.
struct ClientConfigPlace {
    std::string path;
    ClientConfigFolder folder = ClientConfigFolder::none;
    std::string shown;  // the user's folder as a path for display: "~/.config/qv-norvane"
};

// What is wrong with a client configuration.
enum class ClientConfigProblem {
    missing,          // no place holds a file
    unreadable,       // a file is there but could not be read
    invalid,          // not an OAuth client configuration
    insecure,         // an address that is not https (plain http only to this computer)
    web_client,       // a "Web application" client, whose redirect addresses are fixed
    service_account,  // a service-account key
    token_file,       // a saved sign-in: the program's own token file or an authorised-user file
};

// A client configuration that is missing or unusable: what is wrong, and where. what() says it
// in words for the diagnostic log; the window words the refusal itself.
class ClientConfigError : public OAuthError {
public:
    ClientConfigError(ClientConfigProblem problem, std::vector<ClientConfigPlace> places);
    ClientConfigProblem problem() const { return problem_; }
    // For `missing` every place looked in, in the order looked; otherwise the file's place (one,
    // of folder `none` when the file was parsed with no place given).
    const std::vector<ClientConfigPlace>& places() const { return places_; }

private:
    ClientConfigProblem problem_;
    std::vector<ClientConfigPlace> places_;
};

// Where the configuration is looked for, in this order: the user's own file in the per-user
// configuration folder, then the one shipped with the program (the resource folder). The first
// place that holds a file is the one used, so a user's file wins even when it is unusable.
std::vector<ClientConfigPlace> client_config_places();

// Parses {"installed": {...}}. client_id, auth_uri and token_uri are required; both addresses
// must be https:// (http:// only to a loopback host). A "web" client, a service-account key
// and a saved sign-in (a token file) are refused, each by name, with `where` the file was read
// from. Throws ClientConfigError.
ClientConfig parse_client_config(const std::string& text, const ClientConfigPlace& where = {});

// Reads and parses the first of `places` that holds a file. Throws ClientConfigError, also when
// no place holds one or the file cannot be read.
ClientConfig load_client_config(const std::vector<ClientConfigPlace>& places = client_config_places());

}  // namespace qv::backup
