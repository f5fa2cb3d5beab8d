// The extension module kalvo._kalvo. The Python package kalvo re-exports it
// and adds the parts written in Python (analyze, file results as named
// tuples, the plot tool).
#include <kalvo/version.h>

#include "convert.h"

namespace kalvo_python {
void RegisterVoicing(py::module_ &m);  // voicing.cpp
}

PYBIND11_MODULE(_kalvo, m) {
  namespace py = pybind11;
  m.doc() = "Compiled core of the kalvo package; use the kalvo package itself.";
  m.def(
      "version", [] { return std::string(getKalvoLibraryInfo()); },
      "The library's version text, \"v<major>.<minor>.<patch>_<revision>\" (seven hexadecimal\n"
      "digits of the source revision it was built from).");
  kalvo_python::RegisterAnalysis(m);
  kalvo_python::RegisterSpectral(m);
  kalvo_python::RegisterSynthesis(m);
  kalvo_python::RegisterStreaming(m);
  kalvo_python::RegisterCodec(m);
  kalvo_python::RegisterFiles(m);
  kalvo_python::RegisterVoicing(m);
}
