// Converts a byte record source into an LMDB data base of serialised
// dnxns.Datum records, and computes its data mean file (one native float per
// record element, the element's mean over all records; no header).
#pragma once

#include "dnxnet/data/dnxuserdata.h"
#include "inc/vexdb.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace dnxnet {

// Bytes of a record key: up to nine digits and their NUL.
constexpr size_t RECORD_KEY_BYTES = 10;

// Writes the key of record number (1-based): "%08u" and its NUL, the rest of
// the key zero. Numbers from 10^9 on would be cut and repeat earlier keys:
// they fault.
void recordKey(uint32_t number, char (&key)[RECORD_KEY_BYTES]);

template <typename T>
class DNXDbWriter {
public:
  DNXUserData<T>& source;  // not owned
  uint32_t batch;          // records per block read

  // batch 0 reads blocks of 128 records.
  DNXDbWriter(DNXUserData<T>& source, uint32_t batch);
  virtual ~DNXDbWriter() {}

  // Writes every record, in order, into a new data base at path (which must
  // not exist yet) under the keys "%08u" of the record numbers 1, 2, ... with
  // their NUL, in one transaction; returns the number written. The map grows
  // as the records need (the source is then read again from its start). The
  // data base is written under a hidden name and renamed to path when
  // complete: on any failure nothing appears at path.
  uint32_t write(const std::string& path);
  // The same into a staged data base, left for the caller to commit.
  uint32_t write(const vex::StagedDatabase& staged);
  // Writes the mean file of the source at path; returns its size in bytes.
  template <typename M>
  uint32_t findMean(const std::string& path);

private:
  size_t mapBytes() const;
  uint32_t writeRecords(vex::Database& database);
};

}  // namespace dnxnet
