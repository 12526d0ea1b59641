// The OAuth client configuration: Google's desktop-client format, the files that people mistake
// for it, and where it is looked for.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "backup/client_config.hpp"
#include "backup/credentials.hpp"
#include "backup/oauth_token.hpp"
#include "backup/token_file.hpp"
#include "control/client_config_refusal.hpp"
#include "support/scoped_program_path.hpp"
#include "support/test_support.hpp"

using namespace qv::backup;

namespace {

namespace fs = std::filesystem;
using qv::test::ScopedCwd;
using qv::test::ScopedEnv;
using qv::test::TempDir;

const char* const GUIDE_SECTION = " (see User Guide: Connecting a Google account)";

// The refusal as the window words it, checked to name the place it was given.
std::vector<std::string> forms_of(const std::string& text, const ClientConfigPlace& where = {},
                                  ClientConfigProblem* problem = nullptr) {
    try {
        parse_client_config(text, where);
    } catch (const ClientConfigError& e) {
        EXPECT_EQ(e.places().size(), 1u);
        EXPECT_EQ(e.places().empty() ? "(none)" : e.places().front().path, where.path);
        if (problem) *problem = e.problem();
        return qv::control::client_config_refusal(e);
    }
    ADD_FAILURE() << "accepted: " << text;
    return {};
}

std::vector<std::string> load_forms(const std::vector<ClientConfigPlace>& places) {
    try {
        load_client_config(places);
    } catch (const ClientConfigError& e) {
        return qv::control::client_config_refusal(e);
    }
    ADD_FAILURE() << "a configuration was loaded";
    return {};
}

// The refusal in the diagnostic log's words.
std::string logged_refusal(const std::vector<ClientConfigPlace>& places) {
    try {
        load_client_config(places);
    } catch (const ClientConfigError& e) {
        return e.what();
    }
    ADD_FAILURE() << "a configuration was loaded";
    return {};
}

// Each form is a complete message, and each is shorter than the one before it.
void expect_shrinking(const std::vector<std::string>& forms) {
    ASSERT_GE(forms.size(), 2u);
    for (std::size_t i = 1; i < forms.size(); ++i)
        EXPECT_LT(forms[i].size(), forms[i - 1].size()) << forms[i];
}

TEST(ClientConfigTest, ReadsGooglesInstalledAppFormat) {
    const auto cfg = parse_client_config(R"({"installed": {"client_id": "id.apps.googleusercontent.com",
        "project_id": "p", "auth_uri": "https://accounts.google.com/o/oauth2/auth",
        "token_uri": "https://oauth2.googleapis.com/token",
        "auth_provider_x509_cert_url": "https://www.googleapis.com/oauth2/v1/certs",
        "client_secret": "s3cret", "redirect_uris": ["http://localhost"]}})");
    EXPECT_EQ(cfg.client_id, "id.apps.googleusercontent.com");
    EXPECT_EQ(cfg.client_secret, "s3cret");
    EXPECT_EQ(cfg.auth_uri, "https://accounts.google.com/o/oauth2/auth");
    EXPECT_EQ(cfg.token_uri, "https://oauth2.googleapis.com/token");
    EXPECT_EQ(cfg.redirect_uris, std::vector<std::string>{"http://localhost"});
}

TEST(ClientConfigTest, RefusesWhatIsNotAClientConfiguration) {
    const char* const cases[] = {
        "",
        "{not json",
        "[]",
        R"({"other": {}})",
        R"({"installed": {"auth_uri": "https://a/auth", "token_uri": "https://a/token"}})",
        R"({"installed": {"client_id": "", "auth_uri": "https://a/auth", "token_uri": "https://a/token"}})",
        R"({"installed": {"client_id": 5, "auth_uri": "https://a/auth", "token_uri": "https://a/token"}})",
        R"({"installed": {"client_id": "c", "token_uri": "https://a/token"}})",
        // The client secret would travel in the clear, the browser would open anything.
        R"({"installed": {"client_id": "c", "auth_uri": "https://a/auth", "token_uri": "http://a.example/token"}})",
        R"({"installed": {"client_id": "c", "auth_uri": "file:///etc/passwd", "token_uri": "https://a/token"}})",
        R"({"installed": {"client_id": "c", "auth_uri": "http://127.0.0.1.evil.example/", "token_uri": "https://a/t"}})",
    };
    for (const char* text : cases) EXPECT_THROW(parse_client_config(text), OAuthError) << text;
    EXPECT_NO_THROW(
        parse_client_config(R"({"installed": {"client_id": "c", "auth_uri": "http://localhost:9/a",
        "token_uri": "http://[::1]:9/t"}})"));
}

TEST(ClientConfigTest, FilesOfTheWrongKindAreNamedAsSuch) {
    // Our own token file, as the program writes it.
    TempDir dir;
    Credentials grant;
    grant.token = "ya29.access";
    grant.refresh_token = "1//refresh";
    grant.token_uri = "https://oauth2.googleapis.com/token";
    grant.client_id = "id.apps.googleusercontent.com";
    grant.client_secret = "s3cret";
    grant.scopes = {"https://www.googleapis.com/auth/drive.file"};
    grant.expiry = std::chrono::system_clock::now();
    const fs::path token_file = dir.path() / "token.json";
    save_credentials(token_file.string(), grant);

    struct Case {
        const char* what;
        std::string text;
        ClientConfigProblem problem;
        const char* full;   // the wording of the longest form
        const char* brief;  // and of the shortest
    };
    const Case cases[] = {
        {"service-account key",
         R"({"type": "service_account", "project_id": "p", "private_key_id": "k",
             "private_key": "-----BEGIN PRIVATE KEY-----\nMII\n-----END PRIVATE KEY-----\n",
             "client_email": "backup@p.iam.gserviceaccount.com", "client_id": "1",
             "auth_uri": "https://accounts.google.com/o/oauth2/auth", "token_uri": "https://oauth2.googleapis.com/token"})",
         ClientConfigProblem::service_account,
         "is a service-account key, not an OAuth client for a desktop app", "is a service-account key"},
        {"web client",
         R"({"web": {"client_id": "w.apps.googleusercontent.com", "project_id": "p",
             "auth_uri": "https://accounts.google.com/o/oauth2/auth", "token_uri": "https://oauth2.googleapis.com/token",
             "client_secret": "s", "redirect_uris": ["https://example.com/callback"],
             "javascript_origins": ["https://example.com"]}})",
         ClientConfigProblem::web_client, "is a \"Web application\" client, not a \"Desktop app\" one",
         "is a Web client, not Desktop"},
        {"our token file", qv::test::read_file(token_file), ClientConfigProblem::token_file,
         "is a saved sign-in (a token file), not the OAuth client", "is a token file, not a client"},
        {"our sealed token file", "QVN1\x01\x02sealed", ClientConfigProblem::token_file,
         "is a saved sign-in (a token file), not the OAuth client", "is a token file, not a client"},
        {"an authorised-user file",
         R"({"type": "authorized_user", "client_id": "c", "client_secret": "s", "refresh_token": "1//r"})",
         ClientConfigProblem::token_file, "is a saved sign-in (a token file), not the OAuth client",
         "is a token file, not a client"},
        {"not JSON", "{\"installed\": ", ClientConfigProblem::invalid,
         "is not a valid OAuth client configuration", "is not an OAuth client"},
        {"insecure address",
         R"({"installed": {"client_id": "c", "auth_uri": "https://a/auth", "token_uri": "http://a.example/t"}})",
         ClientConfigProblem::insecure, "names an address that is not secure (https)",
         "has an insecure address"},
    };
    const ClientConfigPlace home{"/unused", ClientConfigFolder::user, "~/.config/qv-norvane"};
    for (const auto& c : cases) {
        ClientConfigProblem problem = ClientConfigProblem::missing;
        const auto forms = forms_of(c.text, home, &problem);
        EXPECT_EQ(problem, c.problem) << c.what;
        ASSERT_FALSE(forms.empty()) << c.what;
        EXPECT_EQ(forms.front(),
                  std::string("credentials.json in ~/.config/qv-norvane ") + c.full + GUIDE_SECTION)
            << c.what;
        EXPECT_EQ(forms.back(), std::string("credentials.json ") + c.brief + " (User Guide)") << c.what;
        expect_shrinking(forms);
        for (const auto& f : forms) {
            EXPECT_EQ(f.find("s3cret"), std::string::npos) << f;
            EXPECT_EQ(f.find("refresh"), std::string::npos) << f;
        }
    }
    // Without a place the messages name the file alone.
    EXPECT_EQ(forms_of(R"({"web": {}})").front(),
              std::string("credentials.json is a \"Web application\" client, not a \"Desktop app\" one") +
                  GUIDE_SECTION);
}

TEST(ClientConfigTest, PerUserFileWinsOverTheShippedOne) {
    TempDir tmp;
    const fs::path user = tmp.path() / "config" / "qv-norvane", shipped = tmp.path() / "shipped";
    fs::create_directories(user);
    fs::create_directories(shipped);
    const std::vector<ClientConfigPlace> places{
        {(user / "credentials.json").string(), ClientConfigFolder::user, "~/.config/qv-norvane"},
        {(shipped / "credentials.json").string(), ClientConfigFolder::program, {}}};
    auto client = [](const char* id) {
        return std::string(R"({"installed": {"client_id": ")") + id +
               R"(", "auth_uri": "https://a.example/auth", "token_uri": "https://a.example/token"}})";
    };

    // Nowhere: the message lists both places, most useful first.
    const std::vector<std::string> missing{
        std::string("no credentials.json in ~/.config/qv-norvane or the program's folder") + GUIDE_SECTION,
        "no credentials.json in ~/.config/qv-norvane or the program's folder (see User Guide)",
        "no credentials.json in ~/.config/qv-norvane or app folder (User Guide)",
        "no credentials.json in ~/.config/qv-norvane (User Guide)",
        "credentials.json not found (User Guide)",
    };
    EXPECT_EQ(load_forms(places), missing);
    // The log names the files looked for by their paths.
    EXPECT_EQ(logged_refusal(places), "no credentials.json at " + places[0].path + " or " + places[1].path);

    qv::test::write_file(shipped / "credentials.json", client("shipped"));
    EXPECT_EQ(load_client_config(places).client_id, "shipped");
    qv::test::write_file(user / "credentials.json", client("mine"));
    EXPECT_EQ(load_client_config(places).client_id, "mine");

    // The user's file is the one they meant, even when it is the wrong one: no quiet fallback.
    qv::test::write_file(user / "credentials.json", R"({"web": {"client_id": "w"}})");
    EXPECT_EQ(load_forms(places).front(),
              std::string("credentials.json in ~/.config/qv-norvane is a \"Web application\" client, "
                          "not a \"Desktop app\" one") +
                  GUIDE_SECTION);
    EXPECT_EQ(logged_refusal(places), places[0].path + " is a web application client, not a desktop app one");
    fs::remove(user / "credentials.json");
    fs::create_directories(user / "credentials.json");  // something there that cannot be read
    EXPECT_EQ(load_forms(places).front(),
              std::string("credentials.json in ~/.config/qv-norvane could not be read") + GUIDE_SECTION);
}

TEST(ClientConfigTest, PlacesAreTheUsersConfigFolderThenTheProgramsOwnNeverTheWorkingFolder) {
    TempDir tmp;
    const fs::path home = tmp.path() / "home", program_dir = tmp.path() / "program",
                   cwd = tmp.path() / "shared";
    for (const auto& d : {home, program_dir, cwd}) fs::create_directories(d);
    ScopedEnv home_env("HOME", home.string());
    qv::test::ScopedProgramPath program(program_dir / "qv-norvane");
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", (home / ".config").string());
        const auto places = client_config_places();
        ASSERT_EQ(places.size(), 2u);
        EXPECT_EQ(places[0].path, (home / ".config/qv-norvane/credentials.json").string());
        EXPECT_EQ(places[0].folder, ClientConfigFolder::user);
        EXPECT_EQ(places[0].shown, "~/.config/qv-norvane");
        EXPECT_EQ(places[1].path, (program_dir / "credentials.json").string());
        EXPECT_EQ(places[1].folder, ClientConfigFolder::program);

        // A client planted in the folder the program was started from is never taken: the
        // code, the PKCE verifier and the secret would go to its token address.
        ScopedCwd in_shared(cwd);
        qv::test::write_file(cwd / "credentials.json",
                             R"({"installed": {"client_id": "planted", "auth_uri": "https://evil.example/a",
                                 "token_uri": "https://evil.example/t"}})");
        EXPECT_EQ(load_forms(client_config_places()).front(),
                  std::string("no credentials.json in ~/.config/qv-norvane or the program's folder") +
                      GUIDE_SECTION);
    }
    ScopedEnv xdg("XDG_CONFIG_HOME", (tmp.path() / "elsewhere").string());
    const auto places = client_config_places();
    EXPECT_EQ(places[0].path, (tmp.path() / "elsewhere/qv-norvane/credentials.json").string());
    EXPECT_EQ(places[0].shown, (tmp.path() / "elsewhere/qv-norvane").string());
}

}  // namespace
