// The process-wide records, apart from the driver's runs so that the encoder
// and the key index can be linked without them.
#include "driver/run_settings.h"

namespace tarvolisk {

RunSettings run_settings;
RunState run_state;
RunReporting run_reporting;
int32_t trials = 1;

}  // namespace tarvolisk
