// LZSSE2 comparison codec (our own implementation of its stream format).
#pragma once

#include <cstddef>

struct LZSSE2_OptimalParseState;

// State for inputs of up to bufferSize bytes; nullptr when it cannot be had.
LZSSE2_OptimalParseState* LZSSE2_MakeOptimalParseState(size_t bufferSize);
void LZSSE2_FreeOptimalParseState(LZSSE2_OptimalParseState* state);

// Compresses at `level` (0..17); returns the stream length, 0 on failure (and for
// an empty input).
size_t LZSSE2_CompressOptimalParse(LZSSE2_OptimalParseState* state, const void* input, size_t inputLength,
                                   void* output, size_t outputLength, unsigned int level);

// Decodes a stream of inputLength bytes into at most outputLength bytes; returns
// the number of bytes produced.
size_t LZSSE2_Decompress(const void* input, size_t inputLength, void* output, size_t outputLength);
