#include "backup/client_config.hpp"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "platform/os_path.hpp"
#include "platform/platform.hpp"
#include "store/atomic_file.hpp"
#include "store/paths.hpp"

namespace qv::backup {

namespace {

const char* const FILE_NAME = "credentials.json";

// A file that is not a desktop client is refused as what it most likely is: the console offers
// several kinds of download, and the token file sits in a folder nearby.
[[noreturn]] void refuse(ClientConfigProblem problem, const ClientConfigPlace& where) {
    throw ClientConfigError(problem, {where});
}

// The words of the diagnostic log: the file by its path, so that support sees which file it is.
const char* log_words(ClientConfigProblem problem) {
    switch (problem) {
        case ClientConfigProblem::missing:
            break;
        case ClientConfigProblem::unreadable:
            return "could not be read";
        case ClientConfigProblem::invalid:
            return "is not an OAuth client configuration";
        case ClientConfigProblem::insecure:
            return "names an address that is neither https nor on this computer";
        case ClientConfigProblem::web_client:
            return "is a web application client, not a desktop app one";
        case ClientConfigProblem::service_account:
            return "is a service-account key, not an OAuth client";
        case ClientConfigProblem::token_file:
            return "is a saved sign-in, not an OAuth client";
    }
    return "is missing";
}

std::string log_text(ClientConfigProblem problem, const std::vector<ClientConfigPlace>& places) {
    if (problem != ClientConfigProblem::missing) {
        const std::string file =
            places.empty() || places.front().path.empty() ? FILE_NAME : places.front().path;
        return file + " " + log_words(problem);
    }
    std::string text = std::string("no ") + FILE_NAME;
    for (std::size_t i = 0; i < places.size(); ++i)
        text += (i == 0 ? " at " : i + 1 == places.size() ? " or " : ", ") + places[i].path;
    return text;
}

bool has(const nlohmann::json& doc, const char* name) {
    return doc.contains(name);
}

bool is_type(const nlohmann::json& doc, const char* type) {
    auto it = doc.find("type");
    return it != doc.end() && it->is_string() && it->get<std::string>() == type;
}

// A member that must be a string; `required` ones must also be non-empty.
bool string_member(const nlohmann::json& obj, const char* name, bool required, std::string& out) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return !required;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return !(required && out.empty());
}

}  // namespace

ClientConfigError::ClientConfigError(ClientConfigProblem problem, std::vector<ClientConfigPlace> places)
    : OAuthError(log_text(problem, places)), problem_(problem), places_(std::move(places)) {}

ClientConfig parse_client_config(const std::string& text, const ClientConfigPlace& where) {
    // Our own token file, sealed for the user, starts with this mark rather than with JSON.
    if (text.rfind("QVN1", 0) == 0) refuse(ClientConfigProblem::token_file, where);
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object()) refuse(ClientConfigProblem::invalid, where);

    auto installed = doc.find("installed");
    if (installed == doc.end() || !installed->is_object()) {
        // A web client's redirect addresses are fixed when it is registered, so Google refuses the
        // loopback address on a port of the moment that a desktop program listens on.
        if (auto web = doc.find("web"); web != doc.end() && web->is_object())
            refuse(ClientConfigProblem::web_client, where);
        if (is_type(doc, "service_account") || (has(doc, "private_key") && has(doc, "client_email")))
            refuse(ClientConfigProblem::service_account, where);
        if (is_type(doc, "authorized_user") || has(doc, "refresh_token") || has(doc, "token") ||
            has(doc, "access_token"))
            refuse(ClientConfigProblem::token_file, where);
        refuse(ClientConfigProblem::invalid, where);
    }

    const nlohmann::json& client = *installed;
    ClientConfig cfg;
    if (!string_member(client, "client_id", true, cfg.client_id) ||
        !string_member(client, "client_secret", false, cfg.client_secret) ||
        !string_member(client, "auth_uri", true, cfg.auth_uri) ||
        !string_member(client, "token_uri", true, cfg.token_uri))
        refuse(ClientConfigProblem::invalid, where);
    if (auto it = client.find("redirect_uris"); it != client.end() && it->is_array()) {
        for (const auto& u : *it)
            if (u.is_string()) cfg.redirect_uris.push_back(u.get<std::string>());
    }
    // The authorisation address is handed to the desktop's opener and the token address gets
    // the client secret: neither may be anything but a secure web address.
    if (!net::is_allowed_url(cfg.auth_uri) || !net::is_allowed_url(cfg.token_uri))
        refuse(ClientConfigProblem::insecure, where);
    return cfg;
}

std::vector<ClientConfigPlace> client_config_places() {
    std::vector<ClientConfigPlace> places;
    try {
        const std::string dir = platform::user_config_dir();
        places.push_back(
            {store::join_path(dir, FILE_NAME), ClientConfigFolder::user, platform::path_for_display(dir)});
    } catch (const std::exception&) {
        // No home folder at all: there is no per-user file to look for.
    }
    places.push_back({store::resource_path(FILE_NAME), ClientConfigFolder::program, {}});
    return places;
}

constexpr std::size_t MAX_CLIENT_CONFIG_BYTES = 1u << 20;

ClientConfig load_client_config(const std::vector<ClientConfigPlace>& places) {
    for (const auto& place : places) {
        std::error_code ec;
        if (!std::filesystem::exists(platform::os_path(place.path), ec)) continue;
        // An OAuth client file is a few hundred bytes; a larger one is not one.
        auto text = store::read_file_up_to(place.path, MAX_CLIENT_CONFIG_BYTES);
        if (!text) refuse(ClientConfigProblem::unreadable, place);
        return parse_client_config(*text, place);
    }
    throw ClientConfigError(ClientConfigProblem::missing, places);
}

}  // namespace qv::backup
