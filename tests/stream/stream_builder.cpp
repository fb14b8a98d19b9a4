/*
 * Packs match tokens and literal runs into bytes, strings them into random streams, and decodes
 * them again by a plain model. A writer puts token length, unit and offset into one little-endian
 * number, and model_decode takes the same fields apart, so a change of layout has to be made on
 * both sides. generate_stream counts the output its tokens will give, because an offset may reach
 * only into bytes already decoded. It also tracks whether the last token can be repeated, as the
 * model does, since that decides how the next 0x83 is read.
 */
#include "stream_builder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tarvolisk::stream::testing {

namespace {

// Lowest byte first. Bits of v above `count` bytes are dropped, so callers keep an offset within
// max_offset for its form. `count` is at most 8, as a shift by 64 is undefined.
Bytes little_endian(uint64_t v, unsigned count) {
  Bytes b(count);
  for (unsigned i = 0; i < count; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

void require(bool ok, const char* what) {
  if (!ok) throw std::invalid_argument(what);
}

}  // namespace

// offset_bits must be below 64 for the shift. Four bits give 15, nine give 511.
uint64_t max_offset(unsigned offset_bits) { return (uint64_t{1} << offset_bits) - 1; }

Bytes literal_run(const Bytes& literals) {
  // The count is the high nibble over 0x3, so three literals open with 0x33. Counts of 8 and 9
  // would give 0x83 and 0x93, which open a Match64, and 0 is decoded as the 18/28 form.
  require(!literals.empty() && literals.size() <= 7, "literal run of 1..7 bytes");
  Bytes b(1 + literals.size());
  b[0] = static_cast<uint8_t>((literals.size() << 4) | 0x3);
  std::copy(literals.begin(), literals.end(), b.begin() + 1);
  return b;
}

// The low two bits hold 4 - bytes, the next two the unit, and the offset starts at bit 4. Two
// bytes, unit 12, offset 12 give c = 2, j = 1 and the bytes 0xC6 0x00.
Bytes short_match(unsigned bytes, unsigned unit, uint64_t d) {
  require(bytes >= 1 && bytes <= 3 && unit % 4 == 0 && unit >= 4 && unit <= 16, "short match form");
  // This pair would give c = 3 and j = 0, a low nibble of 0x3, which the decoder takes for a
  // literal run or another 0x3 token.
  require(!(bytes == 1 && unit == 16), "no 1-byte short match of 16");
  const uint64_t c = 4 - bytes;
  const uint64_t j = (16 - unit) / 4;
  return little_endian((d << 4) | (j << 2) | c, bytes);
}

Bytes even_match(unsigned unit, uint64_t d) {
  require(unit >= 6 && unit <= 16 && unit % 2 == 0, "even match unit");
  // Units 16 down to 6 give h from 10 to 15, clear of 1..7 for literal runs and of 8 and 9 for
  // Match64.
  const unsigned h = (36 - unit) / 2;
  Bytes b{static_cast<uint8_t>((h << 4) | 0x3)};
  append(b, little_endian(d, 3));
  return b;
}

Bytes stride_match(unsigned bytes, unsigned unit, uint64_t d) {
  require((bytes == 2 || bytes == 3) && unit >= 6 && unit <= 30 && (unit - 6) % 8 == 0, "stride form");
  // Bit 6 tells the decoder the token's length. Seven bits go to fields, which leaves 9 or 17 for
  // the offset.
  const uint64_t s = bytes == 2 ? 1 : 0;
  const uint64_t k = (unit - 6) / 8;
  return little_endian((d << 7) | (s << 6) | (k << 4) | 0xC, bytes);
}

Bytes match24(unsigned bytes, uint64_t d) {
  require(bytes >= 2 && bytes <= 4, "match24 form");
  // One byte would need w = 3 and so a low nibble of 0xC, which marks a stride match.
  const uint64_t w = 4 - bytes;
  return little_endian((d << 4) | (w << 2), bytes);
}

Bytes match18or28(unsigned bytes, unsigned unit, uint64_t d) {
  require(bytes >= 3 && bytes <= 6 && (unit == 18 || unit == 28), "match18or28 form");
  // Length and unit sit in the second byte, under an offset of 8 * bytes - 11 bits. Three bytes,
  // unit 28, offset 28 give w = 3, select = 1 and a body of 0xE7 0x00.
  const uint64_t w = 6 - bytes;
  const uint64_t select = unit == 28 ? 1 : 0;
  Bytes b{kMatch18or28Byte};
  append(b, little_endian((d << 3) | (select << 2) | w, bytes - 1));
  return b;
}

Bytes match64(uint64_t d, uint8_t first) {
  require(first == 0x83 || first == 0x93, "match64 first byte");
  Bytes b{first};
  append(b, little_endian(d, 5));
  return b;
}

Bytes markers(unsigned count) { return Bytes(count, kRepeatMarker); }

// The last run takes the remainder: 300 bytes make 42 runs of 7 and one of 6. Empty data gives an
// empty stream, as literal_run refuses an empty run.
Bytes literal_runs(const Bytes& data) {
  Bytes s;
  for (size_t i = 0; i < data.size(); i += 7) {
    const size_t n = std::min<size_t>(7, data.size() - i);
    append(s, literal_run(Bytes(data.begin() + i, data.begin() + i + n)));
  }
  return s;
}

// The two must be different vectors, because insert may not read from the vector it grows.
void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

// Throws on a token cut short (through at()) and on an offset outside the output. It does not ask
// that an offset be at least the unit, which check_stream does, so it is no test of validity.
Bytes model_decode(const Bytes& s) {
  Bytes out;
  size_t p = 0;
  bool repeatable = false;  // whether a 0x83 here is a marker
  uint64_t unit = 0;
  uint64_t d = 0;
  auto field = [&](size_t at, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v |= uint64_t{s.at(at + i)} << (8 * i);
    return v;
  };
  // The distance is taken from the current end, so the source moves on with each byte written. A
  // marker then goes on reading where the copy before it stopped.
  auto copy = [&]() {
    require(d >= 1 && d <= out.size(), "model: offset outside the output");
    for (uint64_t i = 0; i < unit; ++i) {
      const uint8_t v = out[out.size() - d];
      out.push_back(v);
    }
  };
  while (p < s.size()) {
    const uint8_t b = s[p];
    // Has to come before the token forms, since 0x83 also fits the Match64 branch below. The flag
    // stays set after a marker, so a run of them is read one by one.
    if (repeatable && b == kRepeatMarker) {
      copy();
      ++p;
      continue;
    }
    repeatable = false;
    const unsigned low = b & 0xF;
    if (low == 0x3) {
      const unsigned h = b >> 4;
      if (h == 0) {
        // For a body of 0xE7 0x00 the low bits give 6 - 3 = 3 bytes, bit 2 gives unit 28, and 0xE7
        // >> 3 gives offset 28.
        const unsigned n = 6 - (s.at(p + 1) & 3);
        const uint64_t v = field(p + 1, n - 1);
        unit = (v & 4) ? 28 : 18;
        d = v >> 3;
        p += n;
        repeatable = true;
        copy();
      } else if (h <= 7) {
        for (unsigned i = 0; i < h; ++i) out.push_back(s.at(p + 1 + i));
        p += 1 + h;
      } else if (h <= 9) {
        d = field(p + 1, 5);
        unit = 64;
        p += 6;
        repeatable = true;
        copy();
      } else {
        d = field(p + 1, 3);
        unit = 36 - 2 * h;
        p += 4;
        copy();
      }
    } else if (low == 0xC) {
      const unsigned n = (b & 0x40) ? 2 : 3;
      d = field(p, n) >> 7;
      unit = 6 + 8 * ((b >> 4) & 3);
      p += n;
      repeatable = true;
      copy();
    } else if ((b & 3) != 0) {
      const unsigned n = 4 - (b & 3);
      d = field(p, n) >> 4;
      unit = 16 - 4 * ((b >> 2) & 3);
      p += n;
      copy();
    } else {
      // Only low nibbles 0, 4 and 8 get here, for tokens of 4, 3 and 2 bytes.
      const unsigned n = 4 - ((b >> 2) & 3);
      d = field(p, n) >> 4;
      unit = 24;
      p += n;
      repeatable = true;
      copy();
    }
  }
  return out;
}

// One seed repeats the same stream under one standard library only, since the algorithm of
// uniform_int_distribution is left to the implementation. The output may pass target_output by
// part of the last token or stretch of runs.
GeneratedStream generate_stream(uint64_t seed, uint64_t target_output) {
  std::mt19937_64 rng(seed);
  auto pick = [&](uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng); };
  auto data_byte = [&]() -> uint8_t {
    switch (pick(0, 7)) {
      case 0: return kRepeatMarker;
      case 1: return kMatch18or28Byte;
      case 2: return kMatch64Byte;
      default: return static_cast<uint8_t>(rng());
    }
  };
  auto repeat_count = [&]() -> unsigned {
    const uint64_t r = pick(0, 99);
    if (r < 50) return 0;
    if (r < 80) return static_cast<unsigned>(pick(1, 4));
    if (r < 95) return static_cast<unsigned>(pick(5, 10));
    return static_cast<unsigned>(pick(11, 40));
  };

  GeneratedStream g;
  uint64_t out = 0;
  bool after_repeatable = false;

  // An offset in [t, min(out, limit)]: near T, near the farthest, or anywhere. 0 if none fits.
  auto choose_offset = [&](uint64_t t, unsigned bits) -> uint64_t {
    const uint64_t hi = std::min(out, max_offset(bits));
    if (t > hi) return 0;
    switch (pick(0, 3)) {
      case 0: return pick(t, std::min(hi, t + 8));
      case 1: return pick(std::max(t, hi > 8 ? hi - 8 : 0), hi);
      default: return pick(t, hi);
    }
  };
  // Emits a match of `unit` with up to `repeats` markers, fewer when the offset cannot hold them.
  auto emit = [&](auto writer, unsigned unit, unsigned bits, unsigned repeats, bool repeatable) {
    for (;;) {
      // All copies together must read from before the token, so the offset is at least their total
      // length. With 1000 bytes out, a Match64 with 40 markers needs 2624, with 20 it needs 1344,
      // and with 10 it needs 704, which fits.
      const uint64_t t = uint64_t{unit} * (1 + repeats);
      const uint64_t d = choose_offset(t, bits);
      if (d != 0) {
        append(g.stream, writer(d));
        append(g.stream, markers(repeats));
        out += t;
        after_repeatable = repeatable;
        return;
      }
      // Nothing was written and `out` is unchanged, so the main loop draws another kind. The
      // literal kinds keep it moving forward.
      if (repeats == 0) return;
      repeats /= 2;
    }
  };

  while (out < target_output) {
    const uint64_t kind = pick(0, 10);
    if (kind == 10) {  // a stretch of 7-literal runs, as data that does not compress gives
      for (uint64_t n = pick(1, 12); n > 0; --n) {
        Bytes lits(7);
        for (auto& b : lits) b = data_byte();
        append(g.stream, literal_run(lits));
        out += 7;
      }
      after_repeatable = false;
      continue;
    }
    // The first bytes have to be literals, as there is little or no output for a match to reach
    // into.
    if (out < 16 || kind <= 2) {
      Bytes lits(pick(1, 7));
      for (auto& b : lits) b = data_byte();
      append(g.stream, literal_run(lits));
      out += lits.size();
      after_repeatable = false;
      continue;
    }
    switch (kind) {
      case 3: {
        const unsigned bytes = static_cast<unsigned>(pick(1, 3));
        const unsigned unit = 4 * static_cast<unsigned>(bytes == 1 ? pick(1, 3) : pick(1, 4));
        emit([&](uint64_t d) { return short_match(bytes, unit, d); }, unit, 8 * bytes - 4, 0, false);
        break;
      }
      case 4: {
        const unsigned unit = 6 + 2 * static_cast<unsigned>(pick(0, 5));
        emit([&](uint64_t d) { return even_match(unit, d); }, unit, 24, 0, false);
        break;
      }
      case 5: {
        const unsigned bytes = static_cast<unsigned>(pick(2, 3));
        const unsigned unit = 6 + 8 * static_cast<unsigned>(pick(0, 3));
        emit([&](uint64_t d) { return stride_match(bytes, unit, d); }, unit, bytes == 2 ? 9 : 17,
             repeat_count(), true);
        break;
      }
      case 6: {
        const unsigned bytes = static_cast<unsigned>(pick(2, 4));
        emit([&](uint64_t d) { return match24(bytes, d); }, 24, 8 * bytes - 4, repeat_count(), true);
        break;
      }
      case 7: {
        const unsigned bytes = static_cast<unsigned>(pick(3, 6));
        const unsigned unit = pick(0, 1) ? 28 : 18;
        emit([&](uint64_t d) { return match18or28(bytes, unit, d); }, unit, 8 * bytes - 11, repeat_count(),
             true);
        break;
      }
      // Kinds 8 and 9 both land here.
      default: {
        // 0x83 opens a Match64 wherever it cannot be read as a marker.
        const uint8_t first = (!after_repeatable && pick(0, 1)) ? kRepeatMarker : kMatch64Byte;
        emit([&](uint64_t d) { return match64(d, first); }, 64, 40, repeat_count(), true);
        break;
      }
    }
  }
  // The size really produced, which can be above the target.
  g.decoded_size = out;
  return g;
}

PaddedStream::PaddedStream(const Bytes& stream, uint64_t front, uint64_t tail, uint8_t fill)
    : block_(new uint8_t[front + stream.size() + tail]), front_(front), size_(stream.size()) {
  std::memset(block_.get(), fill, front + stream.size() + tail);
  // An empty vector may return a null data(), which memcpy must not be given even for zero bytes.
  if (!stream.empty()) std::memcpy(block_.get() + front, stream.data(), stream.size());
}

OutputBuffer::OutputBuffer(uint64_t size, uint64_t slack, uint8_t fill)
    : block_(new uint8_t[size + slack]), capacity_(size + slack) {
  std::memset(block_.get(), fill, capacity_);
}

uint8_t damage_byte(std::mt19937_64& rng) {
  static constexpr uint8_t kSpecial[] = {kRepeatMarker, kMatch64Byte, kMatch18or28Byte, 0x73, 0x13, 0x00};
  return (rng() % 3 == 0) ? kSpecial[rng() % sizeof kSpecial] : static_cast<uint8_t>(rng());
}

// The stream must not be empty, since places are drawn modulo its size. Changes may hit one place
// twice or put back the same value, so the result can equal the input.
Bytes damage(const Bytes& stream, Damage how, std::mt19937_64& rng) {
  Bytes s = stream;
  switch (how) {
    case Damage::bytes_changed:
      for (uint64_t n = 1 + rng() % 3; n > 0; --n) s[rng() % s.size()] = damage_byte(rng);
      break;
    case Damage::bits_flipped:
      for (uint64_t n = 1 + rng() % 2; n > 0; --n) s[rng() % s.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      break;
    case Damage::markers_put_in:
      // The + 1 lets a marker also go after the last byte, and the size is read anew as the stream
      // grows.
      for (uint64_t n = 1 + rng() % 4; n > 0; --n)
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(rng() % (s.size() + 1)), kRepeatMarker);
      break;
    case Damage::cut:
      // Leaves 0 to size - 1 bytes, so the result is shorter and may be empty.
      s.resize(rng() % s.size());
      break;
  }
  return s;
}

}  // namespace tarvolisk::stream::testing
