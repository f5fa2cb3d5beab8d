// A matrix stored as separate rows, with the row-pointer arrays the library's
// matrix arguments take.
#ifndef KALVO_TESTS_SUPPORT_MATRIX_H_
#define KALVO_TESTS_SUPPORT_MATRIX_H_

#include <cstring>
#include <vector>

namespace kalvo_test {

class RowMatrix {
 public:
  RowMatrix(int rows, int columns, double fill = 0.0)
      : data_(rows, std::vector<double>(columns, fill)) {
    for (auto &row : data_) pointers_.push_back(row.data());
  }
  RowMatrix(const RowMatrix &other) : data_(other.data_) {
    for (auto &row : data_) pointers_.push_back(row.data());
  }
  RowMatrix &operator=(const RowMatrix &) = delete;

  int rows() const { return static_cast<int>(data_.size()); }
  int columns() const { return data_.empty() ? 0 : static_cast<int>(data_[0].size()); }
  std::vector<double> &operator[](int i) { return data_[i]; }
  const std::vector<double> &operator[](int i) const { return data_[i]; }

  // For output arguments (double **).
  double **out() { return pointers_.data(); }
  // For input arguments (const double *const *).
  const double *const *in() const { return pointers_.data(); }

  // Same shape and the same bits in every element (NaNs included).
  bool BitwiseEquals(const RowMatrix &other) const {
    if (data_.size() != other.data_.size()) return false;
    for (size_t i = 0; i < data_.size(); ++i) {
      if (data_[i].size() != other.data_[i].size()) return false;
      if (!data_[i].empty() &&
          std::memcmp(data_[i].data(), other.data_[i].data(), data_[i].size() * sizeof(double)))
        return false;
    }
    return true;
  }

 private:
  std::vector<std::vector<double>> data_;
  std::vector<double *> pointers_;
};

}  // namespace kalvo_test

#endif  // KALVO_TESTS_SUPPORT_MATRIX_H_
