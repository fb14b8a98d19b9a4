/*
 * Hands the arguments to run_command and returns its result as exit status.
 */
#include "tvk/command.h"

int main(int argc, char** argv) { return tvk::run_command(argc, argv); }
