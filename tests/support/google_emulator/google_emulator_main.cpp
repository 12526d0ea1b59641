// google-emulator: the Google emulator as a process of its own, for end-to-end tests of the
// real program, Google's own client libraries and the local demo. Listens on 127.0.0.1 only
// and always ends by itself after its lifetime.

#include "google_emulator/google_emulator.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace {

// Goes to standard output with exit code 0 for --help, and to standard error with exit code 2 for
// an unknown option or a missing value. The defaults are written out by hand, so the 3600 for
// --lifetime has to follow the initial value in main.
const char* USAGE =
    "usage: google-emulator [options]\n"
    "  --port N                  listen on 127.0.0.1:N (default: a free port)\n"
    "  --port-file FILE          write the port to FILE once listening\n"
    "  --lifetime SECONDS        stop after this long (default 3600)\n"
    "  --storage DIR             keep uploaded contents in DIR (default: a temporary folder)\n"
    "  --manual-consent          show an Allow/Deny page instead of approving at once\n"
    "  --token-lifetime SECONDS  access-token lifetime (default 3600)\n"
    "  --client-id ID            the OAuth client id to accept\n"
    "  --client-secret SECRET    the OAuth client secret to accept\n"
    "  --account NAME            the Google account that consents\n"
    "  --client-secrets-out FILE write a credentials.json pointing at this emulator\n"
    "  --google-addresses        hand out Google's own https addresses (for a TLS front\n"
    "                            that serves them on 127.0.0.1)\n";

// Written beside and renamed, so a reader polling for the file never sees half of it.
bool write_whole(const std::string& path, const std::string& text) {
    // The temporary file stays in the target's own folder, so the rename does not cross file
    // systems and replaces an older file in one step.
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        // One test covers opening, writing and flushing, because a stream that failed to open
        // stays failed. The enclosing block closes the file before it is renamed.
        if (!out.flush()) return false;
    }
    std::error_code ec;
    // With the error_code form a failed rename comes back as false instead of an exception, so
    // main can name the file it could not write.
    std::filesystem::rename(tmp, path, ec);
    return !ec;
}

}  // namespace

int main(int argc, char** argv) {
    qv::emu::EmulatorOptions opts;
    std::string port_file, secrets_out;
    long lifetime = 3600;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the argument after the current option and moves i onto it, so the loop's own ++i
        // then passes it. For "--port 8080" at i = 1, i becomes 2 here and the next option is read
        // at 3. The next argument is taken as it stands, even if it starts with dashes.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "google-emulator: " << a << " needs a value\n" << USAGE;
                std::exit(2);
            }
            return argv[++i];
        };
        try {
            if (a == "--port")
                opts.port = std::stoi(value());
            else if (a == "--port-file")
                port_file = value();
            else if (a == "--lifetime")
                lifetime = std::stol(value());
            else if (a == "--storage")
                opts.storage_dir = value();
            else if (a == "--manual-consent")
                opts.auto_approve = false;
            else if (a == "--token-lifetime")
                opts.access_token_lifetime = std::chrono::seconds(std::stol(value()));
            else if (a == "--client-id")
                opts.client_id = value();
            else if (a == "--client-secret")
                opts.client_secret = value();
            else if (a == "--account")
                opts.account = value();
            else if (a == "--google-addresses")
                opts.google_addresses = true;
            else if (a == "--client-secrets-out")
                secrets_out = value();
            else if (a == "--help" || a == "-h") {
                std::cout << USAGE;
                return 0;
            } else {
                std::cerr << "google-emulator: unknown option " << a << "\n" << USAGE;
                return 2;
            }
        } catch (const std::exception&) {
            // Reached when stoi or stol throws, for text that is no number or a number out of
            // range.
            std::cerr << "google-emulator: bad value for " << a << "\n";
            return 2;
        }
    }
    if (lifetime <= 0) {
        std::cerr << "google-emulator: --lifetime must be positive\n";
        return 2;
    }

    // Block the stop signals before any thread starts, so only sigtimedwait below sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // Threads inherit the mask of the thread that creates them. A signal that comes during
    // start-up stays pending, and sigtimedwait then returns it at once.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Writing to a connection the client has closed now fails with an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    try {
        qv::emu::GoogleEmulator emu(opts);
        // The credentials are written before the port file, so whoever waits for the port file
        // finds them complete. Both need the emulator to exist, since they carry its address or
        // port.
        if (!secrets_out.empty() && !write_whole(secrets_out, emu.client_secrets_json())) {
            std::cerr << "google-emulator: cannot write " << secrets_out << "\n";
            return 1;
        }
        if (!port_file.empty() && !write_whole(port_file, std::to_string(emu.port()) + "\n")) {
            std::cerr << "google-emulator: cannot write " << port_file << "\n";
            return 1;
        }
        // The flush matters when output goes to a pipe, where the line would otherwise sit in the
        // buffer while the process waits.
        std::cout << "google-emulator listening on " << emu.base_url() << std::endl;
        timespec ts{lifetime, 0};
        // Gives the signal's number, or -1 once the time is up, which is why the message below
        // tests for a positive value. The emulator lives until the end of the try block, after
        // that message is printed.
        int sig = sigtimedwait(&stop_signals, nullptr, &ts);
        std::cout << "google-emulator stopping (" << (sig > 0 ? strsignal(sig) : "lifetime over") << ")"
                  << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "google-emulator: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
