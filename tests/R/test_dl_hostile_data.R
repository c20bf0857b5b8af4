# Deep-learning data that a careless caller could hand over: empty data sets,
# directories, named pipes and damaged LMDB data bases, a directory left by a
# failed conversion. Each must end the call with a message that says what is
# wrong; calls that could crash or block run in a child Rscript, so that a
# regression fails a check instead of ending or stopping this script.
source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))
invisible(load_vexdplus())
source(file.path(Sys.getenv("VEX_R_TESTS"), "dl_helper.R"))

subset <- fashion_subset("hostile-subset", 300, 100)
empty <- fashion_subset("hostile-empty", 0, 0)
no_test <- fashion_subset("hostile-no-test", 300, 0)
shape <- c(28L, 28L)

model <- "
network { fully_connected { name: 'fc' output: 10 param { biases {} } } }
cost: CROSS_ENTROPY_MULTICLASS
regression: SOFTMAX
optimizer { sgd { } learning_rate: 0.1 }
"
len <- .C("vexdlCreateModel", model, "mnist", subset, shape, 1L, len = 0L, 0L, single(784), 0L)$len
train <- function(dir) {
  .C("vexdlTrainModel", model, "mnist", dir, shape, 1L, "", "", single(len), len, single(784), 784L, 0L, 5L, 0L,
     32L, as.single(0.1), 1L, single(5), single(1), 1L, 0L)
}
pretrain <- function(dir) {
  .C("vexdlPretrainModel", model, "mnist", dir, shape, 1L, "", "", single(len), len, single(784), 784L, 0L, 5L, 0L,
     32L, as.single(0.1), 1L, 0L)
}
sample_of <- function(format, dir, train_name = "", test_name = "", record = shape, channels = 1L) {
  .C("vexdlTestDataSample", format, dir, record, channels, train_name, test_name, c(1L, 1L),
     raw(prod(record) * channels), integer(1), 0L)
}
no_records <- function(dir, part) sprintf("The data set '%s/%s-images-idx3-ubyte' holds no records", dir, part)
# An LMDB data base of no records (python3-lmdb makes it), and data bases of
# the subset to go with it.
empty_db <- file.path(tempdir(), "hostile-empty-db")
unlink(empty_db, recursive = TRUE)
system2("/usr/bin/python3", c("-c", shQuote("import lmdb, sys; lmdb.open(sys.argv[1]).close()"), empty_db))
dbs <- file.path(tempdir(), c("hostile-train-db", "hostile-test-db"))
unlink(dbs, recursive = TRUE)
invisible(.C("vexdlCreateLmdb", "mnist", subset, shape, 1L, "", "", dbs[1], dbs[2], 0L))
copies <- file.path(tempdir(), c("hostile-copy-train", "hostile-copy-test"))
unlink(copies, recursive = TRUE)

# A data set part with no records names itself, whatever reads it (the
# training set before the test set; a test set before any training step),
# also an LMDB data base, which a conversion does not copy into another.
for (e in list(
  list(quote(.C("vexdlCreateLmdb", "lmdb", "", shape, 1L, empty_db, dbs[2], copies[1], copies[2], 1L)),
       sprintf("The data set '%s' holds no records", empty_db)),
  list(quote(.C("vexdlCreateLmdb", "lmdb", "", shape, 1L, dbs[1], empty_db, copies[1], copies[2], 1L)),
       sprintf("The data set '%s' holds no records", empty_db)),
  list(quote(.C("vexdlTrainDataMean", "lmdb", "", shape, 1L, empty_db, dbs[2], tempfile(), 0L)),
       sprintf("The data set '%s' holds no records", empty_db)),
  list(quote(.C("vexdlTrainDataMean", "mnist", empty, shape, 1L, "", "", tempfile(), 0L)), no_records(empty, "train")),
  list(quote(.C("vexdlCreateLmdb", "mnist", empty, shape, 1L, "", "", tempfile(), tempfile(), 0L)),
       no_records(empty, "train")),
  list(quote(sample_of("mnist", empty)), no_records(empty, "t10k")),
  list(quote(train(empty)), no_records(empty, "train")),
  list(quote(pretrain(empty)), no_records(empty, "train")),
  list(quote(train(no_test)), no_records(no_test, "t10k"))))
  check_error(eval(e[[1]]), e[[2]], paste("empty:", deparse(e[[1]])[1]))
check(!any(file.exists(copies)) && length(list.files(tempdir(), "^[.]hostile-copy", all.files = TRUE)) == 0,
      "no data base written from an empty LMDB source")

# A directory where a file is expected.
dir.create(file.path(subset, "meandir"), showWarnings = FALSE)
check_error(.C("vexdlCreateModel", paste(model, "data_transform { mean_data_file: 'meandir' }"), "mnist", subset,
               shape, 1L, 0L, 0L, single(784), 0L),
            sprintf("%s/meandir is a directory, not a file", subset), "mean file to read is a directory")
check_error(.C("vexdlTrainDataMean", "mnist", subset, shape, 1L, "", "", file.path(subset, "meandir"), 0L),
            sprintf("%s/meandir is a directory, not a file", subset), "mean file to write is a directory")

# A data base that exists is never replaced: a second conversion to the same
# paths says what to remove.
check_error(.C("vexdlCreateLmdb", "mnist", subset, shape, 1L, "", "", dbs[1], dbs[2], 0L),
            sprintf("Database directory '%s' exists already: remove it to write the data base", dbs[1]),
            "leftover data base directory")
# One path for both data bases is refused before the training set is written.
same <- file.path(tempdir(), "hostile-same-db")
check_error(.C("vexdlCreateLmdb", "mnist", subset, shape, 1L, "", "", same, same, 0L),
            sprintf("The training and test data bases need two paths: both are '%s'", same), "one path for both")
check(!file.exists(same), "nothing written for one path")

# A test path that cannot take a data base is refused before the training
# data base is written (which would stand in the way of the next attempt),
# also one path under two spellings; once the obstacle is gone the same call
# runs.
base <- file.path(tempdir(), "hostile-paths")
unlink(base, recursive = TRUE)
dir.create(base)
train_db <- file.path(base, "train-db")
blocked <- list(
  folder = list(file.path(base, "folder"), function(p) dir.create(p), function(p) unlink(p, recursive = TRUE),
                function(p) sprintf("Database directory '%s' exists already: remove it to write the data base", p)),
  file_parent = list(file.path(base, "file", "db"), function(p) writeLines("x", dirname(p)),
                     function(p) { unlink(dirname(p)); dir.create(dirname(p)) },
                     function(p) sprintf("Failed to create database director '%s': Not a directory", p)),
  missing_parent = list(file.path(base, "missing", "db"), function(p) NULL, function(p) dir.create(dirname(p)),
                        function(p) sprintf("Failed to create database director '%s': No such file or directory", p)),
  empty = list("", function(p) NULL, NULL,
               function(p) "Failed to create database director '': No such file or directory"),
  respelt = list(paste0(base, "/./train-db/"), function(p) NULL, NULL,
                 function(p) sprintf("The training and test data bases need two paths: both are '%s'",
                                     file.path(normalizePath(base), "train-db"))))
for (n in names(blocked)) {
  b <- blocked[[n]]
  b[[2]](b[[1]])
  convert <- function() .C("vexdlCreateLmdb", "mnist", subset, shape, 1L, "", "", train_db, b[[1]], 0L)
  check_error(convert(), b[[4]](b[[1]]), paste("blocked test path:", n))
  check(!file.exists(train_db), paste("no training data base left:", n))
  if (!is.null(b[[3]])) {
    b[[3]](b[[1]])
    check(is.list(convert()), paste("the same call once the obstacle is gone:", n))
    unlink(c(train_db, b[[1]]), recursive = TRUE)
  }
}

# The mean file must not be a file of the data set, in any spelling: written
# there, it replaced the file and every later call on the set failed.
link <- file.path(tempdir(), "hostile-images-link")
unlink(link)
invisible(file.symlink(file.path(subset, "t10k-images-idx3-ubyte"), link))
inputs <- c(list.files(subset, "idx", full.names = TRUE), file.path(dbs, "data.mdb"))
sums <- tools::md5sum(inputs)
for (e in list(
  list("mnist", subset, "", "", file.path(subset, "train-labels-idx1-ubyte"), "train-labels-idx1-ubyte"),
  list("mnist", subset, "", "", link, "t10k-images-idx3-ubyte"),
  list("lmdb", "", dbs[1], dbs[2], file.path(dbs[2], "data.mdb"), NULL))) {
  input <- if (is.null(e[[6]])) e[[5]] else file.path(subset, e[[6]])
  check_error(.C("vexdlTrainDataMean", e[[1]], e[[2]], shape, 1L, e[[3]], e[[4]], e[[5]], 0L),
              sprintf("The mean file %s is the same file as the data set file %s.", e[[5]], input),
              paste("mean file onto", input))
}
check(identical(tools::md5sum(inputs), sums), "the data set's files are left as they were")

# Named pipes in place of data files: refused at once, where an open would
# wait for a writer (and an interrupt could not end the wait).
fifo <- function(path) {
  dir.create(dirname(path), showWarnings = FALSE, recursive = TRUE)
  unlink(path)
  system2("mkfifo", path)
  path
}
pipes <- file.path(tempdir(), "hostile-pipes")
images <- fifo(file.path(pipes, "mnist", "train-images-idx3-ubyte"))
cifar <- fifo(file.path(pipes, "cifar", "data_batch_1.bin"))
mdb <- fifo(file.path(pipes, "db", "data.mdb"))
mean_pipe <- fifo(file.path(subset, "meanpipe"))
piped <- child_outcomes(list(
  mnist = bquote(.C("vexdlTrainDataMean", "mnist", .(dirname(images)), c(28L, 28L), 1L, "", "", tempfile(), 0L)),
  cifar = bquote(.C("vexdlTestDataSample", "cifar10", .(dirname(cifar)), c(32L, 32L), 3L, "", "", c(1L, 1L),
                    raw(3072), integer(1), 0L)),
  lmdb = bquote(.C("vexdlTestDataSample", "lmdb", "", c(28L, 28L), 1L, .(dirname(mdb)), .(dirname(mdb)), c(1L, 1L),
                   raw(784), integer(1), 0L)),
  mean_read = bquote(.C("vexdlCreateModel", .(paste(model, "data_transform { mean_data_file: 'meanpipe' }")),
                        "mnist", .(subset), c(28L, 28L), 1L, 0L, 0L, single(784), 0L)),
  mean_write = bquote(.C("vexdlTrainDataMean", "mnist", .(subset), c(28L, 28L), 1L, "", "", .(mean_pipe), 0L))))
for (n in c("mnist", "cifar", "lmdb", "mean_write"))
  check_equal(piped[[n]], paste(c(mnist = images, cifar = cifar, lmdb = mdb, mean_write = mean_pipe)[[n]],
                                "is not a regular file"), paste("named pipe:", n))
check_equal(piped$mean_read, paste(mean_pipe, "is not a regular file"), "named pipe: mean_read")

# Damaged copies of a data base: cut short at random sizes, or one 4 KiB page
# overwritten with random bytes. Each read ends with a message naming the
# data base (or reads on where the damage is invisible to the reader: an
# unused page), never with a crash.
data <- readBin(file.path(dbs[1], "data.mdb"), "raw", file.size(file.path(dbs[1], "data.mdb")))
page <- 4096
pages <- length(data) %/% page
set.seed(26)
damaged <- list()
for (cut in sort(sample(seq(2 * page + 1, length(data) - 1), 10))) damaged[[sprintf("cut at %d", cut)]] <- data[1:cut]
for (p in sort(sample(seq_len(pages - 2) + 1, 10))) {
  copy <- data
  copy[p * page + seq_len(page)] <- as.raw(sample(0:255, page, replace = TRUE))
  damaged[[sprintf("page %d", p)]] <- copy
}
paths <- character(0)
for (n in names(damaged)) {
  dir <- file.path(tempdir(), "hostile-damaged", gsub(" ", "-", n))
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  writeBin(damaged[[n]], file.path(dir, "data.mdb"))
  paths[[n]] <- dir
}
read_all <- lapply(paths, function(dir) {
  bquote(.C("vexdlTrainDataMean", "lmdb", "", c(28L, 28L), 1L, .(dir), .(dbs[2]), tempfile(), 0L))
})
outcomes <- child_outcomes(read_all)
refused <- 0L
for (n in names(outcomes)) {
  o <- outcomes[[n]]
  named <- startsWith(o, sprintf("Damaged database '%s': ", paths[[n]])) ||
    startsWith(o, sprintf("Failed to open database '%s': ", paths[[n]]))
  if (startsWith(n, "cut"))
    check(startsWith(o, sprintf("Damaged database '%s': data.mdb holds ", paths[[n]])), paste(n, "->", o))
  else
    check(named || identical(o, "ok") || startsWith(o, "found "), paste(n, "->", o))
  refused <- refused + named
}
check(refused >= 15L, paste("damaged data bases refused:", refused, "of 20"))

# Under an address-space limit far below the terabyte LMDB could map (as batch
# schedulers set): data bases are written, read and trained from in the space
# they need, also the ones written above.
limited <- file.path(tempdir(), c("limited-train-db", "limited-test-db"))
unlink(limited, recursive = TRUE)
outcomes <- child_outcomes(list(
  write = bquote(.C("vexdlCreateLmdb", "mnist", .(subset), c(28L, 28L), 1L, "", "", .(limited[1]), .(limited[2]), 0L)),
  read = bquote(stopifnot(.C("vexdlTestDataSample", "lmdb", "", c(28L, 28L), 1L, .(limited[1]), .(limited[2]),
                             c(1L, 100L), data = raw(78400), labels = integer(100), count = 0L)$count == 100L)),
  read_earlier = bquote(stopifnot(.C("vexdlTestDataSample", "lmdb", "", c(28L, 28L), 1L, .(dbs[1]), .(dbs[2]),
                                     c(1L, 100L), data = raw(78400), labels = integer(100), count = 0L)$count == 100L)),
  train = bquote(.C("vexdlTrainModel", .(model), "lmdb", "", c(28L, 28L), 1L, .(limited[1]), .(limited[2]),
                    single(.(len)), .(len), single(784), 784L, 0L, 5L, 0L, 32L, as.single(0.1), 1L, single(5),
                    single(1), 1L, 0L))), address_space = 4e9)
for (n in names(outcomes)) check_equal(outcomes[[n]], "ok", paste("under a 4 GB address-space limit:", n))
# When the address space runs out under a training call (kernel threads find
# no room for their stacks), the call ends with an R error instead of ending
# R, and the same session trains as before once memory is back. The child
# sets its own limit just above what it holds before its first kernel, so
# that no worker has fiber stacks yet, whatever the number of workers. It
# sets and lifts the limit itself, through the probe library loaded before:
# a process started to lift it would need room that the failed call may
# have left short.
trained <- train(subset)[[19]]
lines <- in_child(c(
  'dyn.load(Sys.getenv("VEXRPROBE_LIB"))',
  'vm <- function()',
  '  1024 * as.numeric(gsub("[^0-9]", "", grep("^VmSize", readLines("/proc/self/status"), value = TRUE)))',
  # The soft limit only, so that it can be lifted again.
  'limit <- function(soft) invisible(.C("probeAddressSpace", as.double(soft), NAOK = TRUE))',
  deparse(bquote(train <- function() .C("vexdlTrainModel", .(model), "mnist", .(subset), c(28L, 28L), 1L, "", "",
                                        single(.(len)), .(len), single(784), 784L, 0L, 5L, 0L, 32L, as.single(0.1),
                                        1L, single(5), single(1), 1L, 0L)[[19]])),
  'limit(vm() + 3 * 2^20)',
  'cat("limited", outcome(train()), sep = "\t"); cat("\n")',
  'cat("lift", outcome(limit(Inf)), sep = "\t"); cat("\n")',
  'cat("lifted", tryCatch(sprintf("%.9g", train()), error = conditionMessage), sep = "\t"); cat("\n")'))
found <- function(name) sub(paste0("^", name, "\t"), "", grep(paste0("^", name, "\t"), lines, value = TRUE))
check_equal(found("lift"), "ok", "the limit on the address space lifted")
# Here the first launch with barriers finds no room for fiber stacks; with a
# little less room, a device allocation fails first: an R error either way.
check(isTRUE(grepl("out of memory|Unable to allocate memory", found("limited"))),
      paste("training out of address space ->", c(found("limited"), "<the child ended>")[1]))
check_equal(found("lifted"), sprintf("%.9g", trained), "training once the limit is lifted")

# A disk that fills while a data base is written (here: a file size limit,
# with the signal that would end the process ignored) is named with the data
# base and the reason, and the call leaves no data base behind.
full <- file.path(tempdir(), "hostile-full")
unlink(full, recursive = TRUE)
dir.create(full)
script <- tempfile(fileext = ".R")
writeLines(c('source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))', "invisible(load_vexdplus())",
             deparse(bquote(cat(tryCatch({
               .C("vexdlCreateLmdb", "mnist", .(subset), c(28L, 28L), 1L, "", "", .(file.path(full, "train-db")),
                  .(file.path(full, "test-db")), 0L); "ok" }, error = conditionMessage), "\n")))), script)
lines <- system2("bash", c("-c", shQuote(paste("trap '' XFSZ; exec prlimit --fsize=65536 Rscript --vanilla", script))),
                 stdout = TRUE, stderr = FALSE)
check_equal(lines[length(lines)], sprintf(paste("Failed to commit database transaction of '%s':",
                                                "Input/output error (a write fell short: the disk may be full) "),
                                          file.path(full, "train-db")), "a full disk")
check_equal(list.files(full, all.files = TRUE, no.. = TRUE), character(0), "nothing left on a full disk")

s_limited <- sample_of("lmdb", "", limited[1], limited[2])
check_equal(s_limited[[8]], sample_of("mnist", subset)[[8]], "records written under the limit")

finish()
