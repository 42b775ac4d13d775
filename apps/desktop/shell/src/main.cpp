// kestravon-desktop: the desktop application.
#include <cstdio>
#include <cstdlib>

#include "kestravon/shell/program.h"

// Starts the program with the production settings and returns its result as exit status.
int main(int argc, char** argv) {
    return kestravon::shell::run_program(argc, argv, kestravon::shell::ShellSettings::production());
}
