# Fashion-MNIST subsets for the deep-learning test scripts: MNIST-format
# copies of the first records of the real files, and their bytes in R.

fashion <- file.path(Sys.getenv("VEX_SOURCE_DIR"), "data", "fashion-mnist")
if (!file.exists(file.path(fashion, "train-images-idx3-ubyte"))) stop(fashion, " is missing: run scripts/setup.sh")

# The first n records of an idx file (record = bytes per record; 1 for labels).
idx_head <- function(src, dst, n, record) {
  con <- file(src, "rb"); on.exit(close(con))
  header <- readBin(con, "raw", if (record == 1) 8 else 16)
  body <- readBin(con, "raw", n * record)
  count <- writeBin(as.integer(n), raw(), size = 4, endian = "big")
  header[5:8] <- count
  writeBin(c(header, body), dst)
}

read_idx <- function(path, n, record) {
  con <- file(path, "rb"); on.exit(close(con))
  readBin(con, "raw", if (record == 1) 8 else 16)
  as.integer(readBin(con, "raw", n * record))
}

# A directory under tempdir() with the first n_train training and n_test test
# records, images and labels.
fashion_subset <- function(name, n_train, n_test) {
  dir <- file.path(tempdir(), name)
  dir.create(dir, showWarnings = FALSE)
  for (part in list(c("train", n_train), c("t10k", n_test))) {
    idx_head(file.path(fashion, paste0(part[1], "-images-idx3-ubyte")),
             file.path(dir, paste0(part[1], "-images-idx3-ubyte")), as.integer(part[2]), 784)
    idx_head(file.path(fashion, paste0(part[1], "-labels-idx1-ubyte")),
             file.path(dir, paste0(part[1], "-labels-idx1-ubyte")), as.integer(part[2]), 1)
  }
  dir
}

# An MNIST-format data set of random bytes in dir: n_train training and
# n_test test records.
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

# A softmax classifier of one fully connected layer, for 10 classes.
fc_model <- "
network { fully_connected { name: 'fc' output: 10 param { biases {} } } }
cost: CROSS_ENTROPY_MULTICLASS
regression: SOFTMAX
optimizer { sgd { } learning_rate: 0.01 }
"

# The storage of an element's weights (rows x cols) and biases: each block
# rounded up to 128 floats, three floats stored per parameter.
pad <- function(n) 128 * ceiling(n / 128)
element_length <- function(rows, cols, biases = rows) 3 * (pad(rows * cols) + if (biases > 0) pad(biases) else 0)

