/*
 * Passes the arguments on and returns the result as exit status.
 */
#include "driver/driver.h"

int main(int argc, char** argv) { return tarvolisk::tarvolisk_main(argc, argv); }
