// Shared pieces of the Python bindings: argument conversion and checks,
// exceptions, and the lock that serialises every user of the library's
// process-wide random generator.
#ifndef KALVO_PYTHON_CONVERT_H_
#define KALVO_PYTHON_CONVERT_H_

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <mutex>
#include <string>
#include <vector>

namespace kalvo_python {

namespace py = pybind11;

// A C-contiguous float64 array (conversions into it may cast any real dtype).
using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Converts a real array-like (anything numpy.asarray accepts whose dtype is
// boolean, integer or floating point) into a C-contiguous float64 array of
// exactly `ndim` dimensions. The input itself is returned when it already is
// one, otherwise a converted copy. Raises TypeError for complex or non-numeric
// data and ValueError for a wrong number of dimensions or an extent the C
// interface cannot count (checked before anything is copied), naming `name`.
DoubleArray ToDoubleArray(py::handle object, const char *name, int ndim);

// As ToDoubleArray, but always a fresh copy that nothing else references.
DoubleArray ToDoubleArrayCopy(py::handle object, const char *name, int ndim);

// What a waveform's samples must be: finite (the analyses), or anything
// (wavwrite, which stores NaN as 0 and clips infinities).
enum class Samples { kFinite, kAny };

// A waveform argument: as ToDoubleArray with one dimension, and floating
// point. Integer (and boolean) samples are refused with a TypeError that
// says how to scale them, since the library takes samples in -1 ... 1 and
// integer PCM passed unscaled would clip; NaN and infinities are refused
// with a ValueError unless `samples` is kAny.
DoubleArray ToWaveform(py::handle object, const char *name, Samples samples = Samples::kFinite);

// A sampling rate in Hz: an int (a Python or NumPy integer) or a float with
// an integral value (16000.0). Converted by the type caster below; anything
// else raises TypeError, a fractional or non-finite float or a value
// outside the int range ValueError, naming fs.
struct SamplingRate {
  int value = 0;
  operator int() const { return value; }  // NOLINT(google-explicit-constructor)
};

// Length of dimension `axis` as an int; ValueError naming `name` when it
// exceeds what the C interface can count.
int Extent(const DoubleArray &array, int axis, const char *name);

// "(3, 4)": the shape as Python prints it.
std::string ShapeText(const py::array &array);

// ValueError unless every element is finite (and, with `positive`, > 0).
void CheckFinite(const DoubleArray &array, const char *name);
void CheckPositiveFinite(const DoubleArray &array, const char *name, const char *reason);
void CheckNoNaN(const DoubleArray &array, const char *name);

// ValueError unless the scalar is finite and > 0.
void CheckPositiveScalar(double value, const char *name);
// ValueError unless value >= minimum.
void CheckAtLeast(long long value, long long minimum, const char *name);

bool IsPowerOfTwo(long long value);

// Row pointers of a 2-D C-contiguous array, for the library's double**
// matrices. The vector stays valid while the array does.
std::vector<double *> RowPointers(DoubleArray &array);
std::vector<const double *> ConstRowPointers(const DoubleArray &array);

// A fresh rows x columns float64 array (zero-initialised).
DoubleArray NewMatrix(py::ssize_t rows, py::ssize_t columns);
DoubleArray NewVector(py::ssize_t length);

// Filesystem path from a str, bytes or os.PathLike, encoded as the operating
// system expects. ValueError for an embedded NUL.
std::string PathArgument(py::handle path, const char *name);

// Raises OSError(errno, message, path): Python picks the matching subclass
// (FileNotFoundError, PermissionError, ...) from the error number.
[[noreturn]] void RaiseOSError(int error_number, const std::string &message,
                               const std::string &path);

// The library's Gaussian generator is one process-wide state that CheapTrick,
// D4C and Synthesis reseed and that they and Synthesis2 draw from. Every
// binding that reaches it holds this mutex for the whole call, so that
// concurrent Python threads see the results of sequential calls. Take it
// only after releasing the GIL.
std::mutex &RandomGeneratorMutex();

// Registration of each group of functions (one source file each).
void RegisterAnalysis(py::module_ &m);
void RegisterSpectral(py::module_ &m);
void RegisterSynthesis(py::module_ &m);
void RegisterStreaming(py::module_ &m);
void RegisterCodec(py::module_ &m);
void RegisterFiles(py::module_ &m);

}  // namespace kalvo_python

namespace pybind11 {
namespace detail {

template <>
struct type_caster<kalvo_python::SamplingRate> {
  PYBIND11_TYPE_CASTER(kalvo_python::SamplingRate, const_name("int"));
  bool load(handle source, bool);
  static handle cast(kalvo_python::SamplingRate rate, return_value_policy, handle) {
    return PyLong_FromLong(rate.value);
  }
};

}  // namespace detail
}  // namespace pybind11

#endif  // KALVO_PYTHON_CONVERT_H_
