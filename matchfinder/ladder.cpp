/*
 * Holds a constant table of match rows that other code reads by position, with short aliases to
 * keep the rows narrow. In each row T equals U * (R + 1), so row 5 has 30 * (2 + 1) = 90. Rows
 * with the same window and U share shift, low and sizecode whatever their R, as rows 5, 8 and 16
 * do, so these must change together. The rows are not sorted by T: row 10 with 128 follows row 9
 * with 96.
 */
#include "matchfinder/ladder.h"

#include "matchfinder/match_finder.h"

namespace tarvolisk {

namespace {
// Used with R from 0 to 3, and only in rows whose shift is not 0. There low stays below 1 <<
// shift, for example 0x7C below 128 at shift 7.
constexpr RowForm S = RowForm::search;
// R is 0 in these rows, except for the four with U 18 and R 1.
constexpr RowForm Dr = RowForm::direct;
// Taken only by M64 rows with R of at least 1; row 27, the M64 row with R 0, is direct instead.
constexpr RowForm P = RowForm::presearch;
// Goes with U 64, window kW1TB, and shift and low both 0.
constexpr int32_t M64 = kSizecodeMatch64;
// These serve exactly the rows with shift 3, one window to each: 8 KB, 2 MB, 512 MB and 128 GB. A
// step up in the argument widens the window 256 times and lowers low by one, from 0x07 to 0x04 for
// U 28 and from 0x03 to 0x00 for U 18.
constexpr int32_t P3 = sizecode_prefix03(3), P4 = sizecode_prefix03(4), P5 = sizecode_prefix03(5),
                  P6 = sizecode_prefix03(6);
}  // namespace

// row: gate, window, T, U, R, form, shift, low, sizecode
const LadderRow kLadder[kLadderRows] = {
    /*  1 */ {K64, kW1TB, 704, 64, 10, P, 0, 0x00, M64},
    /*  2 */ {K64, kW1TB, 320, 64, 4, P, 0, 0x00, M64},
    /*  3 */ {K64, kW1TB, 256, 64, 3, P, 0, 0x00, M64},
    /*  4 */ {K64, kW1TB, 192, 64, 2, P, 0, 0x00, M64},
    /*  5 */ {K64, kW512B, 90, 30, 2, S, 7, 0x7C, 2},
    /*  6 */ {K36, kW512B, 44, 22, 1, S, 7, 0x6C, 2},
    /*  7 */ {K64, kW128KB, 120, 30, 3, S, 7, 0x3C, 3},
    /*  8 */ {K36, kW512B, 60, 30, 1, S, 7, 0x7C, 2},
    /*  9 */ {K64, kW4KB, 96, 24, 3, S, 4, 0x08, 2},
    /* 10 */ {K64, kW1TB, 128, 64, 1, P, 0, 0x00, M64},
    /* 11 */ {K64, kW128KB, 90, 30, 2, S, 7, 0x3C, 3},
    /* 12 */ {K64, kW4KB, 72, 24, 2, S, 4, 0x08, 2},
    /* 13 */ {K64, kW1MB, 96, 24, 3, S, 4, 0x04, 3},
    /* 14 */ {K36, kW4KB, 48, 24, 1, S, 4, 0x08, 2},
    /* 15 */ {K36, kW128KB, 60, 30, 1, S, 7, 0x3C, 3},
    /* 16 */ {K18, kW512B, 30, 30, 0, S, 7, 0x7C, 2},
    /* 17 */ {K64, kW1MB, 72, 24, 2, S, 4, 0x04, 3},
    /* 18 */ {K36, kW8KB, 56, 28, 1, S, 3, 0x07, P3},
    /* 19 */ {K64, kW256MB, 96, 24, 3, S, 4, 0x00, 4},
    /* 20 */ {K64, kW256MB, 72, 24, 2, S, 4, 0x00, 4},
    /* 21 */ {K36, kW1MB, 48, 24, 1, S, 4, 0x04, 3},
    /* 22 */ {K18, kW4KB, 24, 24, 0, S, 4, 0x08, 2},
    /* 23 */ {K12, kW16B, 12, 12, 0, S, 4, 0x07, 1},
    /* 24 */ {K36, kW2MB, 56, 28, 1, S, 3, 0x06, P4},
    /* 25 */ {K36, kW128KB, 44, 22, 1, S, 7, 0x2C, 3},
    /* 26 */ {K18, kW512B, 22, 22, 0, S, 7, 0x6C, 2},
    /* 27 */ {K64, kW1TB, 64, 64, 0, Dr, 0, 0x00, M64},
    /* 28 */ {K18, kW128KB, 30, 30, 0, S, 7, 0x3C, 3},
    /* 29 */ {K36, kW256MB, 48, 24, 1, S, 4, 0x00, 4},
    /* 30 */ {K36, kW512MB, 56, 28, 1, S, 3, 0x05, P5},
    /* 31 */ {K18, kW8KB, 28, 28, 0, S, 3, 0x07, P3},
    /* 32 */ {K36, kW8KB, 36, 18, 1, Dr, 3, 0x03, P3},
    /* 33 */ {K36, kW128GB, 56, 28, 1, S, 3, 0x04, P6},
    /* 34 */ {K18, kW1MB, 24, 24, 0, S, 4, 0x04, 3},
    /* 35 */ {K16, kW4KB, 16, 16, 0, S, 4, 0x02, 2},
    /* 36 */ {K8, kW16B, 8, 8, 0, S, 4, 0x0B, 1},
    /* 37 */ {K18, kW128KB, 22, 22, 0, S, 7, 0x2C, 3},
    /* 38 */ {K36, kW2MB, 36, 18, 1, Dr, 3, 0x02, P4},
    /* 39 */ {K18, kW2MB, 28, 28, 0, S, 3, 0x06, P4},
    /* 40 */ {K14, kW512B, 14, 14, 0, S, 7, 0x5C, 2},
    /* 41 */ {K36, kW512MB, 36, 18, 1, Dr, 3, 0x01, P5},
    /* 42 */ {K18, kW256MB, 24, 24, 0, S, 4, 0x00, 4},
    /* 43 */ {K18, kW8KB, 18, 18, 0, S, 3, 0x03, P3},
    /* 44 */ {K12, kW4KB, 12, 12, 0, S, 4, 0x06, 2},
    /* 45 */ {K18, kW512MB, 28, 28, 0, S, 3, 0x05, P5},
    /* 46 */ {K16, kW1MB, 16, 16, 0, Dr, 4, 0x01, 3},
    /* 47 */ {K36, kW128GB, 36, 18, 1, Dr, 3, 0x00, P6},
    /* 48 */ {K18, kW128GB, 28, 28, 0, S, 3, 0x04, P6},
    /* 49 */ {K14, kW128KB, 14, 14, 0, Dr, 7, 0x1C, 3},
    /* 50 */ {K18, kW2MB, 18, 18, 0, Dr, 3, 0x02, P4},
    /* 51 */ {K16, kW16MB, 16, 16, 0, Dr, 8, 0xA3, 4},
    /* 52 */ {K12, kW1MB, 12, 12, 0, Dr, 4, 0x05, 3},
    /* 53 */ {K8, kW4KB, 8, 8, 0, Dr, 4, 0x0A, 2},
    /* 54 */ {K4, kW16B, 4, 4, 0, S, 4, 0x0F, 1},
    /* 55 */ {K18, kW512MB, 18, 18, 0, Dr, 3, 0x01, P5},
    /* 56 */ {K14, kW16MB, 14, 14, 0, Dr, 8, 0xB3, 4},
    /* 57 */ {K18, kW128GB, 18, 18, 0, Dr, 3, 0x00, P6},
    /* 58 */ {K12, kW16MB, 12, 12, 0, Dr, 8, 0xC3, 4},
    /* 59 */ {K6, kW512B, 6, 6, 0, Dr, 7, 0x4C, 2},
    /* 60 */ {K8, kW1MB, 8, 8, 0, Dr, 4, 0x09, 3},
    /* 61 */ {K10, kW16MB, 10, 10, 0, Dr, 8, 0xD3, 4},
    /* 62 */ {K8, kW16MB, 8, 8, 0, Dr, 8, 0xE3, 4},
    /* 63 */ {K6, kW128KB, 6, 6, 0, Dr, 7, 0x0C, 3},
    /* 64 */ {K4, kW4KB, 4, 4, 0, Dr, 4, 0x0E, 2},
    /* 65 */ {K6, kW16MB, 6, 6, 0, Dr, 8, 0xF3, 4},
    /* 66 */ {K4, kW1MB, 4, 4, 0, Dr, 4, 0x0D, 3},
};

}  // namespace tarvolisk
