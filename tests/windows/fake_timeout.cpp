// Stand-in for the `timeout` command, which Wine's cmd lacks: "timeout /t N [/nobreak]" waits
// N seconds. QV_TEST_TIMEOUT_DIVISOR shortens the wait for tests; QV_TEST_TIMEOUT_LOG, when
// set, receives the arguments, so a test can see that the wait was asked for.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    double seconds = -1;
    std::string args;
    for (int i = 1; i < argc; ++i) {
        args += (i > 1 ? " " : "") + std::string(argv[i]);
        if ((_stricmp(argv[i], "/t") == 0 || _stricmp(argv[i], "-t") == 0) && i + 1 < argc)
            seconds = std::atof(argv[i + 1]);
    }
    if (const char* log = std::getenv("QV_TEST_TIMEOUT_LOG")) {
        if (FILE* f = std::fopen(log, "ab")) {
            std::fprintf(f, "%s\n", args.c_str());
            std::fclose(f);
        }
    }
    if (seconds < 0) return 1;
    double divisor = 1;
    if (const char* d = std::getenv("QV_TEST_TIMEOUT_DIVISOR"); d && std::atof(d) > 0) divisor = std::atof(d);
    Sleep(static_cast<DWORD>(seconds * 1000 / divisor));
    return 0;
}
