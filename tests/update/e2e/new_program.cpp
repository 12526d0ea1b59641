// The "new version" of the end-to-end update test: proves it started by writing a marker.
#include <cstdlib>
#include <fstream>

int main(int, char** argv) {
    const char* marker = std::getenv("QV_E2E_MARKER");
    if (!marker) return 1;
    std::ofstream(marker) << "new version started as " << argv[0] << "\n";
    return 0;
}
