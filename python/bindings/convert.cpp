/*
 * Turns Python arguments into contiguous float64 arrays, row pointers, path strings and integer
 * rates, and refuses bad ones with Python exceptions that name the argument. The array converters
 * share one path: AsArray settles dtype, dimensions and extents, then Convert casts without asking
 * again, so that order must hold. The Check functions walk the result as one flat buffer, which
 * works because DoubleArray is C-contiguous. Code here that creates or inspects Python objects
 * needs the GIL.
 */
#include "convert.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace kalvo_python {

namespace {

std::string Str(py::handle object) { return py::str(object).cast<std::string>(); }

// The extents of an array before it is converted or copied: each must fit
// the C interface's int.
void CheckExtents(const py::array &array, const char *name) {
  // Each axis is tested on its own, so the total may still exceed an int: 100000 x 100000 passes
  // with 10**10 elements.
  for (py::ssize_t axis = 0; axis < array.ndim(); ++axis)
    if (array.shape(axis) > INT_MAX)
      throw py::value_error(
          std::string(name) + " is too large: " + std::to_string(array.shape(axis)) +
          " elements along axis " + std::to_string(axis) + " (at most 2**31 - 1)");
}

// numpy.asarray(object) with the dtype and dimension checks of the
// conversions; nothing is copied for an ndarray.
py::array AsArray(py::handle object, const char *name, int ndim) {
  py::module_ numpy = py::module_::import("numpy");
  py::array array;
  try {
    array = numpy.attr("asarray")(object);
  } catch (py::error_already_set &error) {
    // numpy refuses ragged nesting and the like with ValueError.
    if (error.matches(PyExc_ValueError))
      throw py::value_error(std::string(name) +
                            " must be a real array-like: " + Str(error.value()));
    throw;
  }
  const char kind = array.dtype().kind();
  // The dtype has to be refused here, because Convert casts by force and would drop an imaginary
  // part instead of failing.
  if (kind == 'c') throw py::type_error(std::string(name) + " must be real, not complex");
  if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f')
    throw py::type_error(std::string(name) + " must be a real numeric array-like, got dtype " +
                         Str(array.dtype()));
  if (array.ndim() != ndim)
    throw py::value_error(std::string(name) + " must be a " + std::to_string(ndim) +
                          "-D array, got shape " + ShapeText(array));
  CheckExtents(array, name);
  return array;
}

DoubleArray Convert(const py::array &array, int ndim, bool copy) {
  py::module_ numpy = py::module_::import("numpy");
  DoubleArray result;
  if (copy) {
    // A separate buffer is allocated even for input that is already contiguous float64. Reading
    // ndim extents from shape() relies on AsArray having checked the dimension count.
    result = DoubleArray(std::vector<py::ssize_t>(array.shape(), array.shape() + ndim));
    // np.copyto handles any strides and dtype in one pass.
    numpy.attr("copyto")(result, array, py::arg("casting") = "unsafe");
  } else {
    result = DoubleArray::ensure(array);
    if (!result) throw py::error_already_set();
  }
  return result;
}

}  // namespace

DoubleArray ToDoubleArray(py::handle object, const char *name, int ndim) {
  return Convert(AsArray(object, name, ndim), ndim, false);
}

DoubleArray ToDoubleArrayCopy(py::handle object, const char *name, int ndim) {
  return Convert(AsArray(object, name, ndim), ndim, true);
}

DoubleArray ToWaveform(py::handle object, const char *name, Samples samples) {
  const py::array array = AsArray(object, name, 1);
  // The kind is read before Convert, which erases it: an int16 sample of 16384 would arrive as
  // 16384.0 rather than 0.5.
  const char kind = array.dtype().kind();
  if (kind == 'i' || kind == 'u' || kind == 'b')
    throw py::type_error(std::string(name) + " must hold floating-point samples in -1 ... 1, got " +
                         Str(array.dtype()) +
                         "; scale integer PCM first, for example x / 32768.0 for 16-bit "
                         "samples (x / 2**(bits - 1) in general)");
  DoubleArray result = Convert(array, 1, false);
  // The scan follows the cast, so it also catches a long double that became infinite as a double.
  // Magnitudes above 1 are let through.
  if (samples == Samples::kFinite) {
    const double *data = result.data();
    for (py::ssize_t i = 0; i < result.size(); ++i)
      if (!std::isfinite(data[i]))
        throw py::value_error(std::string(name) + " must hold finite samples, but sample " +
                              std::to_string(i) + " is " + Str(py::float_(data[i])));
  }
  return result;
}

int Extent(const DoubleArray &array, int axis, const char *name) {
  const py::ssize_t n = array.shape(axis);
  if (n > INT_MAX)
    throw py::value_error(std::string(name) + " is too large: " + std::to_string(n) +
                          " elements along axis " + std::to_string(axis));
  return static_cast<int>(n);
}

std::string ShapeText(const py::array &array) {
  std::string text = "(";
  for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
    if (axis > 0) text += ", ";
    text += std::to_string(array.shape(axis));
  }
  if (array.ndim() == 1) text += ",";
  return text + ")";
}

void CheckFinite(const DoubleArray &array, const char *name) {
  const double *data = array.data();
  for (py::ssize_t i = 0; i < array.size(); ++i)
    if (!std::isfinite(data[i]))
      throw py::value_error(std::string(name) + " must hold finite values");
}

void CheckPositiveFinite(const DoubleArray &array, const char *name, const char *reason) {
  const double *data = array.data();
  // Zero is refused along with negatives, NaN and infinities; an empty array passes. The reason is
  // appended as is, so it brings its own leading space or punctuation and must not be null.
  for (py::ssize_t i = 0; i < array.size(); ++i)
    if (!(std::isfinite(data[i]) && data[i] > 0.0))
      throw py::value_error(std::string(name) + " must hold positive finite values" + reason);
}

void CheckNoNaN(const DoubleArray &array, const char *name) {
  const double *data = array.data();
  for (py::ssize_t i = 0; i < array.size(); ++i)
    if (std::isnan(data[i])) throw py::value_error(std::string(name) + " must not contain NaN");
}

void CheckPositiveScalar(double value, const char *name) {
  if (!(std::isfinite(value) && value > 0.0))
    throw py::value_error(std::string(name) + " must be a positive finite number, got " +
                          Str(py::float_(value)));
}

void CheckAtLeast(long long value, long long minimum, const char *name) {
  if (value < minimum)
    throw py::value_error(std::string(name) + " must be at least " + std::to_string(minimum) +
                          ", got " + std::to_string(value));
}

// Clearing the lowest set bit leaves 0 for a power of two: 8 & 7 is 0, but 12 & 11 is 8. Testing
// value > 0 first excludes 0 and keeps value - 1 from overflowing.
bool IsPowerOfTwo(long long value) { return value > 0 && (value & (value - 1)) == 0; }

std::vector<double *> RowPointers(DoubleArray &array) {
  std::vector<double *> rows(static_cast<size_t>(array.shape(0)));
  // mutable_data throws for a read-only array. With 3 columns, row 2 starts at data + 6.
  double *data = array.mutable_data();
  const py::ssize_t columns = array.shape(1);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = data + static_cast<py::ssize_t>(i) * columns;
  return rows;
}

std::vector<const double *> ConstRowPointers(const DoubleArray &array) {
  std::vector<const double *> rows(static_cast<size_t>(array.shape(0)));
  const double *data = array.data();
  const py::ssize_t columns = array.shape(1);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = data + static_cast<py::ssize_t>(i) * columns;
  return rows;
}

DoubleArray NewMatrix(py::ssize_t rows, py::ssize_t columns) {
  DoubleArray array(std::vector<py::ssize_t>{rows, columns});
  if (array.size() > 0) std::memset(array.mutable_data(), 0, sizeof(double) * array.size());
  return array;
}

DoubleArray NewVector(py::ssize_t length) {
  DoubleArray array(length);
  if (length > 0) std::memset(array.mutable_data(), 0, sizeof(double) * length);
  return array;
}

std::string PathArgument(py::handle path, const char *name) {
  py::object encoded;
  try {
    encoded = py::module_::import("os").attr("fsencode")(path);
  } catch (py::error_already_set &error) {
    if (error.matches(PyExc_TypeError))
      throw py::type_error(std::string(name) + " must be a str, bytes or os.PathLike path");
    throw;
  }
  std::string text = encoded.cast<std::string>();
  // The string keeps embedded NULs, but a C function given c_str() stops at the first one and
  // would open a shorter path.
  if (text.find('\0') != std::string::npos)
    throw py::value_error(std::string(name) + " must not contain a NUL character");
  return text;
}

void RaiseOSError(int error_number, const std::string &message, const std::string &path) {
  // Reverses the fsencode of PathArgument, so that the exception shows the path as a str.
  py::object filename = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
  if (!filename) throw py::error_already_set();
  py::object exception =
      py::reinterpret_borrow<py::object>(PyExc_OSError)(error_number, message, filename);
  // Calling OSError may return a subclass instance, so the type is taken from the object: ENOENT
  // yields FileNotFoundError.
  PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.ptr())), exception.ptr());
  throw py::error_already_set();
}

[[noreturn]] void ThrowSamplingRateType(py::handle source) {
  throw py::type_error("fs must be an integer number of Hz, got " +
                       Str(py::type::handle_of(source).attr("__name__")));
}

std::mutex &RandomGeneratorMutex() {
  // Created on first use, with thread-safe initialisation. Waiting for it with the GIL held could
  // deadlock against a holder that needs the GIL back.
  static std::mutex mutex;
  return mutex;
}

}  // namespace kalvo_python

namespace pybind11 {
namespace detail {

// Throws instead of returning false, so the caller sees these messages and not pybind11's generic
// argument mismatch.
bool type_caster<kalvo_python::SamplingRate>::load(handle source, bool) {
  const char *kName = "fs";
  // bool is a subclass of int and would otherwise pass the index test, with True becoming 1 Hz.
  if (PyBool_Check(source.ptr())) kalvo_python::ThrowSamplingRateType(source);
  double number;
  if (PyIndex_Check(source.ptr())) {
    int overflow = 0;
    object index = reinterpret_steal<object>(PyNumber_Index(source.ptr()));
    if (!index) throw error_already_set();
    const long long integer = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    // On overflow the call returns -1 without an exception, so 2**70 becomes HUGE_VAL here and
    // fails the range test below. The cast rounds only beyond 2**53, far outside int, so rounding
    // cannot change that test.
    number = overflow > 0 ? HUGE_VAL : overflow < 0 ? -HUGE_VAL : static_cast<double>(integer);
  } else if (PyFloat_Check(source.ptr()) || hasattr(source, "__float__")) {
    number = PyFloat_AsDouble(source.ptr());
    // -1.0 doubles as the error marker, so only a pending exception means failure.
    if (number == -1.0 && PyErr_Occurred()) throw error_already_set();
    if (!std::isfinite(number) || number != std::floor(number))
      throw value_error(std::string(kName) + " must be a whole number of Hz, got " +
                        str(source).cast<std::string>());
  } else {
    kalvo_python::ThrowSamplingRateType(source);
  }
  // Both limits are exact as doubles, so the cast below is exact too. Zero and negative rates pass
  // here; PyWavWrite and WriteMatrix refuse them with CheckAtLeast.
  if (number < INT_MIN || number > INT_MAX)
    throw value_error(std::string(kName) + " is out of range: " + str(source).cast<std::string>());
  value.value = static_cast<int>(number);
  return true;
}

}  // namespace detail
}  // namespace pybind11
