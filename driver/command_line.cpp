#include <cstdio>

#include "driver/driver.h"
#include "driver/run_settings.h"

namespace tarvolisk {

RunSettings run_settings;
RunState run_state;
int32_t trials = 1;

int tarvolisk_main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::puts("Syntax: Tarvolisk infile [outfile hashsize treesize treetype]");
  return kExitFailure;
}

}  // namespace tarvolisk
