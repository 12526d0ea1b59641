// The "new version" that the update tests install: it proves that it was started, as what and
// by which process, then ends. It writes one line to the file named by QV_E2E_MARKER,
//   started as {program} with {n} arguments, pid {pid}
// whole or not at all, so a test never reads half a line. {program} is argv[0]; on Windows,
// where argv[0] is only what the command line said, the program's own path (UTF-8).
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#include <stdlib.h>

#include "platform/platform.hpp"
#else
#include <unistd.h>

#include <cstdlib>
#endif

int main(int argc, [[maybe_unused]] char** argv) {
#ifdef _WIN32
    const wchar_t* name = _wgetenv(L"QV_E2E_MARKER");
    const std::string program = qv::platform::executable_path();
    const long pid = _getpid();
#else
    const char* name = std::getenv("QV_E2E_MARKER");
    const std::string program = argc > 0 ? argv[0] : "";
    const long pid = getpid();
#endif
    if (!name) return 1;
    const std::filesystem::path marker(name);
    std::filesystem::path part = marker;
    part += ".part";
    std::ofstream out(part, std::ios::binary);
    out << "started as " << program << " with " << argc - 1 << " arguments, pid " << pid << "\n";
    out.close();
    if (!out) return 1;
    std::error_code ec;
    std::filesystem::rename(part, marker, ec);
    return ec ? 1 : 0;
}
