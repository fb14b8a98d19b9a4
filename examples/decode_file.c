/*
 * decode_file: decodes a .Tarvolisk file through the public library.
 *
 *   decode_file INPUT.Tarvolisk OUTPUT
 *
 * Reads the whole stream, asks for its decoded size, decodes it into a buffer
 * of that size, and writes the decoded bytes to OUTPUT.
 * Exit status 0 on success, 1 on any failure (with a message on stderr).
 */
#include <stdio.h>
#include <stdlib.h>

#include <tarvolisk.h>

static unsigned char* read_whole(const char* name, size_t* size) {
  FILE* f = fopen(name, "rb");
  unsigned char* data = NULL;
  long length;
  if (f == NULL) return NULL;
  if (fseek(f, 0, SEEK_END) == 0 && (length = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0) {
    data = malloc((size_t)length + 1);
    if (data != NULL && fread(data, 1, (size_t)length, f) != (size_t)length) {
      free(data);
      data = NULL;
    }
    *size = (size_t)length;
  }
  fclose(f);
  return data;
}

int main(int argc, char** argv) {
  size_t stream_size = 0, decoded_size = 0, produced = 0, error_offset = 0;
  unsigned char* stream;
  unsigned char* output;
  tarvolisk_result result;
  FILE* out;

  if (argc != 3) {
    fprintf(stderr, "usage: %s INPUT.Tarvolisk OUTPUT\n", argv[0]);
    return 1;
  }
  stream = read_whole(argv[1], &stream_size);
  if (stream == NULL) {
    fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }

  /* The stream is checked whole; a damaged one is refused here. */
  result = tarvolisk_decoded_size(stream, stream_size, &decoded_size, &error_offset);
  if (result != TARVOLISK_OK) {
    fprintf(stderr, "%s: %s (token at byte %lu)\n", argv[1], tarvolisk_result_text(result),
            (unsigned long)error_offset);
    return 1;
  }

  /* The decoder needs no room beyond the decoded size (one byte more gives an
   * empty file a buffer too). */
  output = malloc(decoded_size + 1);
  if (output == NULL) {
    fprintf(stderr, "no memory for %lu bytes\n", (unsigned long)decoded_size);
    return 1;
  }
  result = tarvolisk_decode(stream, stream_size, output, decoded_size, &produced, &error_offset);
  if (result != TARVOLISK_OK) {
    fprintf(stderr, "%s: %s\n", argv[1], tarvolisk_result_text(result));
    return 1;
  }

  out = fopen(argv[2], "wb");
  if (out == NULL || fwrite(output, 1, produced, out) != produced || fclose(out) != 0) {
    fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  printf("%s: %lu bytes decoded with Tarvolisk %s\n", argv[2], (unsigned long)produced, tarvolisk_version());
  free(output);
  free(stream);
  return 0;
}
