// LMDB writer and data mean file.
#include "dnxnet/data/dnxdbwriter.h"

#include "dnxnet/data/dnxsampler.h"
#include "dnxnet/dnxnet_core.pb.h"
#include "inc/vexdb.h"
#include "inc/vexexcept.h"
#include "inc/vexfile.h"
#include "inc/vextext.h"

#include <cstdio>
#include <cstring>
#include <ios>
#include <vector>

namespace dnxnet {

namespace {
constexpr uint32_t DEFAULT_BATCH = 128;
constexpr uint32_t MAX_RECORDS = 999999999;
// LMDB's node header and key, the record's label and its serialised framing.
constexpr size_t RECORD_OVERHEAD_BYTES = 64;
// sums[i] += record element i, for every record in order. The byte records
// could alias the sums as far as the compiler knows: say they do not.
template <typename M, typename T>
void accumulate(M* __restrict sums, const T* __restrict x, size_t length, size_t records) {
  for (size_t j = 0; j < records; ++j, x += length)
    for (size_t i = 0; i < length; ++i) sums[i] += static_cast<M>(x[i]);
}

}  // namespace

void recordKey(uint32_t number, char (&key)[RECORD_KEY_BYTES]) {
  if (number > MAX_RECORDS) vex::fault("Too many records for a data base: at most %u", MAX_RECORDS);
  std::memset(key, 0, sizeof key);
  std::snprintf(key, sizeof key, "%08u", number);
}

template <typename T>
DNXDbWriter<T>::DNXDbWriter(DNXUserData<T>& source, uint32_t batch)
    : source(source), batch(batch != 0 ? batch : DEFAULT_BATCH) {}

// About twice the records' bytes when the source tells its count (LMDB's
// pages are at least half full), else 1 MiB; the map doubles while writing
// when that is not enough, which at most doubles the work.
template <typename T>
size_t DNXDbWriter<T>::mapBytes() const {
  const size_t base = size_t(1) << 20;
  const auto* counted = dynamic_cast<const DNXRandomAccessData<T>*>(&source);
  if (counted == nullptr) return base;
  const size_t record = source.features.length * sizeof(T) + RECORD_OVERHEAD_BYTES;
  return 2 * counted->count() * record + base;
}

template <typename T>
uint32_t DNXDbWriter<T>::write(const std::string& path) {
  vex::StagedDatabase staged(path.c_str());
  const uint32_t number = write(staged);
  staged.commit();
  return number;
}

template <typename T>
uint32_t DNXDbWriter<T>::write(const vex::StagedDatabase& staged) {
  vex::Database database(staged, mapBytes());
  for (;;) {
    try {
      return writeRecords(database);
    } catch (const vex::DatabaseFull&) {
      // The records written so far were not committed: all again, in a larger map.
      database.grow();
      source.rewind(0);
    }
  }
}

template <typename T>
uint32_t DNXDbWriter<T>::writeRecords(vex::Database& database) {
  vex::DbSession session(database);
  uint32_t number = 0;
  try {
    dnxns::Datum datum;
    std::string value;
    char key[RECORD_KEY_BYTES];
    auto sampler = DNXSinglePassSampler<T>::create(source, batch);
    while (source.hasMore()) {
      const DNXMemoryData<T>& block = sampler->nextBatch();
      const size_t reclen = block.reclen();
      for (size_t j = 0; j < block.count(); ++j) {
        recordKey(++number, key);
        datum.set_data(reinterpret_cast<const char*>(block.X().data.data + j * reclen), reclen * sizeof(T));
        datum.set_label(block.y().data[j]);
        if (!datum.SerializeToString(&value)) vex::fault("Failed to serialize data record %u", number);
        session.put({key, sizeof key}, {&value[0], value.size()});
      }
    }
    // A data base of no records is refused by every later use: none is
    // written, as from the sources that know their count.
    if (number == 0) source.faultEmpty();
  } catch (...) {
    session.abort();
    throw;
  }
  return number;  // committed as the session ends
}

template <typename T>
template <typename M>
uint32_t DNXDbWriter<T>::findMean(const std::string& path) {
  // The mean file's place is taken before the records are read: one that
  // cannot be written is refused before the work.
  vex::CFile file(std::ios_base::out | std::ios_base::binary);
  file.openRegular(path.c_str());
  const size_t length = source.features.length;
  std::vector<M> sums(length, M(0));
  uint32_t records = 0;
  auto sampler = DNXSinglePassSampler<T>::create(source, batch);
  while (source.hasMore()) {
    const DNXMemoryData<T>& block = sampler->nextBatch();
    accumulate(sums.data(), block.X().data.data, length, block.count());
    records += static_cast<uint32_t>(block.count());
  }
  // A mean of nothing is no mean (0 / 0 in every element).
  if (records == 0) source.faultEmpty();
  if (gVerbose) vex::printf("Processed %u samples\n", records);
  for (M& s : sums) s /= static_cast<M>(records);
  const uint32_t bytes = static_cast<uint32_t>(length * sizeof(M));
  file.write(sums.data(), bytes);
  file.commit();
  if (gVerbose) vex::printf("Finished writing data mean file %s in %u bytes\n", vex::shownPath(path).c_str(), bytes);
  return bytes;
}

template class DNXDbWriter<unsigned char>;
template uint32_t DNXDbWriter<unsigned char>::findMean<float>(const std::string&);

}  // namespace dnxnet
