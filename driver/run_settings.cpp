#include "driver/run_settings.h"

namespace tarvolisk {

int32_t trials = 1;

}  // namespace tarvolisk
