// tarvolisk._tarvolisk: the library (include/tarvolisk.h) and the .tvk frame
// code (tvk/) for Python. Buffers come in through the buffer protocol and are
// held for the call; every call into the library or the frame code runs with
// the GIL released, so that threads compress and decode at once.
#include <pybind11/pybind11.h>

#include <tarvolisk.h>

#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tvk/compress.h"
#include "tvk/decode.h"
#include "tvk/frame_format.h"

namespace py = pybind11;

namespace {

// tarvolisk.Error (tarvolisk/_error.py), taken when the module is loaded.
PyObject* error_type = nullptr;

// Raises tarvolisk.Error(message) with its `offset` (where the fault is, or
// None) and `result` (the library's result code, or None).
[[noreturn]] void raise_error(const std::string& message, std::optional<uint64_t> offset = std::nullopt,
                              std::optional<int> result = std::nullopt) {
  // error_type is a bare pointer whose one reference must last, so it is borrowed here: the
  // temporary takes a reference of its own and drops only that. Both arms of each ternary are made
  // py::object so that their types agree.
  py::object error = py::reinterpret_borrow<py::object>(error_type)(
      message, offset ? py::object(py::int_(*offset)) : py::object(py::none()),
      result ? py::object(py::int_(*result)) : py::object(py::none()));
  // The constructor of py::error_already_set fetches the pending Python error, so the error has to
  // be set before the throw. All of this needs the GIL, which is why callers raise only after
  // their unlocked block has closed.
  PyErr_SetObject(error_type, error.ptr());
  throw py::error_already_set();
}

// The offset goes out twice: in the text for a reader, and as the exception's attribute for a
// program.
[[noreturn]] void raise_result(const std::string& what, tarvolisk_result r, std::optional<uint64_t> offset) {
  std::string message = what + ": " + tarvolisk_result_text(r);
  if (offset) message += " (stream offset " + std::to_string(*offset) + ")";
  raise_error(message, offset, static_cast<int>(r));
}

// A contiguous buffer (C or Fortran order: its bytes as they lie in memory)
// held until the end of the call.
class Buffer {
 public:
  // When this throws, the destructor does not run, which is right because a failed
  // PyObject_GetBuffer leaves nothing to release.
  Buffer(py::handle object, bool writable, const char* name) {
    const int flags = PyBUF_ANY_CONTIGUOUS | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(object.ptr(), &view_, flags) == 0) return;
    // A TypeError can also come from an object that does have the buffer protocol, so the object
    // itself is asked as well. Only one without the protocol gets the "bytes-like" message; every
    // other failure keeps the exporter's reason below.
    if (PyErr_ExceptionMatches(PyExc_TypeError) && !PyObject_CheckBuffer(object.ptr())) {
      // The pending Python error is dropped because the C++ exception thrown next sets its own.
      PyErr_Clear();
      throw py::type_error(std::string(name) + ": a bytes-like object is needed, not '" +
                           Py_TYPE(object.ptr())->tp_name + "'");
    }
    // The exporter's own reason (not contiguous, read-only), with the argument's name.
    py::error_already_set cause;
    throw py::buffer_error(std::string(name) + ": " +
                           (writable ? "a writable contiguous buffer is needed" : "a contiguous buffer is needed") +
                           " (" + py::str(cause.value()).cast<std::string>() + ")");
  }
  // Releasing a view needs the GIL, so a Buffer is declared outside the block that gives the GIL
  // up.
  ~Buffer() { PyBuffer_Release(&view_); }
  // A copy would release the same view a second time.
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  const uint8_t* data() const { return static_cast<const uint8_t*>(view_.buf); }
  uint8_t* writable_data() { return static_cast<uint8_t*>(view_.buf); }
  // view_.len counts bytes whatever the item type is: an array of 10 doubles gives 80.
  size_t size() const { return static_cast<size_t>(view_.len); }

 private:
  Py_buffer view_{};
};

// A bytes object of `size` bytes to be filled in place.
py::bytes new_bytes(size_t size) {
  // A larger size would turn negative in the cast to Py_ssize_t. pybind11 hands std::bad_alloc to
  // Python as MemoryError.
  if (size > static_cast<size_t>(std::numeric_limits<Py_ssize_t>::max())) throw std::bad_alloc();
  // With a null source the contents are left uninitialised, so a caller must fill every byte, or
  // cut off the unfilled tail with shrink_bytes, before Python code sees the object.
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (!bytes) throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(bytes);
}

// Writing through this pointer is allowed only while the object is new and no Python code holds
// it, since bytes are immutable to everyone else.
uint8_t* bytes_data(py::bytes& bytes) { return reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(bytes.ptr())); }

// Shrinks a bytes object made by new_bytes to its first `size` bytes.
void shrink_bytes(py::bytes& bytes, size_t size) {
  // Ownership is given up first because _PyBytes_Resize may move the object, and on failure it
  // frees it and sets the pointer to null. Were `bytes` still the owner, it would drop a reference
  // to a dead object. The object must have no other reference.
  PyObject* object = bytes.release().ptr();
  if (_PyBytes_Resize(&object, static_cast<Py_ssize_t>(size)) != 0) throw py::error_already_set();
  bytes = py::reinterpret_steal<py::bytes>(object);
}


// Any integer (__index__: Python's, numpy's); TypeError for anything else.
long long integer_argument(const py::object& value) {
  // PyNumber_Index refuses floats, even whole ones such as 3.0, where a plain conversion to int
  // would accept them. It returns a new reference, dropped as soon as the value is read.
  PyObject* index = PyNumber_Index(value.ptr());
  if (!index) throw py::error_already_set();
  const long long given = PyLong_AsLongLong(index);
  Py_DECREF(index);
  // -1 is both a valid value and the mark of failure, so the pending error decides. An integer
  // beyond long long ends here as OverflowError.
  if (given == -1 && PyErr_Occurred()) throw py::error_already_set();
  return given;
}

// A byte count given by the caller: any integer, 0 or more.
size_t size_argument(const py::object& value, const char* name) {
  const long long given = integer_argument(value);
  if (given < 0) throw py::value_error(std::string(name) + " must be 0 or more, not " + std::to_string(given));
  return static_cast<size_t>(given);
}

// A compression level and decode weight as tarvolisk_compress_level takes them.
struct Level {
  // 0 arises only from None: an explicit 0 lies below TARVOLISK_LEVEL_MIN and is refused by
  // level_arguments.
  int level = 0;  // 0: the default
  double decode_weight = TARVOLISK_DECODE_WEIGHT_DEFAULT;
};

Level level_arguments(const py::object& level, const py::object& decode_weight) {
  Level l;
  if (!level.is_none()) {
    const long long value = integer_argument(level);
    // The range is tested on the long long, before the narrowing to int: 4294967301 (2^32 + 5)
    // could otherwise pass as level 5.
    if (value < TARVOLISK_LEVEL_MIN || value > TARVOLISK_LEVEL_MAX)
      throw py::value_error("level must be " + std::to_string(TARVOLISK_LEVEL_MIN) + " .. " +
                            std::to_string(TARVOLISK_LEVEL_MAX) + ", or None for the default (" +
                            std::to_string(TARVOLISK_LEVEL_DEFAULT) + "), not " +
                            py::repr(level).cast<std::string>());
    l.level = static_cast<int>(value);
  }
  if (!decode_weight.is_none()) {
    const double w = decode_weight.cast<double>();
    // The range test is written as a negation so that NaN is refused: both of its comparisons are
    // false, and NaN also differs from DECODE_WEIGHT_FASTEST, which is let through by its exact
    // value.
    if (!(w >= 0 && w <= 64) && w != TARVOLISK_DECODE_WEIGHT_FASTEST)
      throw py::value_error("decode_weight must be 0 .. 64, DECODE_WEIGHT_FASTEST, or None for the level's own, not " +
                            py::repr(decode_weight).cast<std::string>());
    l.decode_weight = w;
  }
  return l;
}

unsigned thread_count(int threads) {
  if (threads < 0) throw py::value_error("threads must be 0 (one per core) or more, not " + std::to_string(threads));
  // hardware_concurrency() may return 0 when the number is not known; one thread is used then.
  if (threads == 0) return std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(threads);
}

// Writes into a buffer of known capacity, refusing what does not fit.
class SpanSink : public tvk::Sink {
 public:
  // The sink does not own the memory: the bytes object behind `data` must outlive it and must not
  // be resized while it writes.
  SpanSink(uint8_t* data, size_t capacity) : data_(data), capacity_(capacity) {}
  bool write(const uint8_t* data, size_t size) override {
    // used_ never exceeds capacity_, so the subtraction cannot wrap, whereas used_ + size could.
    // With capacity 100 and 90 used, 10 more bytes fit and 11 are refused with nothing written.
    if (size > capacity_ - used_) return false;
    // memcpy must not be given a null pointer even for 0 bytes, and an empty write may come with
    // one.
    if (size) std::memcpy(data_ + used_, data, size);
    used_ += size;
    return true;
  }
  std::string error() const override { return "the frame is larger than its bound (an internal error)"; }
  size_t used() const { return used_; }

 private:
  uint8_t* data_;
  size_t capacity_;
  size_t used_ = 0;
};

py::bytes compress(py::handle data, const py::object& level, const py::object& decode_weight, int threads,
                   uint32_t block_size) {
  // The arguments are checked before the buffer is taken and the output allocated, so a bad one
  // costs nothing.
  const Level l = level_arguments(level, decode_weight);
  if (block_size < tvk::kMinBlockSize || block_size > tvk::kMaxBlockSize)
    throw py::value_error("block_size " + std::to_string(block_size) + " is outside 1 KiB .. 1 GiB");
  tvk::CompressSettings settings;
  settings.block_size = block_size;
  settings.threads = thread_count(threads);
  // At 0 the frame code's own default level in `settings` stays in force.
  if (l.level) settings.level = l.level;
  settings.decode_weight = l.decode_weight;
  Buffer in(data, false, "data");
  // A block's payload is never larger than the block (it is stored when its
  // stream would be), so the frame fits in this; it is cut to size after.
  const size_t blocks = in.size() / block_size + 1;
  // The bound takes the long frame header, the content itself, a header and a checksum for each
  // block, the end mark and the content checksum.
  py::bytes out = new_bytes(tvk::kFrameHeaderSizeLong + in.size() +
                            blocks * (tvk::kBlockHeaderSize + tvk::kBlockChecksumSize) + tvk::kEndMarkSize +
                            tvk::kContentChecksumSize);
  SpanSink sink(bytes_data(out), static_cast<size_t>(PyBytes_GET_SIZE(out.ptr())));
  std::string error;
  bool ok = false;
  {
    // No Python object may be touched until this goes out of scope. The code below works on raw
    // pointers only: `in` keeps the input alive, and `out` is not yet known to any other thread.
    py::gil_scoped_release unlocked;
    tvk::MemorySource source(in.data(), in.size());
    tvk::CompressStats stats;
    ok = tvk::compress_frame(source, in.size(), sink, settings, stats, error);
  }
  // This is tested outside the block because raising needs the GIL back.
  if (!ok) raise_error("compress: " + error);
  // The sink's pointer into `out` is stale from here on, since the resize may move the object.
  shrink_bytes(out, sink.used());
  return out;
}

// Reads every frame of `in` and checks its structure (and with
// `check_blocks`, every block checksum): the frames and their whole content size.
uint64_t read_frames(const Buffer& in, std::vector<tvk::FrameInfo>& frames, bool check_blocks) {
  tvk::FrameError fe;
  bool ok;
  {
    py::gil_scoped_release unlocked;
    ok = tvk::read_frames(in.data(), in.size(), frames, fe, check_blocks);
  }
  // The offset is written in the same form that offset_in looks for, and is passed on as a number
  // too.
  if (!ok) raise_error(fe.message + " (at offset " + std::to_string(fe.offset) + ")", fe.offset);
  uint64_t content = 0;
  for (const tvk::FrameInfo& f : frames) content += f.content_size;
  return content;
}

// The offset that the frame code's messages end with ("... (at offset N)").
std::optional<uint64_t> offset_in(const std::string& message) {
  const std::string mark = "(at offset ";
  // The last mark is taken, since the offset stands at the end and the text before it might hold
  // the same words.
  const size_t at = message.rfind(mark);
  if (at == std::string::npos) return std::nullopt;
  uint64_t offset = 0;
  size_t i = at + mark.size();
  // Without a digit after the mark there is no offset to give, and 0 would be a false one.
  if (i >= message.size() || message[i] < '0' || message[i] > '9') return std::nullopt;
  // The digits are gathered from the left: "(at offset 407)" goes 4, 40, 407 and stops at the
  // bracket.
  for (; i < message.size() && message[i] >= '0' && message[i] <= '9'; ++i) offset = offset * 10 + (message[i] - '0');
  return offset;
}

// Decodes the frames of `in` into dst[0 .. capacity).
void decode_frames(const Buffer& in, const std::vector<tvk::FrameInfo>& frames, uint8_t* dst, size_t capacity,
                   int threads) {
  // A negative thread count is refused here, before the GIL is released or any byte decoded.
  const unsigned workers = thread_count(threads);
  std::string error;
  bool ok;
  {
    py::gil_scoped_release unlocked;
    ok = tvk::decode_frames_into(in.data(), in.size(), frames, dst, capacity, workers, error);
  }
  // decode_frames_into reports failure as text alone, so the offset for the exception is read back
  // out of the message.
  if (!ok) raise_error(error, offset_in(error));
}

py::bytes decompress(py::handle data, int threads, const py::object& max_size) {
  Buffer in(data, false, "data");
  std::vector<tvk::FrameInfo> frames;
  // Block checksums are left out of this pass. The output is still private at this point: if
  // decoding fails, the exception discards it and the caller gets no partial result.
  const uint64_t content = read_frames(in, frames, false);
  if (!max_size.is_none()) {
    const size_t most = size_argument(max_size, "max_size");
    // This comes before new_bytes, so a small input whose headers state a huge content cannot
    // cause a large allocation when max_size is given. Content equal to max_size is accepted.
    if (content > most)
      raise_error("the frames hold " + std::to_string(content) + " bytes, more than max_size (" +
                  std::to_string(most) + ")");
  }
  // Tested before the cast to size_t, which could cut the value short where size_t has 32 bits.
  if (content > static_cast<uint64_t>(std::numeric_limits<Py_ssize_t>::max()))
    raise_error("the content of " + std::to_string(content) + " bytes is too large for one bytes object");
  py::bytes out = new_bytes(static_cast<size_t>(content));
  decode_frames(in, frames, bytes_data(out), static_cast<size_t>(content), threads);
  return out;
}

size_t decompress_into(py::handle data, py::handle out, int threads) {
  Buffer in(data, false, "data");
  Buffer dst(out, true, "out");
  // The block checksums are all checked before the first byte lands in `out`.
  std::vector<tvk::FrameInfo> frames;
  const uint64_t content = read_frames(in, frames, true);
  // The capacity is the whole of `out`, which may be larger than the content; the returned count
  // tells the caller how much of it is meant.
  decode_frames(in, frames, dst.writable_data(), dst.size(), threads);
  return static_cast<size_t>(content);
}

py::bytes compress_block(py::handle data, const py::object& level, const py::object& decode_weight) {
  const Level l = level_arguments(level, decode_weight);
  Buffer in(data, false, "data");
  const size_t bound = tarvolisk_compress_bound(in.size());
  // A bound of 0 for input that is not empty means that no bound can be given.
  if (bound == 0 && in.size() != 0) raise_error("compress_block: the input is too large");
  py::bytes out = new_bytes(bound);
  uint8_t* dst = bytes_data(out);
  size_t produced = 0;
  tarvolisk_result r;
  {
    py::gil_scoped_release unlocked;
    r = tarvolisk_compress_level(in.data(), in.size(), dst, bound, &produced, l.level, l.decode_weight);
  }
  // Lack of memory becomes Python's MemoryError; every other failure becomes tarvolisk.Error with
  // its result code.
  if (r == TARVOLISK_OUT_OF_MEMORY) throw std::bad_alloc();
  if (r != TARVOLISK_OK) raise_result("compress_block", r, std::nullopt);
  shrink_bytes(out, produced);
  return out;
}

py::bytes decompress_block(py::handle data, const py::object& size_arg) {
  Buffer in(data, false, "data");
  size_t size = 0;
  size_t error_offset = 0;
  if (size_arg.is_none()) {
    tarvolisk_result r;
    {
      py::gil_scoped_release unlocked;
      // This walk yields the exact size, so the stream is gone through twice when the caller gives
      // none. A faulty stream is refused here, before the output is allocated.
      r = tarvolisk_decoded_size(in.data(), in.size(), &size, &error_offset);
    }
    if (r != TARVOLISK_OK) raise_result("stream refused", r, error_offset);
  } else {
    size = size_argument(size_arg, "size");
  }
  // A size given by the caller is allocated as it stands, before the stream is looked at.
  py::bytes out = new_bytes(size);
  uint8_t* dst = bytes_data(out);
  size_t produced = 0;
  tarvolisk_result r;
  {
    py::gil_scoped_release unlocked;
    r = tarvolisk_decode(in.data(), in.size(), dst, size, &produced, &error_offset);
  }
  // Handled apart from the other results so that the message can name the size that was exceeded;
  // no stream offset is attached.
  if (r == TARVOLISK_OUTPUT_TOO_LARGE)
    raise_error("stream refused: it decodes to more than the " + std::to_string(size) + " bytes given", std::nullopt,
                static_cast<int>(r));
  if (r != TARVOLISK_OK) raise_result("stream refused", r, error_offset);
  // A stream that ends early is refused as well: with size 100 and 80 bytes produced, the last 20
  // would be uninitialised memory handed to Python.
  if (produced != size)
    raise_error("stream refused: it decodes to " + std::to_string(produced) + " bytes, not the " +
                std::to_string(size) + " given");
  return out;
}

}  // namespace

PYBIND11_MODULE(_tarvolisk, m) {
  m.doc() = "Tarvolisk compression: .tvk frames and bare streams (the extension of the tarvolisk package)";

  py::object error = py::module_::import("tarvolisk._error").attr("Error");
  // The reference is kept in a raw pointer and never dropped. A static py::object would be
  // destroyed at process exit, possibly after the interpreter is gone.
  error_type = error.inc_ref().ptr();  // held for the life of the process
  // The same class object is exported, so catching either name catches what raise_error throws.
  m.attr("Error") = error;

  m.attr("DEFAULT_BLOCK_SIZE") = tvk::kDefaultBlockSize;
  m.def("library_version", [] { return std::string(tarvolisk_version()); },
        "The library's version, \"MAJOR.MINOR.PATCH\".");
  m.def("compress_bound", &tarvolisk_compress_bound, py::arg("size"),
        "The largest bare stream compress_block makes of `size` bytes.");

  m.attr("LEVEL_MIN") = TARVOLISK_LEVEL_MIN;
  m.attr("LEVEL_MAX") = TARVOLISK_LEVEL_MAX;
  m.attr("LEVEL_DEFAULT") = TARVOLISK_LEVEL_DEFAULT;
  m.attr("DECODE_WEIGHT_FASTEST") = TARVOLISK_DECODE_WEIGHT_FASTEST;
  // Arguments after py::kw_only() must be given by name. The None defaults reach level_arguments,
  // which turns them into the library's defaults.
  m.def("compress", &compress, py::arg("data"), py::arg("level") = py::none(), py::kw_only(),
        py::arg("decode_weight") = py::none(), py::arg("threads") = 1, py::arg("block_size") = tvk::kDefaultBlockSize,
        "Compresses `data` into one .tvk frame (sizes and checksums included) at `level` (1 .. 9; None: the "
        "default, 5) with `decode_weight` (levels 6 .. 9: 0 the smallest stream .. 64; DECODE_WEIGHT_FASTEST: per "
        "block the fastest to decode no larger than level 5's; None: the level's own).");
  m.def("decompress", &decompress, py::arg("data"), py::kw_only(), py::arg("threads") = 1,
        py::arg("max_size") = py::none(),
        "Decodes every .tvk frame of `data`, checked whole before it is returned. The output is sized from the "
        "frames' headers: `max_size` refuses frames that state more bytes than that before any is allocated.");
  m.def("decompress_into", &decompress_into, py::arg("data"), py::arg("out"), py::kw_only(),
        py::arg("threads") = 1,
        "Decodes every .tvk frame of `data` into the writable buffer `out`; returns the number of bytes written. "
        "Every block checksum is checked before the first byte is written to `out`.");
  m.def("compress_block", &compress_block, py::arg("data"), py::arg("level") = py::none(), py::kw_only(),
        py::arg("decode_weight") = py::none(),
        "Compresses `data` into a bare stream (no sizes, no checksums) at `level` with `decode_weight`, as compress.");
  m.def("decompress_block", &decompress_block, py::arg("data"), py::arg("size") = py::none(),
        "Decodes a bare stream to exactly `size` bytes (None: the size is found first by a walk over the stream, "
        "which costs about as much as the decoding).");
}
