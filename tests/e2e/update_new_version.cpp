// The "new version" the end-to-end update installs: proves that it was started, as what and by
// which process, in the marker file named by QV_E2E_MARKER, then ends.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    const char* marker = std::getenv("QV_E2E_MARKER");
    if (!marker) return 1;
    std::ofstream out(marker + std::string(".part"));
    out << "started as " << argv[0] << " with " << argc - 1 << " arguments, pid " << getpid() << "\n";
    out.close();
    // Whole or not at all, so the test never reads half a line.
    return std::rename((marker + std::string(".part")).c_str(), marker) == 0 ? 0 : 1;
}
