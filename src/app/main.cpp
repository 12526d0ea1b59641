#include "app/run_program.hpp"

int main(int argc, char** argv) {
    qv::run_program(argc, argv, {});
}
