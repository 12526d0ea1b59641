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

// A client configuration that is missing or unusable. It is described at several lengths,
// longest first, each a complete message that says what to do, so that the window can show the
// fullest one its status line has room for; what() is the longest.
class ClientConfigError : public OAuthError {
public:
    explicit ClientConfigError(std::vector<std::string> forms);
    const std::vector<std::string>& forms() const { return forms_; }

private:
    std::vector<std::string> forms_;
};

// One place where the configuration may be, and how messages name its folder.
struct ClientConfigPlace {
    std::string path;
    std::string shown;  // in full: "~/.config/qv-norvane", "the program's folder"
    std::string brief;  // where room is short: "~/.config/qv-norvane", "app folder"
};

// Where the configuration is looked for, in this order: the user's own file in the per-user
// configuration folder, then the one shipped with the program (the resource folder). The first
// place that holds a file is the one used, so a user's file wins even when it is unusable.
std::vector<ClientConfigPlace> client_config_places();

// Parses {"installed": {...}}. client_id, auth_uri and token_uri are required; both addresses
// must be https:// (http:// only to a loopback host). A "web" client, a service-account key
// and a saved sign-in (a token file) are refused, each by name; the messages say which folder
// the file was read from when `where` is given. Throws ClientConfigError.
ClientConfig parse_client_config(const std::string& text, const ClientConfigPlace& where = {});

// Reads and parses the first of `places` that holds a file. Throws ClientConfigError, also when
// no place holds one or the file cannot be read.
ClientConfig load_client_config(const std::vector<ClientConfigPlace>& places = client_config_places());

}  // namespace qv::backup
