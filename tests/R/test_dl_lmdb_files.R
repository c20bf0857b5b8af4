# The folders of a conversion into LMDB: a data base that cannot be opened or
# created is named with the system's reason.
source(file.path(Sys.getenv("VEX_R_TESTS"), "helper.R"))
invisible(load_vexdplus())
source(file.path(Sys.getenv("VEX_R_TESTS"), "dl_helper.R"))

shape <- c(28L, 28L)

# An MNIST-format data set of random bytes: large enough that a conversion
# lasts long enough to be killed inside it, small enough for CI.
synthetic_mnist <- function(dir, n_train, n_test) {
  dir.create(dir, showWarnings = FALSE)
  set.seed(45)
  for (part in list(c("train", n_train), c("t10k", n_test))) {
    n <- as.integer(part[2])
    count <- writeBin(n, raw(), size = 4, endian = "big")
    writeBin(c(as.raw(c(0, 0, 8, 3)), count, as.raw(c(0, 0, 0, 28, 0, 0, 0, 28)),
               as.raw(sample(0:255, n * 784, replace = TRUE))),
             file.path(dir, paste0(part[1], "-images-idx3-ubyte")))
    writeBin(c(as.raw(c(0, 0, 8, 1)), count, as.raw(sample(0:9, n, replace = TRUE))),
             file.path(dir, paste0(part[1], "-labels-idx1-ubyte")))
  }
  dir
}
n_train <- 40000L
n_test <- 4000L
data <- synthetic_mnist(file.path(tempdir(), "lmdb-files-data"), n_train, n_test)

# A data base that cannot be opened or created says why.
missing <- file.path(tempdir(), "lmdb-files-missing")
unlink(missing, recursive = TRUE)
model <- fc_model
len <- .C("vexdlCreateModel", model, "lmdb", "", shape, 1L, len = 0L, 0L, single(784), 0L)$len
not_found <- sprintf("Failed to open database '%s': No such file or directory", missing)
check_error(.C("vexdlTestDataSample", "lmdb", "", shape, 1L, missing, missing, c(1L, 1L), raw(784), integer(1), 0L),
            not_found, "a missing data base, sampled")
check_error(.C("vexdlTrainModel", model, "lmdb", "", shape, 1L, missing, missing, single(len), len, single(784), 784L,
               0L, 5L, 0L, 8L, as.single(0.01), 1L, single(5), single(1), 1L, 0L),
            not_found, "a missing data base, trained from")
check_error(.C("vexdlTrainDataMean", "lmdb", "", shape, 1L, missing, tempfile(), tempfile(), 0L),
            not_found, "a missing data base, averaged")
orphan <- file.path(missing, "tr")
check_error(.C("vexdlCreateLmdb", "mnist", data, shape, 1L, "", "", orphan, tempfile(), 0L),
            sprintf("Failed to create database director '%s': No such file or directory", orphan),
            "a data base in a missing folder")

finish()
