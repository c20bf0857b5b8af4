// The model file's header: its keys, in the order of the key table, and
// what readers and writers of both file kinds share (index base,
// separators, the table).
#pragma once

namespace vexsvm {

// Keys of the model file header, in table order.
enum SVM_FILE_KEY : int {
  KEY_SVM_TYPE = 0,
  KEY_KERNEL_TYPE,
  KEY_DEGREE,
  KEY_GAMMA,
  KEY_COEF0,
  KEY_BIAS,
  KEY_NR_CLASS,
  KEY_TOTAL_SV,
  KEY_RHO,
  KEY_LABELS,
  KEY_NR_SV,
  KEY_SIGMA,
  KEY_PROBABILITY_A,
  KEY_PROBABILITY_B,
  KEY_BASE_INDEX,
  KEY_X_SCALE,
  KEY_Y_SCALE,
  KEY_Y_BOUND,
  KEY_SV,
  KEY_COUNT
};

// The key whose text the token is, or -1.
int keyOf(const char* token);

template <typename T>
class AbstractFileBase {
public:
  unsigned long base;
  char separator = ':';
  const char* separatorText = ":";
  const char* delimiters = " \t";
  const char* const* keys;

  explicit AbstractFileBase(unsigned long base);
  virtual ~AbstractFileBase() {}
};

}  // namespace vexsvm
