// The Kendall correlation object: usage modes for missing values and the
// driver around the GPU counting pass.
#include "vexext/vexcor.h"

#include <strings.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "inc/vexexcept.h"

namespace vexcor {

namespace {

// A GPU counts all pairs of observations of 16 pairs of variables at once,
// at its own width. On the host's CPUs sorting is the quicker at every shape
// measured, from 3 observations of 2000 variables (about twice as quick) to
// long columns.
#if defined(VEX_BACKEND_CUDA)
constexpr CountPath QUICKEST_PATH = CountPath::allPairs;
#else
constexpr CountPath QUICKEST_PATH = CountPath::sorted;
#endif

const char* const USAGE_NAMES[] = {"everything", "all.obs", "complete.obs", "na.or.complete", "pairwise.complete.obs"};

// Flags the variables of a column-major nobs x vars matrix that hold a NaN.
template <typename T>
bool flagMissing(const T* values, uint64_t vars, uint64_t nobs, vex::HVector<bool>& flags) {
  bool any = false;
  for (uint64_t k = 0; k < vars; ++k) {
    const T* column = values + k * nobs;
    for (uint64_t o = 0; o < nobs; ++o)
      if (std::isnan(column[o])) {
        flags.data[k] = true;
        any = true;
        break;
      }
  }
  return any;
}

// Marks the observations with a NaN in any of the vars variables.
template <typename T>
void markMissing(const T* values, uint64_t vars, uint64_t nobs, bool* marked) {
  for (uint64_t k = 0; k < vars; ++k) {
    const T* column = values + k * nobs;
    for (uint64_t o = 0; o < nobs; ++o)
      if (std::isnan(column[o])) marked[o] = true;
  }
}

// The rows `rows` of every variable of a column-major nobs x vars matrix.
template <typename T>
std::unique_ptr<T[]> compact(const T* values, uint64_t vars, uint64_t nobs, const unsigned long* rows, uint64_t count) {
  std::unique_ptr<T[]> out(new T[count * vars]);
  for (uint64_t k = 0; k < vars; ++k) {
    const T* column = values + k * nobs;
    T* target = out.get() + k * count;
    for (uint64_t t = 0; t < count; ++t) target[t] = column[rows[t]];
  }
  return out;
}

}  // namespace

uint32_t usageCode(const char* use) {
  if (use == nullptr) return USE_EVERYTHING;
  // A name or its beginning, as cor() reads its use argument (the names
  // begin with different letters, so a beginning names one mode); a typo
  // must not quietly select another mode. R passes a missing string (use =
  // NA) as the text "NA", which cor() refuses; read in any case it would
  // begin "na.or.complete".
  const size_t length = std::strlen(use);
  if (length > 0 && std::strcmp(use, "NA") != 0)
    for (uint32_t c = 0; c < sizeof USAGE_NAMES / sizeof USAGE_NAMES[0]; ++c)
      if (strncasecmp(use, USAGE_NAMES[c], length) == 0) return c + 1;
  vex::fault(
      "Invalid use \"%s\": it must be everything, all.obs, complete.obs, na.or.complete or "
      "pairwise.complete.obs, or the beginning of one of them",
      use);
}

bool isGammaMethod(const char* method) { return method != nullptr && strcasecmp(method, "gamma") == 0; }

template <typename T, typename C>
AbstractKendallCorrelation<T, C>::AbstractKendallCorrelation(const vex::HVector<T>& x, const vex::HVector<T>& y,
                                                             unsigned long nx, unsigned long ny, unsigned long nobs,
                                                             const char* method, const char* use, bool twoSets)
    : xValues(x.data),
      yValues(y.data),
      usedObs(0),
      useGamma(false),
      usage(0),
      xVars(nx),
      yVars(ny),
      obsCount(nobs),
      twoSets(twoSets),
      reduceGrid(64, 1, 1),
      blockCounts(64),
      xMissing(nx, false, vex::MEM_HOST),
      yMissing(ny, false, vex::MEM_HOST),
      completeObs(nobs, 0ul, vex::MEM_HOST) {
  int device;
  __vexSafeCall(cudaGetDevice(&device), __FILE__, __LINE__);
  cudaDeviceProp properties;
  __vexSafeCall(cudaGetDeviceProperties(&properties, device), __FILE__, __LINE__);
  if (properties.major > 0 && properties.minor > 1) preferL1Cache<C>();
  usage = usageCode(use);
  useGamma = isGammaMethod(method);
}

template <typename T, typename C>
void AbstractKendallCorrelation<T, C>::normalizeUsage() {
  usedObs = obsCount;
  if (usage == USE_EVERYTHING || usage == USE_ALL_OBS) {
    bool any = flagMissing(xValues, xVars, obsCount, xMissing);
    if (twoSets && yVars > 0) any = flagMissing(yValues, yVars, obsCount, yMissing) || any;
    if (usage == USE_ALL_OBS && any) throw vex::AppException("missing observations in vexCor");
    return;
  }
  vex::HVector<bool> marked(obsCount, false, vex::MEM_HOST);
  markMissing(xValues, xVars, obsCount, marked.data);
  if (twoSets) markMissing(yValues, yVars, obsCount, marked.data);
  uint64_t complete = 0;
  for (uint64_t o = 0; o < obsCount; ++o)
    if (!marked.data[o]) completeObs.data[complete++] = o;
  // No observation at all leaves none complete either, as cor() finds.
  if (complete == 0 && usage == USE_COMPLETE_OBS) throw vex::AppException("no complete element pairs");
  if (complete == obsCount || usage == USE_PAIRWISE) return;
  usedObs = complete;
  if (complete == 0) return;
  xCompact = compact(xValues, xVars, obsCount, completeObs.data, complete);
  xValues = xCompact.get();
  if (twoSets) {
    yCompact = compact(yValues, yVars, obsCount, completeObs.data, complete);
    yValues = yCompact.get();
  } else {
    yValues = xCompact.get();
  }
}

template <typename T, typename C>
void AbstractKendallCorrelation<T, C>::applyUsage(T* r, T* test) const {
  if (usage != USE_EVERYTHING) return;
  const T nan = std::numeric_limits<T>::quiet_NaN();
  auto blank = [&](uint64_t at) {
    r[at] = nan;
    if (test != nullptr) test[at] = nan;
  };
  for (uint64_t i = 0; i < xVars; ++i)
    if (xMissing.data[i])
      for (uint64_t b = 0; b < yVars; ++b) blank(i + b * xVars);
  const bool* flags = twoSets ? yMissing.data : xMissing.data;
  for (uint64_t j = 0; j < yVars; ++j)
    if (flags[j])
      for (uint64_t d = 0; d < xVars; ++d) blank(d + j * xVars);
  // A variable is ordered like itself whatever it holds, so its own value is
  // 1 (as cor() gives); its test, like every other result involving it, has
  // no value when the missing observations count.
  if (twoSets) return;
  for (uint64_t i = 0; i < xVars; ++i)
    if (xMissing.data[i]) r[i + i * xVars] = T(1);
}

template <typename T, typename C>
void AbstractKendallCorrelation<T, C>::correlate(vex::HVector<T>& r, vex::HVector<T>& test) {
  if (xVars == 0 || yVars == 0) return;
  const CountPath path = countPath == CountPath::quickest ? QUICKEST_PATH : countPath;
  path == CountPath::sorted ? correlateSorted(r, test) : correlateAllPairs(r, test);
}

template <typename T, typename C>
void AbstractKendallCorrelation<T, C>::find(vex::HVector<T>& r, vex::HVector<T>& test) {
  normalizeUsage();
  if (usedObs == 0) {
    // No observation pair: neither a value nor a test statistic exists.
    for (size_t k = 0; k < r.length(); ++k) r.data[k] = std::numeric_limits<T>::quiet_NaN();
    for (size_t k = 0; k < test.length(); ++k) test.data[k] = std::numeric_limits<T>::quiet_NaN();
    return;
  }
  correlate(r, test);
  applyUsage(r.data, test.data);
}

template class AbstractKendallCorrelation<float, vexcdn::CdnBitField>;
template class VEXKendallCorrelation<float>;

}  // namespace vexcor
