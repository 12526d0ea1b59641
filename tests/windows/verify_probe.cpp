// Asks the trust check about one file, as the program would about its download: exit code 0
// when the file would be installed, 1 when not. Signed copies of this probe stand for signed
// builds of the program.
#include "platform/platform.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    return qv::platform::verify_update(argv[1]) ? 0 : 1;
}
