/*
 * Gives the fuzz targets a temporary file and a matrix of separate rows. ScratchFile creates its
 * file once, each Write truncates and refills it, and the destructor removes it; a failed
 * creation, open or short write aborts. Rows zero-fills its rows and treats negative counts as
 * zero when allocating.
 */
#include "fuzz_input.h"

#include <unistd.h>

#include <cstring>

namespace kalvo_fuzz {

ScratchFile::ScratchFile(const char *suffix) {
  const char *directory = std::getenv("TMPDIR");
  std::string pattern = std::string(directory != nullptr && *directory ? directory : "/tmp") +
                        "/kalvo-fuzz-XXXXXX" + suffix;
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemps replaces the X's in place, hence the writable copy; ".ap" passes 3 to skip the
  // suffix.
  const int fd = mkstemps(name.data(), static_cast<int>(std::strlen(suffix)));
  if (fd < 0) {
    std::perror("mkstemps");
    std::abort();
  }
  close(fd);
  path_ = name.data();
}

ScratchFile::~ScratchFile() { std::remove(path_.c_str()); }

void ScratchFile::Write(const uint8_t *data, size_t size) {
  FILE *fp = std::fopen(path_.c_str(), "wb");
  if (fp == nullptr) {
    std::perror(path_.c_str());
    std::abort();
  }
  if (size > 0 && std::fwrite(data, 1, size, fp) != size) {
    std::perror(path_.c_str());
    std::abort();
  }
  std::fclose(fp);
}

Rows::Rows(int rows, int columns) : pointers_(rows > 0 ? rows : 0), columns_(columns) {
  for (double *&row : pointers_) {
    row = new double[columns > 0 ? columns : 0];
    for (int k = 0; k < columns; ++k) row[k] = 0.0;
  }
}

Rows::~Rows() {
  for (double *row : pointers_) delete[] row;
}

}  // namespace kalvo_fuzz
