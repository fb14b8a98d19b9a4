/* The public header compiled as C, as a C program includes it. */
#include "tarvolisk.h"

size_t tarvolisk_c_caller_bound(size_t size) {
  tarvolisk_index_settings settings = TARVOLISK_INDEX_SETTINGS_DEFAULT;
  (void)settings;
  return tarvolisk_compress_bound(size);
}
