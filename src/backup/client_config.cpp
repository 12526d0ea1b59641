#include "backup/client_config.hpp"

#include <nlohmann/json.hpp>

#include "backup/http_client.hpp"
#include "backup/oauth_token.hpp"
#include "store/atomic_file.hpp"

namespace qv::backup {

namespace {

const char* const BAD_CONFIG = "credentials.json is not a valid OAuth client configuration.";

std::string string_member(const nlohmann::json& obj, const char* name, bool required) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) {
        if (required) throw OAuthError(BAD_CONFIG);
        return {};
    }
    if (!it->is_string() || (required && it->get<std::string>().empty())) throw OAuthError(BAD_CONFIG);
    return it->get<std::string>();
}

}  // namespace

ClientConfig parse_client_config(const std::string& text) {
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object()) throw OAuthError(BAD_CONFIG);
    const nlohmann::json* client = nullptr;
    for (const char* kind : {"installed", "web"}) {
        auto it = doc.find(kind);
        if (it != doc.end() && it->is_object()) {
            client = &*it;
            break;
        }
    }
    if (!client) throw OAuthError(BAD_CONFIG);

    ClientConfig cfg;
    cfg.client_id = string_member(*client, "client_id", true);
    cfg.client_secret = string_member(*client, "client_secret", false);
    cfg.auth_uri = string_member(*client, "auth_uri", true);
    cfg.token_uri = string_member(*client, "token_uri", true);
    if (auto it = client->find("redirect_uris"); it != client->end() && it->is_array()) {
        for (const auto& u : *it)
            if (u.is_string()) cfg.redirect_uris.push_back(u.get<std::string>());
    }
    // The authorisation address is handed to the desktop's opener and the token address gets
    // the client secret: neither may be anything but a secure web address.
    if (!is_allowed_url(cfg.auth_uri) || !is_allowed_url(cfg.token_uri))
        throw OAuthError("credentials.json names an address that is not secure (https).");
    return cfg;
}

ClientConfig load_client_config(const std::string& path) {
    auto text = read_whole_file(path);
    if (!text) throw OAuthError("credentials.json could not be read.");
    return parse_client_config(*text);
}

}  // namespace qv::backup
