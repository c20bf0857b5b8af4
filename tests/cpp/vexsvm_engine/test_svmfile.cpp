// Data and model files of the SVM engine: the two reading passes, the model
// writer, and the refusal of malformed files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testbind.h"
#include "vexsvm/rsfilereader.h"
#include "vexsvm/rsfilewriter.h"

using namespace vexsvm;
using vextest::messageOf;

namespace {

class SvmFileTest : public ::testing::Test {
protected:
  std::string dir;
  void SetUp() override {
    char pattern[] = "/tmp/vexsvmfile.XXXXXX";
    dir = mkdtemp(pattern);
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string write(const std::string& name, const std::string& text) {
    std::string p = dir + "/" + name;
    std::ofstream(p) << text;
    return p;
  }
  std::string slurp(const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

std::vector<double> vec(const HostVector<double>* v) {
  return v ? std::vector<double>(v->data, v->data + v->length()) : std::vector<double>();
}
std::vector<int> vec(const HostVector<int>* v) {
  return v ? std::vector<int>(v->data, v->data + v->length()) : std::vector<int>();
}
template <typename V>
std::vector<V> vec(const std::unique_ptr<HostVector<V>>& v) {
  return vec(v.get());
}

// The message of a malformed line of the file at path.
std::string lineError(const std::string& path, int line, const std::string& what) {
  return "Error in loading SVM numeric values in " + path + " at line " + std::to_string(line) + ": " + what + ".";
}

std::string noData(const std::string& path) {
  return "No proper data is found in input file " + path + " (no line with a label).";
}

}  // namespace

TEST_F(SvmFileTest, ReadsOneLineDenseAndSparse) {
  const std::string p = write("one.txt", "1 3:0.5 7:2\n");
  DenseFileReader<double> dense(p, 1);
  dense.read();
  EXPECT_EQ(dense.features, 7u);
  EXPECT_EQ(dense.rows, 1u);
  EXPECT_EQ(vec(dense.values), (std::vector<double>{0, 0, 0.5, 0, 0, 0, 2}));
  EXPECT_EQ(vec(dense.coefficients), (std::vector<double>{1}));

  SparseFileReader<double> sparse(p, 1);
  sparse.read();
  EXPECT_EQ(sparse.nnz(), 2u);
  EXPECT_EQ(vec(sparse.colIdx), (std::vector<int>{2, 6}));
  EXPECT_EQ(vec(sparse.rowPtr), (std::vector<int>{0, 2}));
  EXPECT_EQ(vec(sparse.values), (std::vector<double>{0.5, 2}));
}

// Blank lines are skipped; a label without pairs is a sample of zeros;
// tabs, unsorted indexes and base 0 are accepted.
TEST_F(SvmFileTest, LabelOnlyLinesAreZeroSamples) {
  const std::string p = write("mixed.txt", "\n-1 0:1\t2:4\n\n  \n3\n2 1:-1.5\n");
  DenseFileReader<double> dense(p, 0);
  dense.read();
  EXPECT_EQ(dense.rows, 3u);
  EXPECT_EQ(dense.features, 3u);
  EXPECT_EQ(vec(dense.values), (std::vector<double>{1, 0, 4, 0, 0, 0, 0, -1.5, 0}));
  EXPECT_EQ(vec(dense.coefficients), (std::vector<double>{-1, 3, 2}));

  SparseFileReader<double> sparse(p, 0);
  sparse.read();
  EXPECT_EQ(vec(sparse.rowPtr), (std::vector<int>{0, 2, 2, 3}));
  EXPECT_EQ(vec(sparse.colIdx), (std::vector<int>{0, 2, 1}));
  EXPECT_EQ(vec(sparse.coefficients), (std::vector<double>{-1, 3, 2}));

  // Labels alone are samples too: one feature of zeros.
  const std::string q = write("labels.txt", "1\n\n2\n");
  DenseFileReader<double> flat(q, 1);
  flat.read();
  EXPECT_EQ(flat.rows, 2u);
  EXPECT_EQ(flat.features, 1u);
  EXPECT_EQ(vec(flat.values), (std::vector<double>{0, 0}));
  EXPECT_EQ(vec(flat.coefficients), (std::vector<double>{1, 2}));
  SparseFileReader<double> none(q, 1);
  none.read();
  EXPECT_EQ(none.features, 1u);
  EXPECT_EQ(vec(none.rowPtr), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(none.nnz(), 0u);
  EXPECT_EQ(vec(none.coefficients), (std::vector<double>{1, 2}));
}

// Each refusal says what is wrong and where: the file and the line.
TEST_F(SvmFileTest, MalformedDataFilesRaise) {
  const std::string p = dir + "/bad.txt";
  const std::string longToken(9000, 'a');
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"1 0:1\n",
       "Base index underflow detected in sparse data: the feature index 0 in " + p +
           " at line 1 is below 1 (number the features from 1; vexsvm reads a file that numbers them from 0 with "
           "the option -I 0)."},
      {"", noData(p)},
      {"\n\n", noData(p)},
      {"3:1 5:2\n", lineError(p, 1, "the line does not start with a label")},
      {"abc 1:2\n", lineError(p, 1, "'abc' is not a number")},
      {"1 x:2\n", lineError(p, 1, "the feature index 'x' is not a whole number from 0 to 2147483647")},
      {"1 2:y\n", lineError(p, 1, "'y' is not a number")},
      {"1 99999999999:2\n",
       lineError(p, 1, "the feature index '99999999999' is not a whole number from 0 to 2147483647")},
      {"1 2147483648:2\n",
       lineError(p, 1, "the feature index '2147483648' is not a whole number from 0 to 2147483647")},
      {"1 18446744073709551616:2\n",
       lineError(p, 1, "the feature index '18446744073709551616' is not a whole number from 0 to 2147483647")},
      {"1 3x:2\n", lineError(p, 1, "the feature index '3x' is not a whole number from 0 to 2147483647")},
      {"1 +3:2\n", lineError(p, 1, "the feature index '+3' is not a whole number from 0 to 2147483647")},
      // An incomplete last pair is refused, not dropped.
      {"1 1:0.5\n2 1:0.5 5:\n", lineError(p, 2, "the feature index '5' has no value")},
      {"1 1:0.5 5:  \n", lineError(p, 1, "the feature index '5' has no value")},
      {"1 1:0.5 7\n", lineError(p, 1, "'7' is not an index:value pair")},
      // A stray token is named alone, inside a line as at its end.
      {"1 0.5 1:2\n", lineError(p, 1, "'0.5' is not an index:value pair")},
      {"1 1:2 7 8\n", lineError(p, 1, "'7' is not an index:value pair")},
      {"1 1:2 \t7\x01 3:4\n",
       lineError(p, 1, "'7\\x01' (the unprintable byte 0x01 at column 9) is not an index:value pair")},
      // A NUL byte would end the line unread.
      {std::string("1 1:0.5\0 2:3\n", 13), lineError(p, 1, "a NUL byte at column 8")},
      {std::string("1 1:0.5\n\n-1 2\0:3\n", 17), lineError(p, 3, "a NUL byte at column 5")},
      // A long bad token is shown by its first 60 characters.
      {"1 1:0.5\n1 1:" + longToken + "\n", lineError(p, 2, "'" + longToken.substr(0, 60) + "...' is not a number")},
      // The first line that is wrong is refused, its label too.
      {"x 1:0.5\n1 1:y\n", lineError(p, 1, "'x' is not a number")},
      {"3:1 5:2\n1 1:y\n", lineError(p, 1, "the line does not start with a label")},
      {"1 :0.5\n", lineError(p, 1, "':0.5' has no feature index before its ':'")},
      // What is not printable text is escaped, and its first byte named with
      // its column: a carriage return would hide the message on a terminal,
      // and R refuses text that is no UTF-8. Printable UTF-8 stays.
      {"1 1:0.5\n-1 1:\x1f\n", lineError(p, 2, "'\\x1f' (the unprintable byte 0x1f at column 6) is not a number")},
      {"1 1:2\r 3:4\n", lineError(p, 1, "'2\\r' (the unprintable byte 0x0d at column 6) is not a number")},
      {"\xff\xfe 1:2\n", lineError(p, 1, "'\\xff\\xfe' (the unprintable byte 0xff at column 1) is not a number")},
      {"1 \t7\xc2\x85:2\n",
       lineError(p, 1,
                 "the feature index '7\\xc2\\x85' (the unprintable byte 0xc2 at column 5) is not a whole number from 0 "
                 "to 2147483647")},
      {"1 1:caf\xc3\xa9\\x1f\n", lineError(p, 1, "'caf\xc3\xa9\\\\x1f' is not a number")},
      {"1 1:" + std::string(70, '\x01') + "\n",
       lineError(
           p, 1,
           "'" +
               [] {
                 std::string escaped;
                 for (int k = 0; k < 60; ++k) escaped += "\\x01";
                 return escaped;
               }() +
               "...' (the unprintable byte 0x01 at column 5) is not a number")},
  };
  for (const Case& c : cases) {
    write("bad.txt", c.text);
    DenseFileReader<double> dense(p, 1);
    EXPECT_EQ(messageOf([&] { dense.read(); }), c.message) << c.text;
    SparseFileReader<double> sparse(p, 1);
    EXPECT_EQ(messageOf([&] { sparse.read(); }), c.message) << c.text;
  }
  // Blanks after the last pair end the line.
  SparseFileReader<double> blanks(write("blanks.txt", "1 1:0.5 \t \n"), 1);
  blanks.read();
  EXPECT_EQ(vec(blanks.values), (std::vector<double>{0.5}));
  EXPECT_EQ(messageOf([&] {
              DenseFileReader<double> r(dir + "/none", 1);
              r.read();
            }),
            "failed to open " + dir + "/none: No such file or directory.");
  EXPECT_EQ(messageOf([&] { DenseFileReader<double> r(dir, 2); }),
            "The base index of a data matrix must be 0 or 1 only");
}

// A second pass over a file that grew since its scan must not overrun the
// buffers sized by the scan.
TEST_F(SvmFileTest, SecondPassRefusesFileThatNoLongerFitsTheScan) {
  const std::string p = write("grow.txt", "1 1:1\n");
  DenseFileReader<double> dense(p, 1);
  dense.initScan();
  std::vector<double> x(dense.nnz()), y(dense.rows);
  write("grow.txt", "1 1:1 5:2\n2 1:1\n");
  EXPECT_EQ(messageOf([&] { dense.read(x.data(), nullptr, nullptr, y.data()); }),
            "The data file " + p +
                " does not match its scan at line 1: it changed since, or the counts given do not fit it.");
  SparseFileReader<double> sparse(p, 1);
  write("grow.txt", "1 1:1\n");
  sparse.initScan();
  std::vector<int> col(1), ptr(2);
  x.assign(1, 0);
  write("grow.txt", "1 1:1 2:2\n");
  EXPECT_EQ(messageOf([&] { sparse.read(x.data(), col.data(), ptr.data(), y.data()); }),
            "The data file " + p +
                " does not match its scan at line 1: it changed since, or the counts given do not fit it.");
  // Fewer rows or values than counted would leave the rest of the buffers
  // as they were, read as samples of zeros.
  write("grow.txt", "1 1:1 2:1\n2 2:1\n");
  struct Case {
    std::string text;
    std::string held;
  } cases[] = {{"1 1:1 2:1\n", "1 rows, not 2"}, {"1 1:1\n2 2:1\n", "2 values, not 3"}};
  for (const Case& c : cases) {
    SparseFileReader<double> counted(p, 1);
    counted.rows = 2;
    counted.features = 2;
    counted.nnzCount = 3;
    write("grow.txt", c.text);
    std::vector<double> values(3), labels(2);
    std::vector<int> columns(3), rows(3);
    EXPECT_EQ(messageOf([&] { counted.read(values.data(), columns.data(), rows.data(), labels.data()); }),
              "The data file " + p + " does not match its scan: it holds " + c.held +
                  "; it changed since, or the counts given do not fit it.")
        << c.text;
  }
  DenseFileReader<double> fewer(p, 1);
  fewer.rows = 3;
  fewer.features = 2;
  std::vector<double> values(6), labels(3);
  EXPECT_EQ(messageOf([&] { fewer.read(values.data(), nullptr, nullptr, labels.data()); }),
            "The data file " + p +
                " does not match its scan: it holds 2 rows, not 3; it changed since, or the "
                "counts given do not fit it.");
  // A dense reader that scanned the file counted its values too; counts
  // given for a dense read are rows and features only.
  write("grow.txt", "1 1:1 2:1\n2 2:1\n");
  DenseFileReader<double> scannedDense(p, 1);
  scannedDense.initScan();
  write("grow.txt", "1 1:1\n2 2:1\n");
  EXPECT_EQ(messageOf([&] { scannedDense.read(values.data(), nullptr, nullptr, labels.data()); }),
            "The data file " + p +
                " does not match its scan: it holds 2 values, not 3; it changed since, or the counts given do not "
                "fit it.");
  // A model rewritten in place (not renamed) between the passes is called
  // the model file.
  const std::string m = write("model", "SvmType: smo-one-class\nTotalSV: 1\nRho: 0\nSV:\n1 1:1\n");
  SparseFileReader<double> model(m, 1);
  model.kind = MODEL_FILE;
  model.initScan();
  model.checkScan();
  write("model", "SvmType: smo-one-class\nTotalSV: 1\nRho: 0\nSV:\n1 1:1\n1 1:2\n");
  model.initBuf(model.nnz());
  std::vector<int> modelColumns(1), modelRows(2);
  EXPECT_EQ(messageOf([&] {
              model.read(model.values->data, modelColumns.data(), modelRows.data(), model.coefficients->data);
            }),
            "The model file " + m + " does not match its scan at line 6: it changed since, or the counts given do not fit it.");
}

// A file rewritten in place between the scan and the second pass, its pair
// counts kept: an index beyond the features counted (the sparse pass stored
// it, and every later use of the row ran past the matrix) or one given twice
// is refused, in each layout and from either index base, before a value
// lands outside the buffers sized by the scan.
TEST_F(SvmFileTest, FileChangedBetweenThePassesIsRefused) {
  const std::string p = dir + "/changed.txt";
  const std::string changed =
      "The data file " + p + " does not match its scan at line 1: it changed since, or the counts given do not fit it.";
  struct Case {
    const char* text;  // indexes from 1
    int line;
    unsigned long twice;  // the index given twice, from 1; 0: beyond the scan
  } cases[] = {
      {"1 1:0.5 4:1\n-1 2:0.25 3:1\n", 1, 0},
      {"1 1:0.5 2000000000:1\n-1 2:0.25 3:1\n", 1, 0},
      {"1 1:0.5 1:1\n-1 2:0.25 3:1\n", 1, 1},
      {"1 1:0.5 3:1\n-1 3:0.25 3:1\n", 2, 3},
  };
  // The text with its indexes counted from base.
  const auto based = [](std::string text, unsigned long base) {
    std::string out;
    size_t start = 0;
    for (size_t colon = text.find(':'); colon != std::string::npos; colon = text.find(':', colon + 1)) {
      const size_t begin = text.find_last_of(" \n", colon) + 1;
      out += text.substr(start, begin - start) + std::to_string(std::stoul(text.substr(begin, colon - begin)) - 1 + base);
      start = colon;
    }
    return out + text.substr(start);
  };
  for (unsigned long base : {0ul, 1ul}) {
    for (const Case& c : cases) {
      const std::string message =
          c.twice == 0 ? changed
                       : lineError(p, c.line, "the feature index " + std::to_string(c.twice - 1 + base) + " appears twice");
      const std::string label = based(c.text, base);
      write("changed.txt", based("1 1:0.5 3:1\n-1 2:0.25 3:1\n", base));
      DenseFileReader<double> dense(p, base);
      dense.initScan();
      dense.checkScan();
      std::vector<double> x(dense.nnz()), y(dense.rows);
      write("changed.txt", label);
      EXPECT_EQ(messageOf([&] { dense.read(x.data(), nullptr, nullptr, y.data()); }), message) << label;

      write("changed.txt", based("1 1:0.5 3:1\n-1 2:0.25 3:1\n", base));
      SparseFileReader<double> sparse(p, base);
      sparse.initScan();
      sparse.checkScan();
      std::vector<double> values(sparse.nnz()), labels(sparse.rows);
      std::vector<int> columns(sparse.nnz()), offsets(sparse.rows + 1);
      write("changed.txt", label);
      EXPECT_EQ(messageOf([&] { sparse.read(values.data(), columns.data(), offsets.data(), labels.data()); }), message)
          << label;
    }
  }
}

// Lines are read into one buffer that grows as a line needs: lines around
// its first sizes, ended by LF, CR LF or the end of the file, read whole.
TEST_F(SvmFileTest, LinesAroundTheBufferSizeReadWhole) {
  for (size_t length : {8190, 8191, 8192, 8193, 16383, 16384, 16385}) {
    for (const char* end : {"\n", "\r\n", ""}) {
      // "1 1:1.000...0 3:7" of the length, then a short line.
      std::string line = "1 1:1.";
      line += std::string(length - line.size() - 4, '0') + " 3:7";
      ASSERT_EQ(line.size(), length);
      SparseFileReader<double> r(write("edge.txt", "-1 2:5\n" + line + end), 1);
      r.read();
      EXPECT_EQ(vec(r.values), (std::vector<double>{5, 1, 7})) << length << " " << std::strlen(end);
      EXPECT_EQ(vec(r.colIdx), (std::vector<int>{1, 0, 2})) << length;
      EXPECT_EQ(vec(r.coefficients), (std::vector<double>{-1, 1})) << length;
    }
  }
}

// A file read as a model that is none says so and why; one read as data
// that is a model is refused at its first line.
TEST_F(SvmFileTest, FilesOfTheOtherKindAreNamed) {
  const std::string p = dir + "/given";
  const std::string bom = "\xEF\xBB\xBF";
  // The start of a gzip stream: magic, method, flags, time, and more.
  const std::string gzip("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03\xAD\x59\n", 13);
  const std::string compressed =
      "looks gzip-compressed (it starts with the bytes 1f 8b): decompress it first, e.g. with gunzip";
  const std::string notModel = "The file " + p + " is not a model file: ";
  struct Case {
    SVM_FILE_KIND kind;
    std::string text;
    std::string message;
  } cases[] = {
      {MODEL_FILE, "1 1:2\n", notModel + "its first line (line 1) starts with '1', not with the key SvmType:."},
      {MODEL_FILE, "\nsvm_type c_svc\nkernel_type rbf\n",
       notModel + "its first line (line 2) starts with 'svm_type', not with the key SvmType:."},
      {MODEL_FILE, bom + "SvmType: smo-C-classification\nTotalSV: 1\nRho: 0\nSV:\n1 1:1\n",
       notModel + "it starts with a UTF-8 byte-order mark at line 1."},
      {MODEL_FILE, "", notModel + "it is empty."},
      {MODEL_FILE, "\n \t\n", notModel + "it holds only blank lines."},
      {MODEL_FILE, "SvmType: smo-one-class\nNrClass: 2\nTotalSV: 1\nRho: 0\n",
       notModel + "its header does not end with the line SV:."},
      {MODEL_FILE, "SvmType: smo-one-class\nTotalSV: 0\nRho: 0\nSV:\n", notModel + "it holds no support vectors."},
      {MODEL_FILE, "SvmType: smo-one-class\nTotalSV: 2\nRho: 0\nSV:\n",
       "The model file " + p + " states TotalSV 2 at line 2 but holds 0 support vectors."},
      {DATA_FILE, bom + "1 1:2\n", lineError(p, 1, "the file starts with a UTF-8 byte-order mark")},
      {ANY_FILE, bom + "1 1:2\n", lineError(p, 1, "the file starts with a UTF-8 byte-order mark")},
      {MODEL_FILE, gzip, notModel + "it " + compressed + "."},
      {DATA_FILE, gzip, lineError(p, 1, "the file " + compressed)},
      {ANY_FILE, gzip, lineError(p, 1, "the file " + compressed)},
      {MODEL_FILE, "\x1b[31mred 1:2\n",
       notModel + "its first line (line 1) starts with '\\x1b[31mred' (the unprintable byte 0x1b at column 1), not "
                  "with the key SvmType:."},
      {DATA_FILE, "\nSvmType: smo-one-class\nBad: header\n",
       "Unexpected model content in input data file " + p + " at line 2."},
  };
  for (const Case& c : cases) {
    write("given", c.text);
    SparseFileReader<double> sparse(p, 1);
    sparse.kind = c.kind;
    EXPECT_EQ(messageOf([&] { sparse.read(); }), c.message) << c.text;
    DenseFileReader<double> dense(p, 1);
    dense.kind = c.kind;
    EXPECT_EQ(messageOf([&] { dense.read(); }), c.message) << c.text;
  }
}

// Header numbers follow the rule of data files: whole numbers (counts,
// class sizes, the degree, the base, feature numbers) in decimal digits;
// every other number as strtod reads it, hexadecimal included.
TEST_F(SvmFileTest, HeaderNumbersFollowTheDataFileRule) {
  const std::string p = write("hex.model",
                              "SvmType: smo-C-classification\nKernelType: polynomial\nDegree: 2\nGamma: 0x1p-2\n"
                              "Coef0: -0x1.8p0\nX-scale: -0x1p0 0x1p0\n  0: 0x0p0 0x1p1\nNrClass: 2\nTotalSV: 2\n"
                              "Rho: 0x1p-4\nLabels: 0x1p0 0x1p1\nProbability_A: 0x1p3\nProbability_B: -0x1p3\n"
                              "NrSV: 1 1\nSV:\n0x1p-1 1:0x1p1\n-0x1p-1 1:1\n");
  SparseFileReader<double> r(p, 1);
  r.read();
  EXPECT_EQ(r.gamma, 0.25);
  EXPECT_EQ(r.coef0, -1.5);
  EXPECT_EQ(r.xscale.x, -1);
  EXPECT_EQ(r.featureBounds[0].y, 2);
  EXPECT_EQ(vec(r.rho), (std::vector<double>{0.0625}));
  EXPECT_EQ(vec(r.labels), (std::vector<double>{1, 2}));
  EXPECT_EQ(vec(r.probA), (std::vector<double>{8}));
  EXPECT_EQ(vec(r.probB), (std::vector<double>{-8}));
  EXPECT_EQ(vec(r.coefficients), (std::vector<double>{0.5, -0.5}));
  EXPECT_EQ(vec(r.values), (std::vector<double>{2, 1}));

  const std::string q = dir + "/whole.model";
  const std::string tail = "Rho: 0\nSV:\n1 1:1\n-1 1:2\n";
  const std::string whole = " is not a whole number from 0 to 2147483647";
  struct Case {
    std::string header;
    std::string message;
  } cases[] = {
      {"Degree: 0x2\nNrClass: 2\nTotalSV: 2\n", lineError(q, 2, "Degree: '0x2'" + whole)},
      {"NrClass: 0x2\nTotalSV: 2\n", lineError(q, 2, "NrClass: '0x2'" + whole)},
      {"TotalSV: 0x2\n", lineError(q, 2, "TotalSV: '0x2'" + whole)},
      {"TotalSV: 2\nNrSV: 0x1 1\n", lineError(q, 3, "'0x1'" + whole)},
      {"BaseIdx: 0x1\nTotalSV: 2\n", lineError(q, 2, "BaseIdx: '0x1'" + whole)},
      {"X-scale: -1 1\n  0x0: 0 1\nTotalSV: 2\n", lineError(q, 3, "'0x0' is not a feature number")},
  };
  for (const Case& c : cases) {
    write("whole.model", "SvmType: smo-C-classification\n" + c.header + tail);
    SparseFileReader<double> sparse(q, 1);
    EXPECT_EQ(messageOf([&] { sparse.read(); }), c.message) << c.header;
  }
}

// Both passes read the file the first one opened: one renamed over the path
// in between (as every output of this system replaces its target) is not
// seen, so a model's header and its support vectors come from one file.
TEST_F(SvmFileTest, PassesReadTheFileTheyOpened) {
  const std::string p = write("live.txt", "1 1:1 3:2\n-1 2:4\n");
  const std::string other = write("other.txt", "2 1:5 3:6\n-2 2:7\n");
  DenseFileReader<double> dense(p, 1);
  dense.initScan();
  ASSERT_EQ(std::rename(other.c_str(), p.c_str()), 0);
  std::vector<double> x(dense.nnz()), y(dense.rows);
  dense.read(x.data(), nullptr, nullptr, y.data());
  EXPECT_EQ(x, (std::vector<double>{1, 0, 2, 0, 4, 0}));
  EXPECT_EQ(y, (std::vector<double>{1, -1}));

  const char* header = "SvmType: smo-C-classification\nKernelType: linear\nNrClass: 2\nTotalSV: 2\n";
  const std::string m = write("live.model", std::string(header) + "Rho: 0.5\nSV:\n1 1:1\n-1 2:2\n");
  const std::string negated = write("negated.model", std::string(header) + "Rho: -0.5\nSV:\n-1 1:1\n1 2:2\n");
  SparseFileReader<double> sparse(m, 1);
  sparse.initScan();
  ASSERT_EQ(std::rename(negated.c_str(), m.c_str()), 0);
  std::vector<double> values(sparse.nnz()), coefficients(sparse.rows);
  std::vector<int> col(sparse.nnz()), ptr(sparse.rows + 1);
  sparse.read(values.data(), col.data(), ptr.data(), coefficients.data());
  EXPECT_EQ(vec(sparse.rho), (std::vector<double>{0.5}));
  EXPECT_EQ(coefficients, (std::vector<double>{1, -1}));
}

// A pipe cannot be read twice, and its open could wait for a writer that
// never comes; a directory holds no lines. Both are refused at once.
TEST_F(SvmFileTest, OnlyRegularFilesAreRead) {
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& p : {fifo, dir}) {
    const std::string message = p == dir ? p + " is a directory, not a file" : p + " is not a regular file";
    SparseFileReader<double> sparse(p, 1);
    EXPECT_EQ(messageOf([&] { sparse.read(); }), message);
    // The second pass alone, as the library's load runs it.
    DenseFileReader<double> dense(p, 1);
    dense.rows = dense.features = 1;
    double x = 0, y = 0;
    EXPECT_EQ(messageOf([&] { dense.read(&x, nullptr, nullptr, &y); }), message);
  }
}

// Three classes, an all-zero support vector, gamma 0, an x range with a
// constant feature: everything comes back as written.
TEST_F(SvmFileTest, ModelRoundTripDenseAndSparse) {
  const unsigned long features = 4, total = 3, k = 3;
  std::vector<double> sv = {0.5, 0, 0, -2, 0, 0, 0, 0, 0, 1.25, 3, 0};
  std::vector<double> coefs = {1, -0.5, 0.25, 2, -1, 0};
  std::vector<int> nSV = {1, 1, 1};
  std::vector<double> labels = {1, 2, 5}, rho = {0.1, -0.2, 0.3};
  std::vector<double> probA = {-1, -2, -3}, probB = {0.5, 0.25, 0.125};
  std::vector<double2> bounds = {make_double2(0, 1), make_double2(-1, 1), make_double2(2, 3), make_double2(0, 0)};
  const std::string p = dir + "/model.txt";
  {
    UserFileWriter<double> w(p, 1);
    w.write("smo-C-classification", "radial", 3, 0, 0, sv.data(), nullptr, nullptr, features, total, k, nSV.data(),
            labels.data(), rho.data(), coefs.data(), 0, probA.data(), probB.data(), make_double2(-1, 1),
            make_double2(0, 0), bounds.data(), make_double2(0, 0));
  }
  const std::string text = slurp(p);
  EXPECT_NE(text.find("Gamma: 0.25\n"), std::string::npos);
  EXPECT_NE(text.find("X-scale: -1 1\n  0: 0 1\n  1: -1 1\n  2: 2 3\n  3: 0 0\n"), std::string::npos);
  EXPECT_NE(text.find("SV:\n1 -0.5 1:0.5 4:-2 \n0.25 2 \n-1 0 2:1.25 3:3 \n"), std::string::npos);

  DenseFileReader<double> r(p, 1);
  r.read();
  EXPECT_EQ(r.svmType, "smo-C-classification");
  EXPECT_EQ(r.kernelType, "radial");
  EXPECT_DOUBLE_EQ(r.gamma, 0.25);
  EXPECT_EQ(r.nrClass, 3u);
  EXPECT_EQ(r.totalSV, 3u);
  EXPECT_EQ(r.rows, 3u);
  EXPECT_EQ(r.features, 4u);
  EXPECT_EQ(vec(r.values), sv);
  EXPECT_EQ(vec(r.coefficients), coefs);
  EXPECT_EQ(vec(r.rho), rho);
  EXPECT_EQ(vec(r.labels), labels);
  EXPECT_EQ(vec(r.probA), probA);
  EXPECT_EQ(vec(r.probB), probB);
  EXPECT_EQ(vec(r.nrSV), nSV);
  EXPECT_EQ(r.xscale.x, -1);
  EXPECT_EQ(r.xscale.y, 1);
  ASSERT_EQ(r.featureBounds.size(), 4u);
  EXPECT_EQ(r.featureBounds[2].x, 2);
  EXPECT_EQ(r.featureBounds[2].y, 3);

  // The same support vectors from CSR arrays, one of them storing a 0, with
  // the y range that only a regression model has: the 0 is left out, as
  // from the dense arrays.
  std::vector<double> csrValues = {0.5, -2, 0, 1.25, 3};
  std::vector<int> col = {0, 3, 1, 1, 2}, ptr = {0, 2, 3, 5};
  const std::string q = dir + "/sparse.txt";
  UserFileWriter<double> w(q, 0);
  w.write("smo-epsilon-regression", "linear", 3, 0, 0, csrValues.data(), col.data(), ptr.data(), features, total, k,
          nullptr, labels.data(), rho.data(), coefs.data(), 0, nullptr, nullptr, make_double2(0, 0),
          make_double2(-1, 1), nullptr, make_double2(2, 9));
  SparseFileReader<double> s(q, 0);
  s.read();
  EXPECT_EQ(vec(s.colIdx), (std::vector<int>{0, 3, 1, 2}));
  EXPECT_EQ(vec(s.rowPtr), (std::vector<int>{0, 2, 2, 4}));
  EXPECT_EQ(vec(s.values), (std::vector<double>{0.5, -2, 1.25, 3}));
  EXPECT_EQ(vec(s.coefficients), coefs);
  EXPECT_EQ(s.nrSV, nullptr);
  EXPECT_EQ(s.ybound.x, 2);
  EXPECT_EQ(s.ybound.y, 9);
  EXPECT_EQ(s.yscale.x, -1);
  EXPECT_EQ(s.features, 4u);
}

TEST_F(SvmFileTest, HeaderQuirksAndMalformedModels) {
  // The header may come in any order: the arrays are read with the class
  // count of the whole header.
  {
    DenseFileReader<double> r(write("m1",
                                    "SvmType: x\nRho: 0.5 0.7 0.9\nLabels: 4 5 6\n"
                                    "NrSV: 1 0 0\nProbability_A: 1 2 3\nNrClass: 3\nTotalSV: 1\n"
                                    "SV:\n1 2 1:1\n"),
                              1);
    r.read();
    EXPECT_EQ(vec(r.rho), (std::vector<double>{0.5, 0.7, 0.9}));
    EXPECT_EQ(vec(r.labels), (std::vector<double>{4, 5, 6}));
    EXPECT_EQ(vec(r.nrSV), (std::vector<int>{1, 0, 0}));
    EXPECT_EQ(vec(r.probA), (std::vector<double>{1, 2, 3}));
  }
  // A first line that is not "SvmType:" makes a data file.
  {
    const std::string p = write("m2", "1 1:2\nSvmType: x\n");
    DenseFileReader<double> r(p, 1);
    EXPECT_EQ(messageOf([&] { r.read(); }), lineError(p, 2, "the line does not start with a label"));
  }
  const std::string p = dir + "/bad";
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"SvmType: x\nNrClass: 3\nNrSV: 1 2\nSV:\n1 2 1:1\n", lineError(p, 3, "NrSV: holds 2 values, not 3 (NrClass 3)")},
      {"SvmType: x\nNrClass: 3\nLabels: 1 2:3 4\nSV:\n1 2 1:1\n", lineError(p, 3, "'2:3' is not a number")},
      {"SvmType: x\nNrClass: 3\nSV:\n1 1:1\n",
       lineError(p, 4, "the line does not start with the 2 coefficients of NrClass 3")},
      {"SvmType: x\nNrClass: 4000000000\nRho: 1 2\nSV:\n",
       lineError(p, 2, "NrClass: '4000000000' is not a whole number from 0 to 2147483647")},
      {"SvmType: x\nNrClass: 100000000\nSV:\n1 1:1\n",
       lineError(p, 4, "the line does not start with the 99999999 coefficients of NrClass 100000000")},
      {"SvmType: x\nLabels: 1 2\nNrClass: 3\nSV:\n1 2 1:1\n",
       lineError(p, 2, "Labels: holds 2 values, not 3 (NrClass 3)")},
      {"SvmType: x\nRho: 1\nNrClass: 3\nSV:\n1 2 1:1\n", lineError(p, 2, "Rho: holds 1 value, not 3 (NrClass 3)")},
      {"SvmType: x\nNrSV: 1 2\nNrClass: 3\n", lineError(p, 2, "NrSV: holds 2 values, not 3 (NrClass 3)")},
      {"SvmType: x\nNrClass: 2\nNrSV: 1 -1\nSV:\n1 1:1\n",
       lineError(p, 3, "'-1' is not a whole number from 0 to 2147483647")},
      {"SvmType: x\nNrClass: 1\nSV:\n1 1:1\n", "Invalid class count in model file " + p + ": NrClass 1 is below 2."},
      // An array read once the header is complete names its column as well.
      {"SvmType: x\nNrClass: 2\nLabels: 1 \x01\nSV:\n1 1:1\n",
       lineError(p, 3, "'\\x01' (the unprintable byte 0x01 at column 11) is not a number")},
      // A feature repeated within a line, in order or not.
      {"1 1:5.1 1:9.9 2:3.5\n", lineError(p, 1, "the feature index 1 appears twice")},
      {"1 1:5.1 3:1\n-1 3:1 2:3.5 3:2\n", lineError(p, 2, "the feature index 3 appears twice")},
      {"SvmType: x\nNrClass: 2\nTotalSV: 1\nSV:\n1 2:1 2:1\n", lineError(p, 5, "the feature index 2 appears twice")},
      {"SvmType: x\nBaseIdx: 2\nSV:\n1 1:1\n",
       "Unrecognizable base index 2 in " + p + " at line 2: it must be 0 or 1."},
      {"SvmType: x\nBaseIdx: abc\nSV:\n1 1:1\n",
       lineError(p, 2, "BaseIdx: 'abc' is not a whole number from 0 to 2147483647")},
      {"SvmType: x\nNrClass: 2\n",
       "The file " + p + " is not a model file: its header does not end with the line SV:."},
      // TotalSV and NrSV must match the support-vector lines, whatever the
      // type: a lost or repeated line is refused.
      {"SvmType: x\nNrClass: 2\nSV:\n1 1:1\n", "The model file " + p + " has no TotalSV line."},
      {"SvmType: x\nTotalSV: 2\nSV:\n1 1:1\n",
       "The model file " + p + " states TotalSV 2 at line 2 but holds 1 support vectors."},
      {"SvmType: x\nTotalSV: 1\nSV:\n1 1:1\n-1 \n",
       "The model file " + p + " states TotalSV 1 at line 2 but holds 2 support vectors."},
      {"SvmType: x\nTotalSV: 0\nSV:\n1 1:1\n",
       "The model file " + p + " states TotalSV 0 at line 2 but holds 1 support vectors."},
      {"SvmType: x\nTotalSV: -1\nSV:\n1 1:1\n",
       lineError(p, 2, "TotalSV: '-1' is not a whole number from 0 to 2147483647")},
      {"SvmType: x\nTotalSV: abc\nSV:\n1 1:1\n",
       lineError(p, 2, "TotalSV: 'abc' is not a whole number from 0 to 2147483647")},
      {"SvmType: x\nTotalSV: 1000000000\nSV:\n1 1:1\n",
       "The model file " + p + " states TotalSV 1000000000 at line 2 but holds 1 support vectors."},
      {"SvmType: x\nNrClass: 2\nTotalSV: 2\nNrSV: 1 2\nSV:\n1 1:1\n-1 1:2\n",
       "The model file " + p + ": the class sizes of NrSV at line 4 add up to 3, not to TotalSV 2."},
  };
  for (const Case& c : cases) {
    write("bad", c.text);
    SparseFileReader<double> r(p, 1);
    EXPECT_EQ(messageOf([&] { r.read(); }), c.message) << c.text;
    DenseFileReader<double> d(p, 1);
    EXPECT_EQ(messageOf([&] { d.read(); }), c.message) << c.text;
  }
}

TEST_F(SvmFileTest, WriteFailuresRaise) {
  double sv = 1, coef = 1, rho = 0;
  const std::string full = "/dev/full";
  UserFileWriter<double> w(full, 1);
  EXPECT_EQ(messageOf([&] {
              w.write("smo-one-class", "linear", 0, 1, 0, &sv, nullptr, nullptr, 1, 1, 2, nullptr, nullptr, &rho, &coef,
                      0, nullptr, nullptr, make_double2(0, 0), make_double2(0, 0), nullptr, make_double2(0, 0));
            }),
            "failed writing to file: /dev/full: No space left on device; /dev/full is now incomplete");
  const std::string missing = dir + "/no/such/dir";
  UserFileWriter<double> m(missing, 1);
  EXPECT_EQ(messageOf([&] {
              m.write("smo-one-class", "linear", 0, 1, 0, &sv, nullptr, nullptr, 1, 1, 2, nullptr, nullptr, &rho, &coef,
                      0, nullptr, nullptr, make_double2(0, 0), make_double2(0, 0), nullptr, make_double2(0, 0));
            }),
            "failed to open " + missing + ": No such file or directory.");
}

TEST_F(SvmFileTest, LongLinesGrowTheBuffer) {
  std::string line = "1";
  for (int j = 1; j <= 3000; ++j) line += " " + std::to_string(j) + ":" + std::to_string(j % 7);
  SparseFileReader<double> r(write("long", line + "\n"), 1);
  r.read();
  EXPECT_GE(r.lineCapacity, line.size() + 1);
  EXPECT_EQ(r.nnz(), 3000u);
  EXPECT_EQ(r.features, 3000u);
  EXPECT_EQ(r.values->get(2999), 3000 % 7);
}

// A support vector of many values is written in pieces, as one line that
// reads back whole, dense or compressed.
TEST_F(SvmFileTest, LongRowsWriteWhole) {
  const unsigned long features = 30000;
  std::vector<double> sv(features), coefs = {0.5};
  std::vector<int> col(features), ptr = {0, (int)features};
  for (unsigned long j = 0; j < features; ++j) {
    sv[j] = 1.0 / (j + 1);
    col[j] = (int)j;
  }
  double rho = 0;
  for (bool sparse : {false, true}) {
    const std::string p = dir + "/long.model";
    {
      UserFileWriter<double> w(p, 1);
      w.write("smo-one-class", "linear", 0, 1, 0, sv.data(), sparse ? col.data() : nullptr,
              sparse ? ptr.data() : nullptr, features, 1, 2, nullptr, nullptr, &rho, coefs.data(), 0, nullptr,
              nullptr, make_double2(0, 0), make_double2(0, 0), nullptr, make_double2(0, 0));
    }
    SparseFileReader<double> r(p, 1);
    r.read();
    EXPECT_EQ(r.rows, 1u);
    EXPECT_EQ(vec(r.values), sv);
    EXPECT_EQ(vec(r.colIdx), col);
    EXPECT_EQ(vec(r.coefficients), coefs);
  }
}

// Indexes in any order give the arrays of the sorted file.
TEST_F(SvmFileTest, UnsortedIndexesReadAsSorted) {
  const std::string sorted = write("sorted.txt", "1 1:2 3:1\n-1 1:1 2:5 4:2\n2 2:7\n");
  const std::string unsorted = write("unsorted.txt", "1 3:1 1:2\n-1 2:5 4:2 1:1\n2 2:7\n");
  SparseFileReader<double> a(sorted, 1), b(unsorted, 1);
  a.read();
  b.read();
  EXPECT_EQ(vec(b.colIdx), vec(a.colIdx));
  EXPECT_EQ(vec(b.values), vec(a.values));
  EXPECT_EQ(vec(b.rowPtr), vec(a.rowPtr));
  EXPECT_EQ(vec(b.coefficients), vec(a.coefficients));
  DenseFileReader<double> c(sorted, 1), d(unsorted, 1);
  c.read();
  d.read();
  EXPECT_EQ(vec(d.values), vec(c.values));
}

// The second pass in chunks hands whole rows in file order, within the
// chunk's values and rows (a longer row alone), as one pass reads them all;
// a file that no longer fits its scan is refused as by one pass.
TEST_F(SvmFileTest, ChunksHoldWholeRowsInFileOrder) {
  const std::string p = write("chunks.txt", "1 3:1 1:2\n-1 1:1 2:5 4:2\n2 2:7\n3\n4 5:1 1:1 2:1 3:1 4:1\n");
  SparseFileReader<double> whole(p, 1);
  whole.read();
  SparseFileReader<double> chunked(p, 1);
  chunked.initScan();
  chunked.checkScan();
  std::vector<unsigned long> sizes;
  std::vector<double> values, labels;
  std::vector<int> columns, rowPtr{0};
  chunked.readChunks(3, 2, [&](const RowChunk<double>& c) {
    sizes.push_back(c.rows);
    const int base = rowPtr.back();
    for (unsigned long r = 0; r < c.rows; ++r) rowPtr.push_back(base + c.rowPtr[r + 1]);
    values.insert(values.end(), c.values, c.values + c.rowPtr[c.rows]);
    columns.insert(columns.end(), c.colIdx, c.colIdx + c.rowPtr[c.rows]);
    labels.insert(labels.end(), c.coefficients, c.coefficients + c.rows);
  });
  EXPECT_EQ(sizes, (std::vector<unsigned long>{2, 2, 1}));
  EXPECT_EQ(values, vec(whole.values));
  EXPECT_EQ(columns, vec(whole.colIdx));
  EXPECT_EQ(rowPtr, vec(whole.rowPtr));
  EXPECT_EQ(labels, vec(whole.coefficients));

  SparseFileReader<double> changed(p, 1);
  changed.initScan();
  write("chunks.txt", "1 3:1 1:2\n");
  EXPECT_EQ(messageOf([&] { changed.readChunks(3, 2, [](const RowChunk<double>&) {}); }),
            "The data file " + p + " does not match its scan: it holds 1 rows, not 5; it changed since, or the counts "
            "given do not fit it.");
}

// Lines ended by CR LF read as lines ended by LF: model headers, the "SV:"
// line and data lines alike.
TEST_F(SvmFileTest, CrlfLinesReadAsLf) {
  const std::string lf =
      "SvmType: smo-C-classification\nKernelType: radial\nGamma: 0.5\nX-scale: -1 1\n  0: 0 2\n"
      "NrClass: 2\nTotalSV: 2\nRho: 0.25\nLabels: 1 2\nNrSV: 1 1\nSV:\n1 1:0.5 \n-1 2:1 \n";
  std::string crlf;
  for (char ch : lf) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  SparseFileReader<double> a(write("lf.model", lf), 1), b(write("crlf.model", crlf), 1);
  a.read();
  b.read();
  EXPECT_EQ(b.svmType, a.svmType);
  EXPECT_EQ(b.kernelType, a.kernelType);
  EXPECT_EQ(b.rows, 2u);
  EXPECT_EQ(vec(b.rho), vec(a.rho));
  EXPECT_EQ(vec(b.labels), vec(a.labels));
  EXPECT_EQ(vec(b.values), vec(a.values));
  EXPECT_EQ(vec(b.colIdx), vec(a.colIdx));
  EXPECT_EQ(b.featureBounds.size(), 1u);
}

// With finiteOnly, an infinite or NaN number anywhere in a model or data
// file is refused with the file and its line; without, it is read.
TEST_F(SvmFileTest, NonFiniteNumbersNameFileAndLine) {
  const char* header = "SvmType: smo-C-classification\nKernelType: radial\n";
  struct Case {
    std::string text;
    const char* token;
    int line;
  } cases[] = {
      {std::string(header) + "Gamma: inf\nNrClass: 2\nRho: 0\nSV:\n1 1:1\n", "inf", 3},
      {std::string(header) + "NrClass: 2\nRho: nan\nSV:\n1 1:1\n", "nan", 4},
      {std::string(header) + "NrClass: 2\nRho: 0\nLabels: 1 -inf\nSV:\n1 1:1\n", "-inf", 5},
      {std::string(header) + "X-scale: -1 1\n  0: nan 1\nNrClass: 2\nRho: 0\nSV:\n1 1:1\n", "nan", 4},
      {std::string(header) + "NrClass: 2\nTotalSV: 2\nRho: 0\nSV:\n1 1:1\ninf 1:1\n", "inf", 8},
      {std::string(header) + "NrClass: 2\nTotalSV: 2\nRho: 0\nSV:\n1 1:1\n1 1:1 2:1e999\n", "1e999", 8},
      {"1 1:1\n\n2 1:NaN\n", "NaN", 3},
  };
  for (const Case& c : cases) {
    const std::string p = write("nonfinite", c.text);
    const std::string expected = std::string("The value ") + c.token + " in " + p + " at line " +
                                 std::to_string(c.line) + " is not a finite number.";
    SparseFileReader<double> sparse(p, 1);
    sparse.finiteOnly = true;
    EXPECT_EQ(messageOf([&] { sparse.read(); }), expected) << c.text;
    DenseFileReader<double> dense(p, 1);
    dense.finiteOnly = true;
    EXPECT_EQ(messageOf([&] { dense.read(); }), expected) << c.text;
  }
  SparseFileReader<double> lenient(write("nan.txt", "1 1:nan\n"), 1);
  lenient.read();
  EXPECT_TRUE(std::isnan(lenient.values->get(0)));
}

// Every value reads as strtod reads it, bit for bit: tokens at the edges of
// the double range and in every spelling strtod accepts, and random decimals
// of up to 19 digits.
TEST_F(SvmFileTest, ValuesReadAsStrtodReadsThem) {
  std::vector<std::string> tokens = {"0",
                                     "-0",
                                     "+1.5",
                                     "0x1.8p3",
                                     ".5",
                                     "5.",
                                     "-.25e+2",
                                     "1E5",
                                     "007",
                                     "4.9406564584124654e-324",
                                     "2.4703282292062328e-324",
                                     "2.4703282292062327e-324",
                                     "1e-400",
                                     "2.2250738585072011e-308",
                                     "2.2250738585072014e-308",
                                     "1.7976931348623157e308",
                                     "1.7976931348623158e308",
                                     "9007199254740993",
                                     "0.30000000000000004",
                                     "123456789012345678901234567890"};
  std::srand(11);
  for (int i = 0; i < 3000; ++i) {
    const int digits = 1 + std::rand() % 19;
    std::string t = std::rand() % 2 ? "-" : "";
    for (int d = 0; d < digits; ++d) t += (char)('0' + std::rand() % 10);
    t.insert(t.size() - std::rand() % digits, ".");
    tokens.push_back(t + "e" + std::to_string(std::rand() % 640 - 320));
  }
  std::string text;
  for (const std::string& t : tokens) text += "1 1:" + t + "\n";
  SparseFileReader<double> sparse(write("values.txt", text), 1);
  sparse.read();
  ASSERT_EQ(sparse.values->length(), tokens.size());
  for (size_t i = 0; i < tokens.size(); ++i) {
    const double expected = std::strtod(tokens[i].c_str(), nullptr), read = sparse.values->get(i);
    EXPECT_EQ(std::memcmp(&expected, &read, sizeof read), 0) << tokens[i];
  }
}

// A CSR matrix that stores no value has row offsets but no column or value
// array: its rows are written as their leading values only.
TEST_F(SvmFileTest, PrintsCsrRowsWithoutStoredValues) {
  const std::string p = dir + "/empty.txt";
  std::vector<double> labels = {1, 2};
  std::vector<int> ptr = {0, 0, 0};
  UserFileWriter<double> w(p, 1);
  w.open();
  w.printData(nullptr, 2, 2, labels.data(), 2, nullptr, ptr.data());
  w.close();
  EXPECT_EQ(slurp(p), "1 \n2 \n");
}

// A model whose support vectors hold no value reads as one feature of zeros;
// a data file needs a pair.
TEST_F(SvmFileTest, ModelWithoutSupportVectorValues) {
  const std::string p =
      write("zero.model", "SvmType: smo-C-classification\nNrClass: 2\nTotalSV: 2\nRho: 0\nSV:\n1 \n-1 \n");
  DenseFileReader<double> dense(p, 1);
  dense.read();
  EXPECT_EQ(dense.features, 1u);
  EXPECT_EQ(vec(dense.values), (std::vector<double>{0, 0}));
  EXPECT_EQ(vec(dense.coefficients), (std::vector<double>{1, -1}));
  SparseFileReader<double> sparse(p, 1);
  sparse.read();
  EXPECT_EQ(sparse.nnz(), 0u);
  EXPECT_EQ(vec(sparse.rowPtr), (std::vector<int>{0, 0, 0}));
}

// Numbers are written in the fewest digits that read back as the same
// double, in the %g form for whole numbers up to 15 digits and short values;
// negative zero is written as 0.
TEST(RealTextTest, ShortestTextThatReadsBack) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {1, "1"},
      {-0.0, "0"},
      {0, "0"},
      {1234567, "1234567"},
      {2000000, "2000000"},
      {-2147483648.0, "-2147483648"},
      {1000000.25, "1000000.25"},
      {0.1, "0.1"},
      {0.5, "0.5"},
      {1e-05, "1e-05"},
      {1.0 / 3, "0.3333333333333333"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1e+15"},
      {123456789012345.0, "123456789012345"},
      {-1e300, "-1e+300"},
      {5e-324, "5e-324"},
      {0.0001, "0.0001"},
      {-123456.5, "-123456.5"},
      {1234567890123456.0, "1234567890123456"},
      {INFINITY, "inf"},
      {-INFINITY, "-inf"},
      {std::nan(""), "nan"},
  };
  for (const Case& c : cases) EXPECT_STREQ(RealText(c.v).c_str(), c.text) << c.text;
  // Powers of two, where the rounding interval is narrower below.
  for (int e = -1074; e <= 1023; ++e) {
    const double v = std::ldexp(1.0, e);
    ASSERT_EQ(std::strtod(RealText(v).c_str(), nullptr), v) << e;
    ASSERT_EQ(std::strtod(RealText(std::nextafter(v, 0.0)).c_str(), nullptr), std::nextafter(v, 0.0)) << e;
  }
  // Random bit patterns of finite doubles read back bit for bit.
  std::srand(7);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = 0;
    for (int k = 0; k < 4; ++k) bits = (bits << 16) ^ (uint64_t)(std::rand() & 0xffff);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v) || v == 0) continue;
    const RealText text(v);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), v) << text.c_str();
    ASSERT_LE(std::strlen(text.c_str()), 24u) << text.c_str();
  }
  // The layout is printf's %g at the precision of those digits (at least
  // 15, which reads back from any double as the shorter digits padded with
  // zeros): random values around the ends of the fixed form's range.
  for (int i = 0; i < 200000; ++i) {
    const double v = (std::rand() % 2 ? -1 : 1) *
                     std::ldexp((double)std::rand() / RAND_MAX + 0.5, std::rand() % 80 - 24) /
                     (i % 3 == 0 ? 1 : std::pow(10.0, std::rand() % 5));
    char shortest[32];
    *std::to_chars(shortest, shortest + sizeof shortest - 1, std::fabs(v), std::chars_format::scientific).ptr = '\0';
    const int digits = (int)std::strcspn(shortest, "e") - (std::strchr(shortest, '.') != nullptr);
    char expected[40];
    std::snprintf(expected, sizeof expected, "%.*g", std::max(digits, 15), v);
    ASSERT_STREQ(RealText(v).c_str(), expected) << shortest;
  }
}

// Labels of 7 or more digits, rho, coefficients, values and scaling bounds
// come back from a model file exactly as written.
TEST_F(SvmFileTest, ModelNumbersReadBackExactly) {
  std::vector<double> sv = {1000000.25, 1.0 / 3, -2.0 / 7, 1e-300};
  std::vector<double> coefs = {0.1 + 0.2, -1.0 / 3};
  std::vector<int> nSV = {1, 1};
  std::vector<double> labels = {1234567, 2147483647}, rho = {std::sqrt(2.0)};
  std::vector<double> probA = {-1.0 / 7}, probB = {std::exp(1.0)};
  std::vector<double2> bounds = {make_double2(-1.0 / 3, 2.0 / 3), make_double2(1e-7, 123456789.123)};
  const std::string p = dir + "/exact.model";
  UserFileWriter<double> w(p, 1);
  w.write("smo-C-classification", "sigmoid", 3, 1.0 / 3, -1.0 / 9, sv.data(), nullptr, nullptr, 2, 2, 2, nSV.data(),
          labels.data(), rho.data(), coefs.data(), 0, probA.data(), probB.data(), make_double2(-1, 1),
          make_double2(0, 0), bounds.data(), make_double2(0, 0));
  EXPECT_NE(slurp(p).find("Labels: 1234567 2147483647\n"), std::string::npos);
  DenseFileReader<double> r(p, 1);
  r.read();
  EXPECT_EQ(r.gamma, 1.0 / 3);
  EXPECT_EQ(r.coef0, -1.0 / 9);
  EXPECT_EQ(vec(r.values), sv);
  EXPECT_EQ(vec(r.coefficients), coefs);
  EXPECT_EQ(vec(r.labels), labels);
  EXPECT_EQ(vec(r.rho), rho);
  EXPECT_EQ(vec(r.probA), probA);
  EXPECT_EQ(vec(r.probB), probB);
  for (unsigned long j = 0; j < 2; ++j) {
    EXPECT_EQ(r.featureBounds[j].x, bounds[j].x);
    EXPECT_EQ(r.featureBounds[j].y, bounds[j].y);
  }
}

// A model that its readers would refuse, or that would predict NaN, is not
// written, and a file of that name keeps what it held.
TEST_F(SvmFileTest, WriterRefusesModelsThatDoNotReadBack) {
  const double nan = std::nan("");
  const double inf = INFINITY;
  struct Model {
    std::vector<double> sv = {0.5, 1, -1, 2};
    std::vector<int> col = {0, 1, 0, 1}, ptr = {0, 2, 4};
    std::vector<double> coefs = {1, -1};
    std::vector<int> nSV = {1, 1};
    std::vector<double> labels = {1, 2}, rho = {0.5}, probA = {-1}, probB = {0};
    double sigma = 0;
    double2 xscale = make_double2(-1, 1), yscale = make_double2(0, 0), ybound = make_double2(0, 0);
    std::vector<double2> bounds = {make_double2(0, 1), make_double2(0, 2)};
    bool sparse = false;
  };
  struct Case {
    const char* what;
    std::function<void(Model&)> edit;
  } cases[] = {
      {"a rho value is not a finite number", [&](Model& m) { m.rho[0] = nan; }},
      {"a support vector coefficient is not a finite number", [&](Model& m) { m.coefs[1] = inf; }},
      {"a support vector value is not a finite number", [&](Model& m) { m.sv[3] = nan; }},
      {"a support vector value is not a finite number", [&](Model& m) { m.sparse = true, m.sv[2] = -inf; }},
      {"a label is not a finite number", [&](Model& m) { m.labels[1] = nan; }},
      {"a probability parameter is not a finite number", [&](Model& m) { m.probB[0] = nan; }},
      {"a scaling range or bound is not a finite number", [&](Model& m) { m.bounds[1].y = nan; }},
      {"a scaling range or bound is not a finite number", [&](Model& m) { m.xscale.y = nan; }},
      {"a scaling range or bound is not a finite number",
       [&](Model& m) { m.yscale = make_double2(-1, 1), m.ybound = make_double2(nan, 1); }},
      {"a class size (NrSV) is negative",
       [&](Model& m) {
         m.nSV = {3, -1};
       }},
      {"its class sizes (NrSV) add up to 3, not to its 2 support vectors",
       [&](Model& m) {
         m.nSV = {1, 2};
       }},
      // Mapped back from a label range, the labels would be other numbers.
      {"only a regression model has a label scaling range (yScale)",
       [&](Model& m) { m.yscale = make_double2(0, 1), m.ybound = make_double2(1, 2); }},
  };
  const std::string p = write("kept.model", "an earlier model\n");
  auto save = [&](Model& m) {
    UserFileWriter<double> w(p, 1);
    return messageOf([&] {
      w.write("smo-C-classification", "radial", 3, 0.5, 0, m.sv.data(), m.sparse ? m.col.data() : nullptr,
              m.sparse ? m.ptr.data() : nullptr, 2, 2, 2, m.nSV.data(), m.labels.data(), m.rho.data(), m.coefs.data(),
              m.sigma, m.probA.data(), m.probB.data(), m.xscale, m.yscale, m.bounds.data(), m.ybound);
    });
  };
  for (const Case& c : cases) {
    Model m;
    c.edit(m);
    EXPECT_EQ(save(m), "The model is not saved to " + p + ": " + c.what + ".") << c.what;
    EXPECT_EQ(slurp(p), "an earlier model\n") << c.what;
  }
  // CSR support vectors that no sample matrix takes (a column twice in a
  // row, which reads back as a refused line) are refused as matrices are.
  Model twice;
  twice.sparse = true;
  twice.col = {0, 0, 0, 1};
  EXPECT_EQ(save(twice), "Invalid sparse column indexes.");
  EXPECT_EQ(slurp(p), "an earlier model\n");
  // NaN bounds that are not written (no x range) do not stop the save.
  Model m;
  m.xscale = make_double2(0, 0);
  m.bounds[0].x = nan;
  UserFileWriter<double> w(p, 1);
  w.write("smo-C-classification", "radial", 3, 0.5, 0, m.sv.data(), nullptr, nullptr, 2, 2, 2, m.nSV.data(),
          m.labels.data(), m.rho.data(), m.coefs.data(), 0, nullptr, nullptr, m.xscale, m.yscale, m.bounds.data(),
          m.ybound);
  EXPECT_EQ(slurp(p).find("X-scale"), std::string::npos);
}
