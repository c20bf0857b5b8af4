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

// What a header line's values are.
enum HEADER_VALUE : int {
  VALUE_NONE,   // "SV:" ends the header and holds nothing
  VALUE_TEXT,   // a name (SVM type, kernel)
  VALUE_COUNT,  // whole numbers from 0 to INT_MAX
  VALUE_REAL,   // decimal floating point
  VALUE_LABEL,  // whole numbers of 32 bits
  VALUE_ANY,    // a key that nothing reads ("Bias:")
};

// How many values a header line holds: a model file that holds more or
// fewer than its header asks for was not written by a model writer.
enum HEADER_COUNT : int {
  COUNT_NONE,
  COUNT_ONE,
  COUNT_TWO,
  COUNT_CLASSES,  // one per class: NrClass
  COUNT_PAIRS,    // one per pair of classes: NrClass (NrClass - 1) / 2
};

struct HeaderRule {
  HEADER_VALUE value;
  HEADER_COUNT count;
};

// The rule of a key of the table.
const HeaderRule& headerRule(int key);

// Values a line of the count holds in a model of nrClass classes.
unsigned long valuesOf(HEADER_COUNT count, unsigned long nrClass);

// Whether a model of the category and kernel (codes of rsenums.h) has the
// key's line: the writers write a line only where the model uses it, and a
// line that a model does not use is ignored by its prediction (or, for a
// label scaling, would turn its labels into other numbers).
bool keyBelongs(int key, int category, int kernel);
// Whether such a model cannot predict without the line.
bool keyRequired(int key, int category, int kernel);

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
