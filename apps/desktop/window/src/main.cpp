// kestravon-desktop: the desktop application.
#include <cstdio>
#include <cstdlib>

#include "kestravon/window/gtk_host.h"

// Uses the production settings whatever the arguments say; those are passed on unread.
int main(int argc, char** argv) {
    return kestravon::window::run_program(argc, argv,
                                          kestravon::shell::ShellSettings::production());
}
