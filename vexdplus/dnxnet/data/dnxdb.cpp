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

void DNXLmdbData::rewind(size_t n) {
  dbCursor.seek(MDB_FIRST);
  position = 0;
  if (n != 0 && dbCursor.end) faultEmpty();
  for (size_t i = 0; i < n; ++i) {
    if (dbCursor.end) vex::fault("rewind offset exceeds data range");
    dbCursor.seek(MDB_NEXT);
  }
  position = n;
}

size_t DNXLmdbData::getNextBlock(const vex::HostMatrix<unsigned char>& X, const vex::HVector<unsigned>& y) {
  checkBlock(X, y, features.length);
  dnxns::Datum datum;
  size_t j = 0;
  while (j < y.length() && !dbCursor.end) {
    if (dbCursor.value.mv_size > size_t(INT_MAX) ||
        !datum.ParseFromArray(dbCursor.value.mv_data, static_cast<int>(dbCursor.value.mv_size)))
      vex::fault("found unreadable data record of %lu bytes (record %lu in '%s')",
                 static_cast<unsigned long>(dbCursor.value.mv_size), static_cast<unsigned long>(position + 1),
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
    dbCursor.seek(MDB_NEXT);
  }
  return j;
}

}  // namespace dnxnet
