/*
 * Reads and resets the process's memory figures through Linux's /proc/self files.
 */
#include "bench_memory.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace kalvo_bench {

long StatusKilobytes(const char *field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t length = std::strlen(field);
  // The colon must follow the name directly, so "VmR" does not match "VmRSS:".
  while (std::getline(status, line))
    if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':')
      return std::strtol(line.c_str() + length + 1, nullptr, 10);
  return -1;
}

bool ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  // Unflushed, a refused write would surface only after the stream state is tested.
  clear.flush();
  return static_cast<bool>(clear);
}

}  // namespace kalvo_bench
