/*
 * Turns Python arguments into contiguous double arrays, row pointers and path strings that a C
 * interface can take, and turns bad input into Python exceptions. Both array conversions go
 * through one helper that checks dtype kind, dimensions and extents, so later code may index the
 * buffer flat and count in int. The row pointer helpers rely on that contiguous layout and borrow
 * the array's memory. Apart from the scalar checks, IsPowerOfTwo and the mutex accessor, the
 * functions work on Python objects and need the GIL.
 */
#include "convert.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace kalvo_python {

namespace {

std::string Str(py::handle object) { return py::str(object).cast<std::string>(); }

DoubleArray Convert(py::handle object, const char *name, int ndim, bool copy) {
  py::module_ numpy = py::module_::import("numpy");
  py::array array;
  try {
    array = numpy.attr("asarray")(object);
  } catch (py::error_already_set &error) {
    // numpy refuses ragged nesting and the like with ValueError.
    if (error.matches(PyExc_ValueError))
      throw py::value_error(std::string(name) +
                            " must be a real array-like: " + Str(error.value()));
    // Other exceptions, such as one raised by the object's own conversion hook, reach the caller
    // unchanged.
    throw;
  }
  // The kind is tested before the conversion to float64, since a forced cast would silently drop
  // imaginary parts. The accepted kinds are boolean, signed, unsigned and floating point.
  const char kind = array.dtype().kind();
  if (kind == 'c') throw py::type_error(std::string(name) + " must be real, not complex");
  if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f')
    throw py::type_error(std::string(name) + " must be a real numeric array-like, got dtype " +
                         Str(array.dtype()));
  if (array.ndim() != ndim)
    throw py::value_error(std::string(name) + " must be a " + std::to_string(ndim) +
                          "-D array, got shape " + ShapeText(array));
  DoubleArray result;
  if (copy) {
    // New memory, so writes to the result cannot reach the caller's data. The other branch may
    // hand back the caller's own array.
    result = DoubleArray(std::vector<py::ssize_t>(array.shape(), array.shape() + ndim));
    // np.copyto handles any strides and dtype in one pass.
    numpy.attr("copyto")(result, array, py::arg("casting") = "unsafe");
  } else {
    result = DoubleArray::ensure(array);
    if (!result) throw py::error_already_set();
  }
  // Checking each axis here means that callers can narrow a dimension to int without a further
  // test.
  for (int axis = 0; axis < ndim; ++axis) Extent(result, axis, name);
  return result;
}

}  // namespace

// The result can share memory with the argument, so treat it as read-only.
DoubleArray ToDoubleArray(py::handle object, const char *name, int ndim) {
  return Convert(object, name, ndim, false);
}

DoubleArray ToDoubleArrayCopy(py::handle object, const char *name, int ndim) {
  return Convert(object, name, ndim, true);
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
  // A single dimension prints as "(5,)", with Python's trailing comma; no dimensions print as
  // "()".
  if (array.ndim() == 1) text += ",";
  return text + ")";
}

void CheckFinite(const DoubleArray &array, const char *name) {
  const double *data = array.data();
  for (py::ssize_t i = 0; i < array.size(); ++i)
    if (!std::isfinite(data[i]))
      throw py::value_error(std::string(name) + " must hold finite values");
}

// The reason is appended directly after "values", so it must bring its own leading space or
// punctuation.
void CheckPositiveFinite(const DoubleArray &array, const char *name, const char *reason) {
  const double *data = array.data();
  // The condition is written as a negated "good" test.
  for (py::ssize_t i = 0; i < array.size(); ++i)
    if (!(std::isfinite(data[i]) && data[i] > 0.0))
      throw py::value_error(std::string(name) + " must hold positive finite values" + reason);
}

// Infinities pass here, unlike in CheckFinite.
void CheckNoNaN(const DoubleArray &array, const char *name) {
  const double *data = array.data();
  for (py::ssize_t i = 0; i < array.size(); ++i)
    if (std::isnan(data[i])) throw py::value_error(std::string(name) + " must not contain NaN");
}

// The number is formatted by Python because std::to_string keeps six decimals: -1e-9 would be
// shown as -0.000000.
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

// Clearing the lowest set bit leaves zero for a power of two: 8 & 7 is 0, while 6 & 5 is 4.
// Testing value > 0 first excludes zero and keeps value - 1 from overflowing.
bool IsPowerOfTwo(long long value) { return value > 0 && (value & (value - 1)) == 0; }

std::vector<double *> RowPointers(DoubleArray &array) {
  std::vector<double *> rows(static_cast<size_t>(array.shape(0)));
  double *data = array.mutable_data();
  const py::ssize_t columns = array.shape(1);
  // In a 3 x 4 matrix the rows start at offsets 0, 4 and 8.
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = data + static_cast<py::ssize_t>(i) * columns;
  return rows;
}

// Uses data() rather than mutable_data(), so a read-only NumPy array is accepted as input.
std::vector<const double *> ConstRowPointers(const DoubleArray &array) {
  std::vector<const double *> rows(static_cast<size_t>(array.shape(0)));
  const double *data = array.data();
  const py::ssize_t columns = array.shape(1);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = data + static_cast<py::ssize_t>(i) * columns;
  return rows;
}

DoubleArray NewMatrix(py::ssize_t rows, py::ssize_t columns) {
  DoubleArray array(std::vector<py::ssize_t>{rows, columns});
  // The constructor leaves the elements uninitialised; all-zero bytes are the double 0.0.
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
    // os.fsencode resolves os.PathLike objects and returns bytes.
    encoded = py::module_::import("os").attr("fsencode")(path);
  } catch (py::error_already_set &error) {
    if (error.matches(PyExc_TypeError))
      throw py::type_error(std::string(name) + " must be a str, bytes or os.PathLike path");
    throw;
  }
  std::string text = encoded.cast<std::string>();
  // The path is later passed on as a C string, which would end at the NUL and name a different
  // file.
  if (text.find('\0') != std::string::npos)
    throw py::value_error(std::string(name) + " must not contain a NUL character");
  return text;
}

void RaiseOSError(int error_number, const std::string &message, const std::string &path) {
  // Reverses the encoding done by PathArgument, so the exception shows the path as Python would
  // spell it.
  py::object filename = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
  if (!filename) throw py::error_already_set();
  py::object exception =
      py::reinterpret_borrow<py::object>(PyExc_OSError)(error_number, message, filename);
  // The type is taken from the instance, because calling OSError with ENOENT, for example, already
  // yields a FileNotFoundError.
  PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.ptr())), exception.ptr());
  throw py::error_already_set();
}

std::mutex &RandomGeneratorMutex() {
  // Created on the first call, which C++ makes thread-safe, and shared by all callers.
  static std::mutex mutex;
  return mutex;
}

}  // namespace kalvo_python
