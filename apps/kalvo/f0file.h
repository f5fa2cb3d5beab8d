// F0 contours from files, for synthesis with an edited contour.
//
// Read: the text, CSV and JSON that `kalvo f0` prints (columns or members
// time in s, F0 in Hz, voiced flag; the flag may be left out, and a frame
// marked unvoiced is 0 Hz), two-column text ("time f0" per line, as the
// library's text F0 files hold), and binary F0 files (times from their frame
// period). The contour is then taken onto the synthesis frame grid.
#ifndef KALVO_APPS_KALVO_F0FILE_H_
#define KALVO_APPS_KALVO_F0FILE_H_

#include <string>
#include <vector>

namespace kalvo_cli {

class InputFile;

struct F0Contour {
  std::string name;            // for messages
  std::vector<double> times;   // s, increasing
  std::vector<double> values;  // Hz, 0 = unvoiced
};

// Reads and checks a contour; throws Failure naming the file (and line).
F0Contour ReadF0Contour(const InputFile &file);

// The contour on `frames` frames `frame_period` ms apart. A frame whose time
// is a contour time (to the 10 us the printed times keep) takes that value
// exactly; a frame between two contour times takes the linear interpolation
// when both are voiced, else the value of the nearer one (the earlier one
// halfway), so that voicing
// boundaries move by at most half a contour frame and no F0 glides in from
// 0 Hz. The contour must span the grid (to the same 10 us), and its F0 stay
// below fs / 2; otherwise Failure.
std::vector<double> F0OnGrid(const F0Contour &contour, int frames, double frame_period, int fs);

}  // namespace kalvo_cli

#endif  // KALVO_APPS_KALVO_F0FILE_H_
