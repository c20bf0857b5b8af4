// LMDB data bases of serialised records.
#include "dnxnet/data/dnxdb.h"

#include "dnxnet/dnxnet_core.pb.h"
#include "inc/vexexcept.h"
#include "inc/vextext.h"

#include <climits>
#include <cstring>

namespace dnxnet {

DNXLmdbData::DNXLmdbData(const std::string& path, const DNXFeaturesParam& features)
    : DNXUserData<unsigned char>(features),
      database(path.c_str(), vex::DATABASE_READ),
      session(database),
      dbCursor(session) {
  origin = path;
  // The files that LMDB keeps in the data base's directory.
  inputs = {path + "/data.mdb", path + "/lock.mdb"};
}

namespace {
// Room for a record's framing around its bytes: the field tags, the lengths
// and the label.
constexpr size_t RECORD_FRAMING = 32;
}  // namespace

void DNXLmdbData::rewind(size_t n) {
  dbCursor.seek(MDB_FIRST);
  position = 0;
  if (n != 0 && dbCursor.end) faultEmpty();
  if (dbCursor.skip(n) < n) vex::fault("rewind offset exceeds data range");
  position = n;
}

size_t DNXLmdbData::getNextBlock(const vex::HostMatrix<unsigned char>& X, const vex::HVector<unsigned>& y) {
  checkBlock(X, y, features.length);
  const size_t request = y.length();
  if (sizes.size() < request) sizes.resize(request);
  if (values.size() < request * (X.rows + RECORD_FRAMING)) values.resize(request * (X.rows + RECORD_FRAMING));
  dnxns::Datum datum;
  size_t j = 0;
  while (j < request && !dbCursor.end) {
    const size_t n = dbCursor.copyValues(values.data(), values.size(), sizes.data(), request - j);
    if (n == 0 && !dbCursor.end) {
      // A record larger than the room left for it (it cannot hold the shape's
      // bytes, but the parser says so).
      if (sizes[0] > size_t(INT_MAX))
        vex::fault("found unreadable data record of %lu bytes (record %lu in '%s')",
                   static_cast<unsigned long>(sizes[0]), static_cast<unsigned long>(position + 1),
                   vex::shownPath(origin).c_str());
      values.resize(sizes[0]);
      continue;
    }
    const char* value = values.data();
    for (size_t k = 0; k < n; value += sizes[k], ++k) {
      if (!datum.ParseFromArray(value, static_cast<int>(sizes[k])))
        vex::fault("found unreadable data record of %lu bytes (record %lu in '%s')",
                   static_cast<unsigned long>(sizes[k]), static_cast<unsigned long>(position + 1),
                   vex::shownPath(origin).c_str());
      // Records store no shape: only their size can disagree with the shape's.
      if (datum.data().size() != X.rows)
        vex::fault("The record size %u of record %lu in the data set '%s' differs from the shape's %u",
                   static_cast<unsigned>(datum.data().size()), static_cast<unsigned long>(position + 1),
                   vex::shownPath(origin).c_str(), static_cast<unsigned>(X.rows));
      std::memcpy(X.data.data + j * X.rows, datum.data().data(), X.rows);
      y.data[j] = datum.label();
      ++j;
      ++position;
    }
  }
  return j;
}

}  // namespace dnxnet
