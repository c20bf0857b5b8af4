// An LMDB data base read as a sequential record source: one serialised
// dnxns.Datum per key, visited in key order within one read transaction.
#pragma once

#include "dnxnet/data/dnxuserdata.h"
#include "inc/vexdb.h"

#include <string>
#include <vector>

namespace dnxnet {

class DNXLmdbData : public DNXUserData<unsigned char> {
public:
  vex::Database database;
  vex::DbSession session;
  vex::DbCursor dbCursor;
  size_t position = 0;  // records before the read position, for messages

  // Opens the data base at path read-only, on its first record; every
  // record must hold features.length bytes.
  DNXLmdbData(const std::string& path, const DNXFeaturesParam& features);
  // Ending a read transaction cannot fail (only a commit can).
  ~DNXLmdbData() noexcept override {}

  // n may equal the number of records (the source is then at its end);
  // beyond it faults "rewind offset exceeds data range" (faultEmpty when
  // there are no records).
  void rewind(size_t n) override;
  bool hasMore() const override { return !dbCursor.end; }
  size_t getNextBlock(const vex::HostMatrix<unsigned char>& X, const vex::HVector<unsigned>& y) override;

private:
  // The serialised records of a block, copied out of the data base before
  // they are parsed, and their sizes.
  std::vector<char> values;
  std::vector<size_t> sizes;
};

}  // namespace dnxnet
