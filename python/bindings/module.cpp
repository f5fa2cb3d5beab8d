// The extension module kalvo._kalvo. The Python package kalvo re-exports it
// and adds the parts written in Python (analyze, file results as named
// tuples, the plot tool).
#include <kalvo/threads.h>
#include <kalvo/version.h>

#include "convert.h"

namespace kalvo_python {
// The other Register functions called below are declared through the includes, this one by hand.
// Its parameter list must match the definition in voicing.cpp: a different one would still compile
// here and fail only at link time.
void RegisterVoicing(py::module_ &m);  // voicing.cpp
}

// The name given here becomes part of the init symbol, PyInit__kalvo, which Python looks up by the
// extension's file name, so the two must be renamed together.
PYBIND11_MODULE(_kalvo, m) {
  namespace py = pybind11;
  m.doc() = "Compiled core of the kalvo package; use the kalvo package itself.";
  m.def(
      "version", [] { return std::string(getKalvoLibraryInfo()); },
      "The library's version text, \"v<major>.<minor>.<patch>_<revision>\" (seven hexadecimal\n"
      "digits of the source revision it was built from).");
  m.def(
      "set_threads", [](int n) { KalvoSetNumberOfThreads(n); }, py::arg("n"),
      "Sets how many threads one call may use: n >= 1 uses up to n (at most 256), n <= 0\n"
      "restores the default (the environment variable KALVO_THREADS when it holds a whole\n"
      "number of at least 1, else the number of processors this process may run on).\n"
      "Results never depend on the number, bit for bit. Applies to the whole process.");
  m.def(
      "get_threads", [] { return KalvoGetNumberOfThreads(); },
      "The number of threads one call may use, 1 ... 256 (see set_threads).");
  // The calls add to the same module object. An exception thrown by one of them makes the import
  // itself fail.
  kalvo_python::RegisterAnalysis(m);
  kalvo_python::RegisterSpectral(m);
  kalvo_python::RegisterSynthesis(m);
  kalvo_python::RegisterStreaming(m);
  kalvo_python::RegisterCodec(m);
  kalvo_python::RegisterFiles(m);
  kalvo_python::RegisterVoicing(m);
}
