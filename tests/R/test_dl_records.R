# Every record a call uses is checked before its first step: a label beyond
# the model's classes or a record of the wrong size is named, with its
# record number, whether the run would have drawn it or not. LMDB data bases
# with such records are written by Debian's python3-lmdb.
source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))
invisible(load_vexdplus())
source(file.path(Sys.getenv("VEX_R_TESTS"), "dl_helper.R"))

shape <- c(28L, 28L)
model <- fc_model
len <- .C("vexdlCreateModel", model, "lmdb", "", shape, 1L, len = 0L, 0L, single(784), 0L)$len
train <- function(format, dir, train_name = "", test_name = "", iterations = 20L, batch = 16L) {
  .C("vexdlTrainModel", model, format, dir, shape, 1L, train_name, test_name, single(len), len, single(784), 784L,
     0L, iterations, 0L, batch, as.single(0), 1L, single(iterations), result = single(1), 1L, 0L)$result
}
pretrain <- function(format, dir, train_name = "", test_name = "") {
  .C("vexdlPretrainModel", model, format, dir, shape, 1L, train_name, test_name, single(len), len, single(784), 784L,
     0L, 3L, 0L, 8L, as.single(0), 1L, 0L)
}
sample_of <- function(dbs, interval) {
  .C("vexdlTestDataSample", "lmdb", "", shape, 1L, dbs[1], dbs[2], interval, raw(784 * diff(interval) + 784),
     labels = integer(diff(interval) + 1), count = 0L)
}

# MNIST: one label byte of 200 among 1000 training records (or among the
# test records) in a 10-class model; 20 iterations of 16 would not draw it.
bad_label <- function(name, part, record) {
  dir <- fashion_subset(name, 1000, 100)
  labels <- file.path(dir, paste0(part, "-labels-idx1-ubyte"))
  bytes <- readBin(labels, "raw", file.size(labels))
  bytes[8 + record] <- as.raw(200)
  writeBin(bytes, labels)
  dir
}
train_bad <- bad_label("records-train-label", "train", 18)
test_bad <- bad_label("records-test-label", "t10k", 100)
label_error <- function(path, record, label) {
  sprintf("The label %.0f of record %d in the data set '%s' is not below the model's 10 classes", label, record, path)
}
check_error(train("mnist", train_bad), label_error(file.path(train_bad, "train-labels-idx1-ubyte"), 18, 200),
            "a training label beyond the classes")
check_error(train("mnist", test_bad), label_error(file.path(test_bad, "t10k-labels-idx1-ubyte"), 100, 200),
            "a test label beyond the classes")
check(is.list(pretrain("mnist", train_bad)), "pretraining reads no labels")

# LMDB data bases written by python3-lmdb: 1000 records of 784 bytes with
# one exception (a record of 783 bytes, a label of 4,000,000,000), and an
# empty one.
write_db <- function(path, records = 1000, short = 0, big_label = 0) {
  unlink(path, recursive = TRUE)
  script <- tempfile(fileext = ".py")
  writeLines(c(
    "import lmdb, sys",
    "def varint(v):",
    "    out = b''",
    "    while v >= 0x80:",
    "        out += bytes([(v & 0x7f) | 0x80]); v >>= 7",
    "    return out + bytes([v])",
    "path, records, short, big = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])",
    "env = lmdb.open(path, map_size=1 << 26)",
    "with env.begin(write=True) as txn:",
    "    for j in range(1, records + 1):",
    "        data = bytes((j + i) % 256 for i in range(783 if j == short else 784))",
    "        label = 4000000000 if j == big else j % 10",
    "        value = b'\\x0a' + varint(len(data)) + data + b'\\x10' + varint(label)",
    "        txn.put(b'%08d\\0\\0' % j, value)",
    "env.close()"), script)
  status <- system2("/usr/bin/python3", c(script, path, records, short, big_label))
  stopifnot(status == 0)
  path
}
dbs <- file.path(tempdir(), c("records-train-db", "records-test-db", "records-short-db", "records-big-db",
                              "records-empty-db"))
invisible(lapply(list(list(dbs[1]), list(dbs[2], 100), list(dbs[3], short = 500), list(dbs[4], big_label = 3),
                   list(dbs[5], 0)), function(a) do.call(write_db, a)))
size_error <- function(path) {
  sprintf("The record size 783 of record 500 in the data set '%s' differs from the shape's 784", path)
}
check_equal(train("lmdb", "", dbs[1], dbs[2]) <= 1, TRUE, "the good data bases train")
check_error(train("lmdb", "", dbs[3], dbs[2], 3L, 8L), size_error(dbs[3]), "a short training record")
check_error(train("lmdb", "", dbs[1], dbs[3], 3L, 8L), size_error(dbs[3]), "a short test record")
check_error(pretrain("lmdb", "", dbs[3], dbs[2]), size_error(dbs[3]), "a short record in pretraining")
check_error(train("lmdb", "", dbs[4], dbs[2]), label_error(dbs[4], 3, 4e9), "an LMDB label beyond the classes")

# R's integers end at 2147483647: a larger label is refused, not returned
# negative; an empty test set says so, as training does.
check_error(sample_of(dbs[c(1, 4)], c(1L, 5L)),
            sprintf("The label 4000000000 of record 3 in the data set '%s' exceeds the largest R integer 2147483647",
                    dbs[4]), "a label beyond R's integers")
check_equal(sample_of(dbs[c(1, 4)], c(4L, 5L))$labels, c(4L, 5L), "the records after it")
empty <- sprintf("The data set '%s' holds no records", dbs[5])
check_error(sample_of(dbs[c(1, 5)], c(1L, 1L)), empty, "a sample of an empty test set")
check_error(train("lmdb", "", dbs[1], dbs[5]), empty, "training with an empty test set")

# Names that are absolute paths are taken as they are, whatever data.dir says.
elsewhere <- file.path(tempdir(), "records-elsewhere")
check_equal(.C("vexdlTestDataSample", "lmdb", elsewhere, shape, 1L, dbs[1], dbs[2], c(1L, 2L), raw(1568),
               labels = integer(2), count = 0L)$labels, c(1L, 2L), "absolute data base names")
mean_file <- file.path(tempdir(), "records-mean.bin")
writeBin(rep(0.5, 784), mean_file, size = 4)
mean_model <- paste(model, sprintf("data_transform { mean_data_file: '%s' }", mean_file))
check_equal(.C("vexdlCreateModel", mean_model, "lmdb", elsewhere, shape, 1L, 0L, 0L, mean = single(784), 0L)$mean == 0.5,
            rep(TRUE, 784), "an absolute mean file name")

finish()
