// Streaming (real-time) synthesis.
//
// The C synthesizer references the caller's spectrogram and aperiodicity rows
// for as long as it holds a block. The Python object therefore copies every
// accepted block into storage of its own and keeps it until the synthesizer
// has released the block (oldest_block has moved past it), or until refresh
// or close.
#include <kalvo/synthesisrealtime.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>

#include "convert.h"
#include "synthesis_arguments.h"

namespace kalvo_python {

namespace {

// One accepted block: contiguous copies of its matrices and their row tables.
struct HeldBlock {
  // Value of blocks_added just before the block was offered, so the first block of a stream has 0.
  // ReleasePassedBlocks compares it with oldest_block.
  int counter = 0;
  std::vector<double> spectrogram;
  std::vector<double> aperiodicity;
  // The row tables point into the two vectors above. Moving a HeldBlock keeps them valid, since a
  // moved vector hands over its heap buffer; a copied one would still point into the source's
  // buffers.
  std::vector<double *> spectrogram_rows;
  std::vector<double *> aperiodicity_rows;
};

// Builds the pointer-per-row view that the C interface takes over contiguous storage: with 3
// columns, row 2 starts at element 6. The vector must not be resized afterwards, or the pointers
// dangle. The cast makes the offset a size_t product, which a large block could overflow as int.
std::vector<double *> RowsOf(std::vector<double> &values, int rows, int columns) {
  std::vector<double *> table(static_cast<size_t>(rows));
  for (int i = 0; i < rows; ++i) table[i] = values.data() + static_cast<size_t>(i) * columns;
  return table;
}

// Owns one C synthesizer together with the blocks it still refers to. AddParameters appends a
// copy, Synthesize draws a buffer, and both then drop the copies that the synthesizer has moved
// past. One mutex guards the record, the copies and the open flag, so calls from several threads
// run one after the other.
class StreamingSynthesizer {
 public:
  StreamingSynthesizer(SamplingRate fs, double frame_period, int fft_size, int buffer_size,
                       int number_of_slots)
      : frame_period_ms_(frame_period) {
    CheckAtLeast(fs, 1, "fs");
    CheckPositiveScalar(frame_period, "frame_period");
    // Below 1000 a frame would be shorter than one sample. 5 ms at 16000 Hz gives 80000, or 80
    // samples per frame, while 0.05 ms gives 800 and is refused.
    if (!(frame_period * fs >= 1000.0))
      throw py::value_error(
          "frame_period must cover at least one sample: frame_period * fs "
          "must be at least 1000 (ms times Hz)");
    // 4 is the smallest size with 3 columns, which is the minimum AddParameters asks of each
    // block.
    if (fft_size < 4 || !IsPowerOfTwo(fft_size))
      throw py::value_error("fft_size must be a power of two >= 4, got " +
                            std::to_string(fft_size));
    CheckAtLeast(buffer_size, 1, "buffer_size");
    CheckAtLeast(number_of_slots, 1, "number_of_slots");
    // The sums are formed in 64 bits so that the test itself cannot overflow. An fft_size of 2**28
    // gives 1342177280 and passes the second bound; 2**29 gives 2684354560, above INT_MAX, and is
    // refused.
    if (2LL * buffer_size + fft_size > INT_MAX || 5LL * fft_size > INT_MAX)
      throw py::value_error("buffer_size and fft_size are too large");
    InitializeSynthesizer(fs, frame_period, fft_size, buffer_size, number_of_slots, &synth_);
    // Set only after initialisation. When a check above throws, no destructor runs for this
    // object, and none is needed because the C record has not been set up yet.
    open_ = true;
  }

  // Close does nothing on a closed object, so an explicit close() or the end of a with block may
  // come first.
  ~StreamingSynthesizer() { Close(); }

  // A copy would share the C record's resources and destroy them twice, and its synthesizer would
  // still refer to the blocks held by the original.
  StreamingSynthesizer(const StreamingSynthesizer &) = delete;
  StreamingSynthesizer &operator=(const StreamingSynthesizer &) = delete;

  bool AddParameters(py::object f0_object, py::object sp_object, py::object ap_object) {
    // Copies are taken with the GIL held; the synthesizer is then touched
    // only with it released.
    DoubleArray f0 = ToDoubleArrayCopy(f0_object, "f0", 1);
    // sp and ap need no forced copy because they are copied into the HeldBlock below. f0 gets its
    // private copy because its data is passed on through a mutable pointer.
    DoubleArray sp = ToDoubleArray(sp_object, "sp", 2);
    DoubleArray ap = ToDoubleArray(ap_object, "ap", 2);
    CheckAtLeast(f0.shape(0), 1, "len(f0)");
    CheckSynthesisFrames(f0, sp, ap, 3);
    const int f0_length = Extent(f0, 0, "f0");
    const int bins = static_cast<int>(sp.shape(1));
    {
      // An early check under a short lock, so that a wrong width or a closed object is reported
      // before the matrices are copied. The lock is dropped for the copying, and other threads can
      // use the synthesizer meanwhile.
      std::lock_guard<std::mutex> lock(mutex_);
      RequireOpen();
      if (bins != synth_.fft_size / 2 + 1)
        throw py::value_error(
            "sp must have fft_size / 2 + 1 = " + std::to_string(synth_.fft_size / 2 + 1) +
            " columns, got shape " + ShapeText(sp));
    }
    HeldBlock block;
    // Relies on the array being contiguous and row by row, which is also the layout RowsOf
    // assumes.
    block.spectrogram.assign(sp.data(), sp.data() + sp.size());
    block.aperiodicity.assign(ap.data(), ap.data() + ap.size());
    block.spectrogram_rows = RowsOf(block.spectrogram, f0_length, bins);
    block.aperiodicity_rows = RowsOf(block.aperiodicity, f0_length, bins);

    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked again because another thread may have closed the synthesizer since the first lock
    // was dropped.
    RequireOpen();
    // Has to be read before the call, since accepting the block advances blocks_added.
    block.counter = synth_.blocks_added;
    const int accepted =
        ::AddParameters(f0.mutable_data(), f0_length, block.spectrogram_rows.data(),
                        block.aperiodicity_rows.data(), &synth_);
    // The synthesizer already holds pointers into the block. The move leaves them valid because
    // the heap buffers change owner without changing address. A refused block is freed on return.
    if (accepted == 1) held_.push_back(std::move(block));
    ReleasePassedBlocks();
    return accepted == 1;
  }

  // Works in three steps: read the buffer size, allocate the NumPy array while the GIL is held,
  // then synthesize and copy with it released. The array is allocated even when the answer turns
  // out to be None, and is then simply dropped.
  py::object Synthesize() {
    int buffer_size;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      RequireOpen();
      buffer_size = synth_.buffer_size;
    }
    DoubleArray output = NewVector(buffer_size);
    int delivered;
    {
      py::gil_scoped_release release;
      std::lock_guard<std::mutex> lock(mutex_);
      // The lock was given up for the allocation, so a close() from another thread may have come
      // in between.
      RequireOpen();
      {
        // Lock order is mutex_ first, then the generator's mutex. The offline functions take only
        // the latter, so no cycle can form; a new method that needs both must keep this order. The
        // inner scope frees the generator before the copying.
        std::lock_guard<std::mutex> noise_lock(RandomGeneratorMutex());
        delivered = Synthesis2(&synth_);
      }
      if (delivered == 1) {
        // Copied while mutex_ is still held, because the next Synthesis2 call on this object may
        // overwrite output_buffer.
        std::memcpy(output.mutable_data(), synth_.output_buffer, sizeof(double) * buffer_size);
        // A delivered buffer can move oldest_block forward, which is what frees copies here. After
        // a refusal nothing has changed, so there is nothing to free.
        ReleasePassedBlocks();
      }
    }
    // Placed outside the block above because creating Python objects needs the GIL, which is held
    // again here.
    if (delivered != 1) return py::none();
    return py::object(std::move(output));
  }

  bool IsLockedNow() {
    std::lock_guard<std::mutex> lock(mutex_);
    RequireOpen();
    return IsLocked(&synth_) == 1;
  }

  void Refresh() {
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(mutex_);
    RequireOpen();
    // Before the clear: the synthesizer must let go of its blocks while the memory they refer to
    // still exists.
    RefreshSynthesizer(&synth_);
    held_.clear();
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Makes repeated calls harmless, so that the C record is destroyed once.
    if (!open_) return;
    // Same order as in Refresh: first the synthesizer that refers to the copies, then the copies.
    DestroySynthesizer(&synth_);
    held_.clear();
    open_ = false;
  }

  bool Closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !open_;
  }

  // Read-only view of one counter of the record.
  int Field(int KalvoSynthesizer::*field) {
    std::lock_guard<std::mutex> lock(mutex_);
    RequireOpen();
    // The pointer to member lets one locked accessor serve the int properties registered below.
    // They raise once the object is closed.
    return synth_.*field;
  }

  int HeldBlocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    // There is no RequireOpen here, so the property still works after close() and then gives 0, as
    // Close empties the queue.
    return static_cast<int>(held_.size());
  }

  // Needs no lock because the value is const from construction on. It also stays readable after
  // close(), unlike fs and fft_size.
  double FramePeriod() const { return frame_period_ms_; }

 private:
  // py::value_error only carries its message until pybind11 translates it
  // with the GIL held, so it may be thrown while the GIL is released.
  void RequireOpen() const {
    if (!open_) throw py::value_error("the synthesizer is closed");
  }

  // The caller must hold mutex_. Blocks are appended in counter order, so the loop can stop at the
  // first one still in use: with counters 0, 1, 2, 3 and oldest_block 2 it drops 0 and 1.
  void ReleasePassedBlocks() {
    while (!held_.empty() && held_.front().counter < synth_.oldest_block) held_.pop_front();
  }

  const double frame_period_ms_;
  // Guards open_, synth_ and held_. Several methods take it with the GIL held, so a thread that
  // owns it must not wait for the GIL, or the two would block each other. This is why the methods
  // that release the GIL declare the release before the lock.
  std::mutex mutex_;
  bool open_ = false;
  KalvoSynthesizer synth_{};
  // Ordered by counter, oldest in front. The destructor's call to Close has already destroyed the
  // synthesizer by the time this member goes away.
  std::deque<HeldBlock> held_;
};

const char kClassDoc[] =
    R"doc(Streaming synthesizer: parameters in blocks of frames, output in buffers.

StreamingSynthesizer(fs, frame_period, fft_size, buffer_size, number_of_slots)

Parameters
----------
fs : int
    Sampling rate in Hz, >= 1.
frame_period : float
    Frame period in milliseconds; frame_period * fs >= 1000 (at least one
    output sample per frame).
fft_size : int
    The FFT size of the spectra, a power of two >= 4; every block's sp and
    ap have fft_size // 2 + 1 columns.
buffer_size : int
    Samples returned by each successful synthesize(), >= 1.
number_of_slots : int
    How many blocks the synthesizer holds at once, >= 1.

Feed blocks with add_parameters() and pull buffers with synthesize() until
it returns None; successive buffers join without gap, the first starting
at time 0. When add_parameters() returns False the ring is full: call
synthesize() first. is_locked() tells when neither can make progress (a
ring of short blocks that all end within the next buffer); only refresh()
helps then.

Each accepted block is copied, and the copy is kept while the synthesizer
holds the block, so the caller's arrays may change or go away at once.

The noise continues the process-wide generator without resetting it: call
reseed_noise() first for reproducible output. Usable as a context manager
(close() on exit). Methods release the GIL; one object may be shared by
threads (its calls are serialised), and synthesize() is serialised with
every other user of the noise generator.)doc";

}  // namespace

void RegisterStreaming(py::module_ &m) {
  py::class_<StreamingSynthesizer>(m, "StreamingSynthesizer", kClassDoc)
      .def(py::init<SamplingRate, double, int, int, int>(), py::arg("fs"), py::arg("frame_period"),
           py::arg("fft_size"), py::arg("buffer_size"), py::arg("number_of_slots"))
      .def("add_parameters", &StreamingSynthesizer::AddParameters, py::arg("f0"), py::arg("sp"),
           py::arg("ap"),
           R"doc(Queues the next block of frames.

Parameters
----------
f0 : array_like of real, shape (frames,)
    F0 in Hz per frame (0.0 unvoiced), at least one frame, finite.
sp : array_like of real, shape (frames, fft_size // 2 + 1)
    Power spectral envelope, positive and finite.
ap : array_like of real, shape (frames, fft_size // 2 + 1)
    Aperiodicity, without NaN.

Returns
-------
bool
    True when the block is accepted (and copied), False when it is refused
    because the ring is full (call synthesize() first) or the stream has
    reached the end of the sample counters' range (refresh() then).

Raises
------
ValueError
    For wrong shapes or values, or when the synthesizer is closed.)doc")
      .def("synthesize", &StreamingSynthesizer::Synthesize,
           R"doc(Makes the next buffer.

Returns
-------
ndarray of float64, shape (buffer_size,), or None
    The next buffer_size output samples, or None when not enough pulses
    are known yet (add more parameters first); None changes nothing.)doc")
      .def("is_locked", &StreamingSynthesizer::IsLockedNow,
           "True when neither add_parameters() nor synthesize() can make progress; only\n"
           "refresh() leaves that state.")
      .def("refresh", &StreamingSynthesizer::Refresh,
           "Discards every block, pulse and partial output and starts the stream again\n"
           "at sample 0 (the noise generator is not reset).")
      .def("close", &StreamingSynthesizer::Close,
           "Releases the synthesizer. Further calls other than close() raise ValueError.")
      .def("__enter__", [](py::object self) { return self; })
      .def(
          "__exit__",
          [](StreamingSynthesizer &self, py::object, py::object, py::object) {
            self.Close();
            // False tells Python not to swallow an exception raised in the with block; the object
            // is closed either way.
            return false;
          },
          py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"))
      .def_property_readonly("closed", &StreamingSynthesizer::Closed,
                             "True once close() has been called.")
      .def_property_readonly(
          "fs", [](StreamingSynthesizer &s) { return s.Field(&KalvoSynthesizer::fs); },
          "Sampling rate in Hz.")
      .def_property_readonly("frame_period", &StreamingSynthesizer::FramePeriod,
                             "Frame period in milliseconds.")
      .def_property_readonly(
          "fft_size", [](StreamingSynthesizer &s) { return s.Field(&KalvoSynthesizer::fft_size); },
          "FFT size of the spectra.")
      .def_property_readonly(
          "buffer_size",
          [](StreamingSynthesizer &s) { return s.Field(&KalvoSynthesizer::buffer_size); },
          "Samples per returned buffer.")
      .def_property_readonly(
          "number_of_slots",
          [](StreamingSynthesizer &s) { return s.Field(&KalvoSynthesizer::number_of_slots); },
          "Ring capacity in blocks.")
      .def_property_readonly(
          "synthesized_samples",
          [](StreamingSynthesizer &s) { return s.Field(&KalvoSynthesizer::synthesized_samples); },
          "Output samples delivered since the start or the last refresh().")
      .def_property_readonly(
          "blocks_added",
          [](StreamingSynthesizer &s) { return s.Field(&KalvoSynthesizer::blocks_added); },
          "Blocks accepted since the start or the last refresh().")
      .def_property_readonly(
          "oldest_block",
          [](StreamingSynthesizer &s) { return s.Field(&KalvoSynthesizer::oldest_block); },
          "Counter of the oldest block still held; earlier blocks are released.")
      .def_property_readonly("held_blocks", &StreamingSynthesizer::HeldBlocks,
                             "Number of block copies currently kept alive.");
}

}  // namespace kalvo_python
