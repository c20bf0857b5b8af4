// File streams, memory maps and the LMDB wrapper (checked against lmdb-utils).
#include "testbind.h"
#include "testfiles.h"
#include "inc/vexdb.h"
#include "inc/vexexcept.h"
#include "inc/vexfile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

using namespace vex;
using vextest::messageOf;

using vextest::run;
using vextest::TempDir;
using vextest::writeFile;

TEST(Files, OpenFailures) {
  TempDir dir;
  for (bool optional : {false, true}) {
    CFile f(std::ios::in);
    EXPECT_EQ(messageOf([&] { f.open(nullptr, optional); }), "missing file path.");
    EXPECT_EQ(messageOf([&] { f.open("", optional); }), "missing file path.");
  }
  std::string missing = dir.file("no such file");
  CFile optional(std::ios::in);
  optional.open(missing.c_str(), true);
  EXPECT_FALSE(optional.isOpen());
  EXPECT_EQ(optional.path, missing);
  CFile required(std::ios::in);
  EXPECT_EQ(messageOf([&] { required.open(missing.c_str(), false); }), "failed to open " + missing + ".");
  CFile formatted(std::ios::in);
  EXPECT_EQ(messageOf([&] { formatted.openf("%s/%s_%d", dir.path.c_str(), "model", 3); }),
            "failed to open " + dir.path + "/model_3.");
}

TEST(Files, ReadGetcharAndSize) {
  TempDir dir;
  std::string path = dir.file("data.bin");
  std::string bytes(1234, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7);
  writeFile(path, bytes);

  CFile f(std::ios::in | std::ios::binary);
  f.open(path.c_str(), false);
  char head[4];
  f.read(head, 4);
  EXPECT_EQ(std::string(head, 4), bytes.substr(0, 4));
  EXPECT_EQ(f.size(), 1234);
  EXPECT_EQ(f.getchar(), (unsigned char)bytes[4]);  // position kept by size()

  // Reading past the end is the caller's business; getchar at the end raises.
  char rest[2000];
  f.read(rest, sizeof rest);
  EXPECT_EQ(f.stream.gcount(), 1234 - 5);
  EXPECT_TRUE(f.stream.eof());
  EXPECT_EQ(messageOf([&] { f.getchar(); }), "unexpected end of file: " + path);
}

TEST(Files, GetcharGivesBytesAbove127AsPositive) {
  TempDir dir;
  std::string path = dir.file("high");
  writeFile(path, "\xff\x80");
  CTextFile f(std::ios::in);
  f.open(path.c_str(), false);
  EXPECT_EQ(f.getchar(), 255);
  EXPECT_EQ(f.getchar(), 128);
}

TEST(Files, WriteAndFormattedOutput) {
  TempDir dir;
  std::string path = dir.file("out.txt");
  {
    CTextFile f(std::ios::out);
    f.open(path.c_str(), false);
    f.printf("%d %s %g\n", 42, "svm", 0.5);
    f.write("raw", 3);
    f.printf("%s", std::string(9000, 'z').c_str());
  }
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "42 svm 0.5\nraw" + std::string(8191, 'z'));
}

TEST(Files, StreamErrorsRaiseWithThePath) {
  // Writing to a full device is a hard I/O error.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  CFile f(std::ios::out | std::ios::binary);
  f.open("/dev/full", false);
  f.stream.rdbuf()->pubsetbuf(nullptr, 0);
  EXPECT_EQ(messageOf([&] {
              std::string block(1 << 16, 'x');
              f.write(block.data(), block.size());
              f.stream.flush();
              f.write(block.data(), block.size());
            }),
            "failed writing to file: /dev/full");
}

TEST(MappedFiles, MapsTheWholeFile) {
  TempDir dir;
  std::string path = dir.file("batch.bin");
  writeFile(path, "0123456789");
  MappedFile m(path.c_str());
  EXPECT_EQ(m.size, 10u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.map), 10), "0123456789");
  EXPECT_GE(m.fd, 0);
}

TEST(MappedFiles, SizesBeyond32Bits) {
  TempDir dir;
  std::string path = dir.file("sparse.bin");
  const uint64_t size = uint64_t(3) << 30;  // 3 GiB, sparse: no disk blocks
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ftruncate(fileno(f), off_t(size)), 0);
    std::fclose(f);
  }
  MappedFile m(path.c_str());
  EXPECT_EQ(m.size, size);
  EXPECT_EQ(m.map[size - 1], 0);
}

TEST(MappedFiles, Failures) {
  TempDir dir;
  std::string missing = dir.file("missing");
  EXPECT_EQ(messageOf([&] { MappedFile m(missing.c_str()); }), "Failed to open " + missing + " for memory mapping\n");
  std::string empty = dir.file("empty");
  writeFile(empty, "");
  EXPECT_EQ(messageOf([&] { MappedFile m(empty.c_str()); }), "Invalid file size for memory mapping of " + empty + "\n");
  // A descriptor that cannot seek (a pipe) gives -1: the size message, not a
  // mapping attempt with a huge size.
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Keep a writer end so that opening the reader does not block.
  int writer = ::open(fifo.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(messageOf([&] { MappedFile m(fifo.c_str()); }), "Invalid file size for memory mapping of " + fifo + "\n");
  ::close(writer);
}

TEST(Lmdb, WrittenDataBaseIsReadByLmdbTools) {
  TempDir dir;
  std::string path = dir.file("db");
  std::map<std::string, std::string> records = {{"00000001", "first"}, {"00000000", "zero"}, {"00000002", "two"}};
  {
    Database db(path.c_str(), DATABASE_NEW);
    DbSession session(db);
    for (auto& r : records)
      session.put({const_cast<char*>(r.first.data()), r.first.size()},
                  {const_cast<char*>(r.second.data()), r.second.size()});
    std::string replaced = "again";
    session.put({const_cast<char*>("00000002"), 8}, {&replaced[0], replaced.size()});
    records["00000002"] = replaced;
  }
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string stats = run("mdb_stat '" + path + "' 2>&1");
  EXPECT_NE(stats.find("Entries: 3"), std::string::npos) << stats;
  std::string dump = run("mdb_dump -p '" + path + "' 2>&1");
  for (auto& r : records) EXPECT_NE(dump.find(" " + r.first + "\n " + r.second + "\n"), std::string::npos) << dump;

  // Reading back through the wrapper walks the keys in order.
  Database db(path.c_str(), DATABASE_READ);
  DbSession session(db);
  DbCursor cursor(session);
  std::string keys;
  for (; !cursor.end; cursor.seek(MDB_NEXT)) {
    std::string key(static_cast<char*>(cursor.key.mv_data), cursor.key.mv_size);
    std::string value(static_cast<char*>(cursor.value.mv_data), cursor.value.mv_size);
    EXPECT_EQ(value, records[key]);
    keys += key + ",";
  }
  EXPECT_EQ(keys, "00000000,00000001,00000002,");
  EXPECT_FALSE(cursor.seek(MDB_NEXT));
  EXPECT_TRUE(cursor.seek(MDB_FIRST));
  EXPECT_FALSE(cursor.end);
}

TEST(Lmdb, ExistingDataBaseOpenedForWritingAddsRecords) {
  TempDir dir;
  std::string path = dir.file("db");
  {
    Database db(path.c_str(), DATABASE_NEW);
    DbSession s(db);
  }
  {
    Database db(path.c_str(), DATABASE_WRITE);
    DbSession s(db);
    std::string k = "k", v = "v";
    s.put({&k[0], 1}, {&v[0], 1});
  }
  EXPECT_NE(run("mdb_stat '" + path + "'").find("Entries: 1"), std::string::npos);
}

TEST(Lmdb, CursorEndsOnEmptyAndOneRecordDataBases) {
  TempDir dir;
  std::string path = dir.file("db");
  {
    Database db(path.c_str(), DATABASE_NEW);
    DbSession s(db);
    DbCursor c(s);
    EXPECT_TRUE(c.end);
    std::string k = "only", v = "1";
    s.put({&k[0], k.size()}, {&v[0], v.size()});
  }
  Database db(path.c_str(), DATABASE_READ);
  DbSession s(db);
  DbCursor c(s);
  EXPECT_FALSE(c.end);
  EXPECT_FALSE(c.seek(MDB_NEXT));
  EXPECT_TRUE(c.end);
}

TEST(Lmdb, OpenFailures) {
  TempDir dir;
  EXPECT_EQ(messageOf([&] { Database db(dir.path.c_str(), DATABASE_NEW); }),
            "Failed to create database director '" + dir.path + "'");
  std::string missing = dir.file("missing");
  EXPECT_EQ(messageOf([&] { Database db(missing.c_str(), DATABASE_READ); }),
            "Failed to open database '" + missing + "'");
}

TEST(Lmdb, FailedCommitRaises) {
  // Records reach the disk only at commit: with the file size limit below
  // what the commit writes, the commit fails (EFBIG) and must be reported.
  TempDir dir;
  std::string path = dir.file("db");
  { Database db(path.c_str(), DATABASE_NEW); }
  Database db(path.c_str(), DATABASE_WRITE);
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  std::string message;
  try {
    DbSession session(db);
    std::string key = "big", value(1 << 20, 'b');
    session.put({&key[0], key.size()}, {&value[0], value.size()});
    struct rlimit small = {64 * 1024, old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  } catch (const std::exception& e) {
    message = e.what();
  }
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(message, "Failed to commit database transaction");
  EXPECT_NE(run("mdb_stat '" + path + "'").find("Entries: 0"), std::string::npos);
}

TEST(Lmdb, SessionEndedByAFailureStillCommitsWhatWasPut) {
  TempDir dir;
  std::string path = dir.file("db");
  std::string message;
  try {
    Database db(path.c_str(), DATABASE_NEW);
    DbSession session(db);
    std::string k = "k", v = "v";
    session.put({&k[0], 1}, {&v[0], 1});
    fault("stopped after %d record", 1);
  } catch (const std::exception& e) {
    message = e.what();
  }
  EXPECT_EQ(message, "stopped after 1 record");
  EXPECT_NE(run("mdb_stat '" + path + "'").find("Entries: 1"), std::string::npos);
}
