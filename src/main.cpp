/*
 * Process entry point: forwards argc and argv to the CLI and returns its status.
 */
#include "cli/app.hpp"

int main(int argc, char** argv) {
    return vl::cli::main(argc, argv);
}
