// OAuth 2.0 for installed applications: the authorisation endpoint (with its consent page) and
// the token endpoint, with Google's answers and error shapes.

#include "google_emulator/emulator_internal.hpp"

#include <openssl/sha.h>

#include <sstream>

namespace qv::emu {
namespace {

// Parses an application/x-www-form-urlencoded body the way httplib parses a query.
httplib::Params parse_form(const std::string& body) {
    httplib::Params p;
    httplib::detail::parse_query_text(body, p);
    return p;
}

std::string base64_decode(const std::string& in) {
    std::string out;
    unsigned val = 0;
    int bits = -8;
    for (unsigned char c : in) {
        int d;
        if (c >= 'A' && c <= 'Z')
            d = c - 'A';
        else if (c >= 'a' && c <= 'z')
            d = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            d = c - '0' + 52;
        else if (c == '+' || c == '-')
            d = 62;
        else if (c == '/' || c == '_')
            d = 63;
        else
            break;
        val = (val << 6) | static_cast<unsigned>(d);
        bits += 6;
        if (bits >= 0) {
            out += static_cast<char>((val >> bits) & 0xFF);
            bits -= 8;
        }
    }
    return out;
}

std::string param(const httplib::Params& p, const std::string& key) {
    auto it = p.find(key);
    return it == p.end() ? std::string() : it->second;
}

// Installed applications redirect to a loopback address of their own, any port.
bool loopback_redirect(const std::string& uri) {
    const std::string scheme = "http://";
    if (uri.rfind(scheme, 0) != 0) return false;
    std::string rest = uri.substr(scheme.size());
    std::string host;
    if (rest.rfind("[::1]", 0) == 0) {
        host = "[::1]";
    } else {
        auto end = rest.find_first_of(":/?#");
        host = rest.substr(0, end);
    }
    if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") return false;
    std::string after = rest.substr(host.size());
    if (!after.empty() && after[0] == ':') {
        std::size_t i = 1;
        while (i < after.size() && std::isdigit(static_cast<unsigned char>(after[i]))) ++i;
        if (i == 1 || i > 6) return false;
        long port = std::stol(after.substr(1, i - 1));
        if (port < 1 || port > 65535) return false;
        after = after.substr(i);
    }
    return after.empty() || after[0] == '/' || after[0] == '?';
}

std::string with_query(const std::string& uri, const std::string& query) {
    auto hash = uri.find('#');
    std::string base = hash == std::string::npos ? uri : uri.substr(0, hash);
    return base + (base.find('?') == std::string::npos ? "?" : "&") + query;
}

Reply error_page(int status, const std::string& title, const std::string& detail) {
    Reply r;
    r.status = status;
    r.content_type = "text/html; charset=utf-8";
    r.body = "<!doctype html><html><head><title>" + html_escape(title) + "</title></head><body><h1>" +
             html_escape(title) + "</h1><p>" + html_escape(detail) + "</p></body></html>";
    return r;
}

Reply redirect(const std::string& to) {
    Reply r;
    r.status = 302;
    r.content_type = "text/html; charset=utf-8";
    r.headers.emplace("Location", to);
    r.body = "<html><body>Moved <a href=\"" + html_escape(to) + "\">here</a>.</body></html>";
    return r;
}

std::string code_redirect(const PendingConsent& pc, const std::string& code) {
    std::string q = "code=" + url_encode(code);
    if (!pc.state.empty()) q = "state=" + url_encode(pc.state) + "&" + q;
    q += "&scope=" + url_encode(pc.code.scope);
    return with_query(pc.redirect_uri, q);
}

std::string s256(const std::string& verifier) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
    return base64url(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// RFC 7636: 43 to 128 characters of [A-Z a-z 0-9 - . _ ~].
bool valid_verifier(const std::string& v) {
    if (v.size() < 43 || v.size() > 128) return false;
    for (unsigned char c : v)
        if (!std::isalnum(c) && c != '-' && c != '.' && c != '_' && c != '~') return false;
    return true;
}

bool known_scope(const std::string& s) {
    return s.rfind("https://www.googleapis.com/auth/", 0) == 0 || s == "openid" || s == "email" ||
           s == "profile";
}

}  // namespace

Reply GoogleEmulator::Impl::oauth_authorize(const httplib::Request& req, const std::string& body) {
    // The consent page's answer.
    if (req.path == "/o/oauth2/approve") {
        if (req.method != "POST") return error_page(405, "Method not allowed", "");
        auto form = parse_form(body);
        std::lock_guard lk(mu);
        auto it = consents.find(param(form, "consent"));
        if (it == consents.end())
            return error_page(400, "Error 400: invalid_request", "This consent has expired.");
        PendingConsent pc = it->second;
        consents.erase(it);
        if (param(form, "decision") != "allow") {
            std::string q = "error=access_denied";
            if (!pc.state.empty()) q += "&state=" + url_encode(pc.state);
            return redirect(with_query(pc.redirect_uri, q));
        }
        std::string code = "4/emu-" + random_hex(20);
        codes[code] = pc.code;
        return redirect(code_redirect(pc, code));
    }
    if (req.method != "GET") return error_page(405, "Method not allowed", "");

    auto p = [&](const char* k) { return req.has_param(k) ? req.get_param_value(k) : std::string(); };
    const std::string client_id = p("client_id");
    const std::string redirect_uri = p("redirect_uri");
    // Errors about the client or the redirect address must not redirect: the address is not
    // trusted yet, so Google shows its own page.
    if (client_id.empty())
        return error_page(400, "Error 400: invalid_request", "Missing required parameter: client_id");
    if (client_id != opts.client_id)
        return error_page(401, "Error 401: invalid_client", "The OAuth client was not found.");
    if (redirect_uri.empty())
        return error_page(400, "Error 400: invalid_request", "Missing required parameter: redirect_uri");
    if (!loopback_redirect(redirect_uri))
        return error_page(400, "Error 400: redirect_uri_mismatch",
                          "The redirect URI in the request, " + redirect_uri +
                              ", does not match the ones authorized for the OAuth client.");
    if (p("response_type") != "code")
        return error_page(400, "Error 400: invalid_request", "Invalid response_type: " + p("response_type"));
    std::string scope = p("scope");
    if (scope.empty())
        return error_page(400, "Error 400: invalid_request", "Missing required parameter: scope");
    {
        std::istringstream ss(scope);
        std::string s;
        while (ss >> s)
            if (!known_scope(s))
                return error_page(400, "Error 400: invalid_scope", "Some requested scopes were invalid.");
    }
    std::string challenge = p("code_challenge");
    std::string method = p("code_challenge_method");
    if (!challenge.empty() && method.empty()) method = "plain";
    if (!method.empty() && method != "S256" && method != "plain")
        return error_page(400, "Error 400: invalid_request", "Invalid code_challenge_method");
    if (!method.empty() && challenge.empty())
        return error_page(400, "Error 400: invalid_request", "Missing code_challenge");

    PendingConsent pc;
    pc.redirect_uri = redirect_uri;
    pc.state = p("state");
    pc.code.client_id = client_id;
    pc.code.redirect_uri = redirect_uri;
    pc.code.scope = scope;
    if (opts.withhold_drive_scope) {
        std::istringstream asked(scope);
        std::string granted;
        for (std::string one; asked >> one;)
            if (one.find("/auth/drive") == std::string::npos) granted += (granted.empty() ? "" : " ") + one;
        pc.code.scope = granted;
    }
    pc.code.code_challenge = challenge;
    pc.code.code_challenge_method = challenge.empty() ? "" : method;
    pc.code.offline = p("access_type") != "online";
    pc.code.expiry = std::chrono::system_clock::now() + std::chrono::minutes(10);

    std::lock_guard lk(mu);
    pc.code.account = consent_account;
    if (opts.auto_approve) {
        std::string code = "4/emu-" + random_hex(20);
        codes[code] = pc.code;
        return redirect(code_redirect(pc, code));
    }
    std::string id = random_hex(16);
    consents[id] = pc;
    Reply r;
    r.content_type = "text/html; charset=utf-8";
    r.body =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Sign in - Google emulator</title></head>"
        "<body style=\"font-family:sans-serif;max-width:32em;margin:3em auto\">"
        "<h1>Google emulator</h1><p>An application wants to access the Google Account <b>" +
        html_escape(pc.code.account) + "</b>.</p><p>It asks for:</p><ul>";
    std::istringstream ss(scope);
    for (std::string s; ss >> s;) r.body += "<li>" + html_escape(s) + "</li>";
    r.body +=
        "</ul><form method=\"post\" action=\"/o/oauth2/approve\">"
        "<input type=\"hidden\" name=\"consent\" value=\"" +
        id +
        "\">"
        "<button name=\"decision\" value=\"deny\">Deny</button> "
        "<button name=\"decision\" value=\"allow\">Allow</button></form></body></html>";
    return r;
}

Reply GoogleEmulator::Impl::oauth_token(const httplib::Request& req, const std::string& body) {
    auto form = parse_form(body);
    std::string client_id = param(form, "client_id");
    std::string client_secret = param(form, "client_secret");
    // Google also takes the client's credentials as HTTP Basic authentication.
    std::string auth = req.get_header_value("Authorization");
    if (auth.rfind("Basic ", 0) == 0) {
        std::string decoded = base64_decode(auth.substr(6));
        auto colon = decoded.find(':');
        if (colon != std::string::npos) {
            client_id = httplib::detail::decode_url(decoded.substr(0, colon), true);
            client_secret = httplib::detail::decode_url(decoded.substr(colon + 1), true);
        }
    }
    const std::string grant_type = param(form, "grant_type");
    if (grant_type.empty()) return oauth_error(400, "unsupported_grant_type", "Invalid grant_type: ");
    if (grant_type != "authorization_code" && grant_type != "refresh_token")
        return oauth_error(400, "unsupported_grant_type", "Invalid grant_type: " + grant_type);
    if (client_id.empty())
        return oauth_error(400, "invalid_request", "Could not determine client ID from request.");
    if (client_id != opts.client_id)
        return oauth_error(401, "invalid_client", "The OAuth client was not found.");
    if (client_secret != opts.client_secret) return oauth_error(401, "invalid_client", "Unauthorized");

    auto expires_in = [&](const IssuedTokens& t) {
        auto s = std::chrono::duration_cast<std::chrono::seconds>(t.expiry - std::chrono::system_clock::now())
                     .count();
        return std::max<long long>(0, s);
    };
    Reply r;
    r.headers.emplace("Cache-Control", "no-cache, no-store, max-age=0, must-revalidate");
    std::lock_guard lk(mu);
    if (grant_type == "authorization_code") {
        std::string code = param(form, "code");
        if (code.empty()) return oauth_error(400, "invalid_request", "Missing required parameter: code");
        auto it = codes.find(code);
        if (it == codes.end()) return oauth_error(400, "invalid_grant", "Malformed auth code.");
        AuthCode& c = it->second;
        if (c.used || c.expiry < std::chrono::system_clock::now() || c.client_id != client_id)
            return oauth_error(400, "invalid_grant", "Bad Request");
        if (param(form, "redirect_uri") != c.redirect_uri)
            return oauth_error(400, "redirect_uri_mismatch", "Bad Request");
        if (!c.code_challenge.empty()) {
            std::string verifier = param(form, "code_verifier");
            if (verifier.empty()) return oauth_error(400, "invalid_grant", "Missing code verifier.");
            std::string expect = c.code_challenge_method == "S256" ? s256(verifier) : verifier;
            if (!valid_verifier(verifier) || expect != c.code_challenge)
                return oauth_error(400, "invalid_grant", "Invalid code verifier.");
        }
        // One-time, also when the exchange fails from here on.
        c.used = true;
        IssuedTokens t = mint_locked(c.account, client_id, c.scope, c.offline, std::nullopt);
        json j = {{"access_token", t.access_token}, {"expires_in", expires_in(t)}};
        if (!t.refresh_token.empty()) j["refresh_token"] = t.refresh_token;
        j["scope"] = c.scope;
        j["token_type"] = "Bearer";
        r.body = j.dump(2);
        return r;
    }
    std::string refresh = param(form, "refresh_token");
    if (refresh.empty())
        return oauth_error(400, "invalid_request", "Missing required parameter: refresh_token");
    auto g = grants.find(refresh);
    if (g == grants.end() || g->second.revoked || g->second.client_id != client_id)
        return oauth_error(400, "invalid_grant", "Token has been expired or revoked.");
    Grant grant = g->second;
    IssuedTokens t = mint_locked(grant.account, client_id, grant.scope, false, std::nullopt, refresh);
    json j = {{"access_token", t.access_token},
              {"expires_in", expires_in(t)},
              {"scope", grant.scope},
              {"token_type", "Bearer"}};
    r.body = j.dump(2);
    return r;
}

// Google's revocation endpoint: a refresh token, or an access token (which ends its grant too).
Reply GoogleEmulator::Impl::oauth_revoke(const std::string& body) {
    auto form = parse_form(body);
    const std::string token = param(form, "token");
    std::lock_guard lk(mu);
    std::string refresh;
    if (grants.count(token)) {
        refresh = token;
    } else if (auto a = access_tokens.find(token); a != access_tokens.end()) {
        refresh = a->second.refresh_token;
        if (refresh.empty()) access_tokens.erase(a);
    } else {
        return oauth_error(400, "invalid_token", "Token expired or revoked");
    }
    if (!refresh.empty()) {
        grants[refresh].revoked = true;
        for (auto it = access_tokens.begin(); it != access_tokens.end();)
            it = it->second.refresh_token == refresh ? access_tokens.erase(it) : std::next(it);
    }
    Reply r;
    r.body = "{}";
    return r;
}

}  // namespace qv::emu
