#pragma once

// What both real-TLS tests check, the Linux program's and the Windows program's, once their
// namespace, authorities and emulator are set up: connecting through the consent page, a
// backup of several chunks, and the refusal of an impostor's certificate.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "e2e/e2e_harness.hpp"
#include "e2e/tls_network.hpp"

namespace qv::e2e {

struct TlsScenario {
    Emulator* emu = nullptr;  // started with --manual-consent --google-addresses
    Authority trusted, impostor;
    fs::path browsed;                   // where the test's $BROWSER writes the addresses it is given
    fs::path token_file;                // appears once the program is connected
    fs::path folder;                    // the backed-up folder, as a path here
    std::string name;                   // of the file of three chunks
    std::string protocol;               // the one every connection must settle on: "h2", "http/1.1"
    std::chrono::seconds patience{60};  // for what one start of the program does
    // A start of the program; `window`: on the display the test reads and clicks.
    std::function<std::unique_ptr<Child>(bool window)> start;
};

// Runs the three phases with GoogleTest's checks; returns at the first fatal failure.
void run_tls_scenario(const TlsScenario& s);

}  // namespace qv::e2e
